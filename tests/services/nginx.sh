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
  server_program nginx /usr/sbin/nginx nginx || exit 0
  if alive; then announce; exit 0; fi
  mkdir -p "$dir/logs" "$dir/html" "$dir/tmp"
  claim_port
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
    runuser -u "$user" -- "$program" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf"
  else
    "$program" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf"
  fi
  await_ready nginx "$dir/logs/error.log" port_open "$port"
  ;;
stop) stop_server TERM 100 ;;
status) server_status ;;
*)
  echo "usage: nginx.sh start|stop|status DIR" >&2
  exit 2
  ;;
esac
