#!/usr/bin/env bash
# rabbitmq.sh start|stop|purge|status DIR: a private RabbitMQ node on loopback for tests.
# start: starts the node as user rabbitmq under the default node name
#        (rabbit@<short host name>, so the packaged rabbitmqctl finds it) on a
#        free 127.0.0.1 AMQP port and a free distribution port, with its data
#        and logs in DIR and no plugins; starts its own `epmd -address 127.0.0.1`
#        when none listens; waits up to 60 s; prints "port=N pid=N dir=DIR".
#        Without the rabbitmq-server package it prints "skip: ..." and writes nothing.
# seed DIR QUEUE COUNT: declares QUEUE (durable) and publishes COUNT messages
#        to it as guest (amqp-tools).
# hold DIR QUEUE: starts a consumer on QUEUE that takes one message and never
#        acknowledges it (prefetch 1); it runs until stop.
# stop:  ends the holding consumers, the node and an epmd this script started,
#        each by its own pid (never by name), and waits for them.
# purge: stop, then remove DIR and its working directory (a fixture's cleanup).
# One node per host: the default node name is shared, so every test uses the
# same DIR (the ctest fixture's).
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage="usage: rabbitmq.sh start|stop|purge|status DIR | seed DIR QUEUE COUNT | hold DIR QUEUE"
cmd=${1:?$usage}
dir=${2:?$usage}
user=rabbitmq
pidfile=$dir/rabbitmq.pid

alive() { pid_file_alive "$pidfile"; }
url() { echo "amqp://guest:guest@127.0.0.1:$(cat "$dir/port")"; }

node_ready() {
  port_open "$(cat "$dir/port")" &&
    /usr/sbin/rabbitmqctl -q await_startup >/dev/null 2>&1
}

start() {
  server_program rabbitmq-server /usr/lib/rabbitmq/bin/rabbitmq-server rabbitmq-server || exit 0
  program=/usr/lib/rabbitmq/bin/rabbitmq-server  # the real script, not the wrapper that logs to /var/log
  if alive; then announce; return 0; fi
  pick_work start
  claim_port
  local dist
  dist=$(cat "$dir/dist_port" 2>/dev/null || free_port)
  while [ "$dist" = "$port" ]; do dist=$(free_port); done
  echo "$dist" >"$dir/dist_port"
  if ! port_open 4369; then
    epmd -address 127.0.0.1 -port 4369 >"$dir/epmd.log" 2>&1 &
    echo $! >"$dir/epmd.pid"
    for _ in $(seq 1 50); do port_open 4369 && break; sleep 0.1; done
  fi
  # A fresh node each start: durable queues of earlier runs would pile up.
  rm -rf "$work/mnesia"
  mkdir -p "$work/mnesia" "$work/log"
  echo "[]." >"$work/enabled_plugins"
  chown -R "$user:" "$work"
  # The node's home is the package's, so it shares the Erlang cookie the
  # packaged rabbitmqctl uses.
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/var/lib/rabbitmq LANG=C.UTF-8 \
    RUNNING_UNDER_SYSTEMD=1 \
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT="$port" RABBITMQ_DIST_PORT="$dist" \
    RABBITMQ_MNESIA_BASE="$work/mnesia" RABBITMQ_LOG_BASE="$work/log" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$work/enabled_plugins" RABBITMQ_PID_FILE="$work/node.pid" \
    RABBITMQ_CONFIG_FILE="$work/none.conf" RABBITMQ_ADVANCED_CONFIG_FILE="$work/none.config" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
    "$program" >"$dir/rabbitmq.out" 2>&1 </dev/null &
  echo $! >"$pidfile"
  for _ in $(seq 1 600); do
    if alive && node_ready; then announce; return 0; fi
    alive || break
    sleep 0.1
  done
  echo "rabbitmq did not become ready; log:" >&2
  tail -n 50 "$dir/rabbitmq.out" >&2 || true
  tail -n 50 "$work"/log/*.log >&2 || true
  return 1
}

stop() {
  if [ -f "$dir/consumers.pid" ]; then
    # Each consumer leads a session of its own (setsid in hold): its command
    # (the sleep) goes with it.
    while read -r pid; do
      stop_pid TERM "$pid" 20
      kill -KILL -- "-$pid" 2>/dev/null || true
    done <"$dir/consumers.pid"
    rm -f "$dir/consumers.pid"
  fi
  if alive; then stop_pid TERM "$(cat "$pidfile")" 300; fi
  rm -f "$pidfile"
  if [ -f "$dir/epmd.pid" ]; then
    stop_pid TERM "$(cat "$dir/epmd.pid")" 20
    rm -f "$dir/epmd.pid"
  fi
  echo "stopped"
}

seed() {
  local queue=${3:?$usage} count=${4:?$usage}
  amqp-declare-queue -u "$(url)" -d -q "$queue" >/dev/null
  for i in $(seq 1 "$count"); do amqp-publish -u "$(url)" -r "$queue" -b "message $i"; done
}

hold() {
  local queue=${3:?$usage}
  # The command keeps the one delivered message unacknowledged while it runs;
  # its own session, so a caller that ends its process group leaves it be.
  setsid amqp-consume -u "$(url)" -q "$queue" -p 1 sleep 3600 >/dev/null 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >>"$dir/consumers.pid"
  # Back once the message is delivered (the command runs) and the consumer is
  # in its own session, so the caller may end its group straight away.
  for _ in $(seq 1 100); do
    if [ -n "$(ps -o pid= --ppid "$pid")" ] && [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "the consumer on $queue took no message" >&2
  return 1
}

case $cmd in
start) start ;;
stop) stop ;;
purge)
  stop
  purge_work
  ;;
status) server_status ;;
seed) seed "$@" ;;
hold) hold "$@" ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
