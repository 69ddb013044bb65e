#!/usr/bin/env bash
# redis.sh start|stop|status DIR: a private Redis on loopback for tests.
# start: starts redis-server as user redis on a free 127.0.0.1 port with its
#        data in DIR, waits for PONG, prints "port=N pid=N dir=DIR".
#        Without the redis-server package it prints "skip: ..." and writes nothing.
# stop:  ends the server by its own pid (never by name) and waits for it.
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:?usage: redis.sh start|stop|status DIR}
dir=${2:?usage: redis.sh start|stop|status DIR}
user=redis
pidfile=$dir/redis.pid

alive() { [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

ping_ok() {
  local port=$1
  if command -v redis-cli >/dev/null; then
    [ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = PONG ]
  else
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null
  fi
}

case $cmd in
start)
  redis_bin=$(command -v redis-server || true)
  [ -n "$redis_bin" ] || redis_bin=/usr/bin/redis-server
  if [ ! -x "$redis_bin" ]; then echo "skip: redis-server is not installed"; exit 0; fi
  if alive; then echo "port=$(cat "$dir/port") pid=$(cat "$pidfile") dir=$dir"; exit 0; fi
  mkdir -p "$dir"
  port=$(cat "$dir/port" 2>/dev/null || free_port)
  echo "$port" >"$dir/port"
  args=(--bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes --pidfile "$pidfile"
        --logfile "$dir/redis.log" --save "" --appendonly no --protected-mode yes)
  # As its own user when that user can reach DIR (every parent must be searchable).
  if [ "$(id -u)" = 0 ] && id "$user" >/dev/null 2>&1 && chown -R "$user:" "$dir" &&
     runuser -u "$user" -- test -w "$dir"; then
    runuser -u "$user" -- "$redis_bin" "${args[@]}"
  else
    "$redis_bin" "${args[@]}"
  fi
  for _ in $(seq 1 100); do
    if alive && ping_ok "$port"; then
      echo "port=$port pid=$(cat "$pidfile") dir=$dir"
      exit 0
    fi
    sleep 0.1
  done
  echo "redis did not become ready; log:" >&2
  cat "$dir/redis.log" >&2 || true
  exit 1
  ;;
stop)
  if alive; then
    pid=$(cat "$pidfile")
    stop_pid TERM "$pid" 100
  fi
  rm -f "$pidfile"
  echo "stopped"
  ;;
status)
  if alive; then echo "running pid=$(cat "$pidfile")"; else echo "stopped"; exit 3; fi
  ;;
*)
  echo "usage: redis.sh start|stop|status DIR" >&2
  exit 2
  ;;
esac
