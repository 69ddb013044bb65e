#!/usr/bin/env bash
# nginx.sh start|stop|status DIR: a private nginx on loopback for tests.
# start: lays out DIR (owned by www-data), starts nginx as www-data on a free
#        127.0.0.1 port, waits until it answers, prints "port=N pid=N dir=DIR".
#        Without the nginx package it prints "skip: ..." and writes nothing.
# stop:  ends the server by its own pid (never by name) and waits for it.
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:?usage: nginx.sh start|stop|status DIR}
dir=${2:?usage: nginx.sh start|stop|status DIR}
user=www-data
pidfile=$dir/nginx.pid

alive() { [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

case $cmd in
start)
  nginx_bin=$(command -v nginx || true)
  [ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
  if [ ! -x "$nginx_bin" ]; then echo "skip: nginx is not installed"; exit 0; fi
  if alive; then echo "port=$(cat "$dir/port") pid=$(cat "$pidfile") dir=$dir"; exit 0; fi
  mkdir -p "$dir/logs" "$dir/html" "$dir/tmp"
  port=$(cat "$dir/port" 2>/dev/null || free_port)
  echo "$port" >"$dir/port"
  echo "qvwarden test nginx" >"$dir/html/index.html"
  cat >"$dir/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $pidfile;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server { listen 127.0.0.1:$port; root $dir/html; }
}
CONF
  # As its own user when that user can reach DIR (every parent must be searchable).
  if [ "$(id -u)" = 0 ] && chown -R "$user:" "$dir" && runuser -u "$user" -- test -r "$dir/nginx.conf"; then
    runuser -u "$user" -- "$nginx_bin" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf"
  else
    "$nginx_bin" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf"
  fi
  for _ in $(seq 1 100); do
    if alive && (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
      echo "port=$port pid=$(cat "$pidfile") dir=$dir"
      exit 0
    fi
    sleep 0.1
  done
  echo "nginx did not become ready; log:" >&2
  cat "$dir/logs/error.log" >&2 || true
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
  echo "usage: nginx.sh start|stop|status DIR" >&2
  exit 2
  ;;
esac
