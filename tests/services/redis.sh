#!/usr/bin/env bash
# redis.sh start|stop|restart|status DIR: a private Redis on loopback for tests.
# start: starts redis-server as user redis on a free 127.0.0.1 port with its
#        data in DIR, waits for PONG, prints "port=N pid=N dir=DIR". It also
#        listens on DIR/redis.sock when that path fits a socket address.
#        Without the redis-server package it prints "skip: ..." and writes nothing.
# stop:  ends the server by its own pid (never by name) and waits for it.
# restart: stop, then start on the same port and DIR.
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage="usage: redis.sh start|stop|restart|status DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
user=redis
pidfile=$dir/redis.pid

alive() { pid_file_alive "$pidfile"; }

ping_ok() {
  if command -v redis-cli >/dev/null; then
    [ "$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = PONG ]
  else
    port_open "$1"
  fi
}

start() {
  server_program redis-server /usr/bin/redis-server redis-server || exit 0
  if alive; then announce; return 0; fi
  mkdir -p "$dir"
  claim_port
  args=(--bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes --pidfile "$pidfile"
        --logfile "$dir/redis.log" --save "" --appendonly no --protected-mode yes)
  if [ ${#dir} -le 90 ]; then args+=(--unixsocket "$dir/redis.sock" --unixsocketperm 770); fi
  # As its own user when that user can reach DIR (every parent must be searchable).
  if [ "$(id -u)" = 0 ] && id "$user" >/dev/null 2>&1 && chown -R "$user:" "$dir" &&
     runuser -u "$user" -- test -w "$dir"; then
    runuser -u "$user" -- "$program" "${args[@]}"
  else
    "$program" "${args[@]}"
  fi
  await_ready redis "$dir/redis.log" ping_ok "$port"
}

case $cmd in
start) start ;;
stop) stop_server TERM 100 ;;
restart)
  stop_server TERM 100 >/dev/null
  start
  ;;
status) server_status ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
