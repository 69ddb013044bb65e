#!/usr/bin/env bash
# nats.sh start|stop|status DIR: a private NATS server with JetStream on loopback for tests.
# start: starts `nats-server -a 127.0.0.1 -p P -m M -js -sd DIR/js` on a free
#        client port P and a free monitoring port M, waits for "/healthz",
#        prints "port=P monitor=M pid=N dir=DIR".
#        Without the nats-server package it prints "skip: ..." and writes nothing.
# request DIR SUBJECT PAYLOAD: one request over the NATS text protocol; prints
#        the reply's payload.
# stream DIR NAME SUBJECT: creates a JetStream stream NAME on SUBJECT.
# consumer DIR STREAM NAME: creates a durable pull consumer NAME on STREAM.
# publish DIR SUBJECT COUNT: publishes COUNT messages, each acknowledged by JetStream.
# stop:  ends the server by its own pid (never by name) and waits for it.
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage="usage: nats.sh start|stop|status DIR | request DIR SUBJECT PAYLOAD | stream DIR NAME SUBJECT | consumer DIR STREAM NAME | publish DIR SUBJECT COUNT"
cmd=${1:?$usage}
dir=${2:?$usage}
pidfile=$dir/nats.pid

alive() { pid_file_alive "$pidfile"; }

healthy() {
  local m
  m=$(cat "$dir/monitor_port")
  exec 4<>"/dev/tcp/127.0.0.1/$m" || return 1
  printf 'GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&4
  local status
  read -r -t 2 _ status _ <&4 || status=
  exec 4<&-
  [ "$status" = 200 ]
}

start() {
  server_program nats-server /usr/sbin/nats-server nats-server || exit 0
  if alive; then echo "$(announce) monitor=$(cat "$dir/monitor_port")"; return 0; fi
  mkdir -p "$dir/js"
  claim_port
  local monitor
  monitor=$(cat "$dir/monitor_port" 2>/dev/null || free_port)
  while [ "$monitor" = "$port" ]; do monitor=$(free_port); done
  echo "$monitor" >"$dir/monitor_port"
  "$program" -a 127.0.0.1 -p "$port" -m "$monitor" -js -sd "$dir/js" >"$dir/nats.log" 2>&1 </dev/null &
  echo $! >"$pidfile"
  for _ in $(seq 1 300); do
    if alive && healthy; then echo "$(announce) monitor=$monitor"; return 0; fi
    sleep 0.1
  done
  echo "nats did not become ready; log:" >&2
  cat "$dir/nats.log" >&2 || true
  return 1
}

# request SUBJECT PAYLOAD: subscribes to a private inbox, publishes with it as
# the reply subject and prints the first message that arrives there.
request() {
  local subject=$1 payload=$2 line
  exec 3<>"/dev/tcp/127.0.0.1/$(cat "$dir/port")"
  read -r -t 5 line <&3  # INFO
  printf 'CONNECT {"verbose":false,"pedantic":false}\r\nSUB _INBOX.qv 1\r\nPUB %s _INBOX.qv %d\r\n%s\r\n' \
    "$subject" "${#payload}" "$payload" >&3
  while read -r -t 5 line <&3; do
    line=${line%$'\r'}
    case $line in
    MSG*)
      read -r -t 5 line <&3
      echo "${line%$'\r'}"
      exec 3<&-
      return 0
      ;;
    -ERR*)
      echo "$line" >&2
      exec 3<&-
      return 1
      ;;
    esac
  done
  exec 3<&-
  echo "no reply to $subject" >&2
  return 1
}

expect_ok() {
  local reply
  reply=$(request "$1" "$2")
  case $reply in
  *'"error"'*) echo "$reply" >&2; return 1 ;;
  esac
  echo "$reply"
}

case $cmd in
start) start ;;
stop) stop_server TERM 100 ;;
status) server_status ;;
request) request "${3:?$usage}" "${4:?$usage}" ;;
stream)
  expect_ok "\$JS.API.STREAM.CREATE.${3:?$usage}" "{\"name\":\"$3\",\"subjects\":[\"${4:?$usage}\"]}" >/dev/null
  ;;
consumer)
  expect_ok "\$JS.API.CONSUMER.DURABLE.CREATE.${3:?$usage}.${4:?$usage}" \
    "{\"stream_name\":\"$3\",\"config\":{\"durable_name\":\"$4\",\"ack_policy\":\"explicit\"}}" >/dev/null
  ;;
publish)
  for i in $(seq 1 "${4:?$usage}"); do expect_ok "${3:?$usage}" "message $i" >/dev/null; done
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
