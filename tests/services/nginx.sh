#!/usr/bin/env bash
# nginx.sh start|stop|restart|status DIR: a private nginx on loopback for tests.
# start:   lays out DIR (owned by www-data), starts nginx as www-data on a free
#          127.0.0.1 port, waits until it answers, prints "port=N pid=N dir=DIR".
#          An nginx.conf already in DIR is kept (a test may break it on purpose;
#          start then fails). Without the nginx package it prints "skip: ..."
#          and writes nothing. Extra sites a test puts in DIR/sites/*.conf
#          (an upstream with keepalive, a proxy to it) are included in http.
# stop:    ends the server by its own pid (never by name) and waits for it.
# restart: stop, then start on the same port and DIR.
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage="usage: nginx.sh start|stop|restart|status DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
user=www-data
pidfile=$dir/nginx.pid

alive() { pid_file_alive "$pidfile"; }

start() {
  server_program nginx /usr/sbin/nginx nginx || exit 0
  if alive; then announce; return 0; fi
  mkdir -p "$dir/logs" "$dir/html" "$dir/tmp" "$dir/sites"
  claim_port
  echo "qvwarden test nginx" >"$dir/html/index.html"
  if [ ! -e "$dir/nginx.conf" ]; then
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
  include $dir/sites/*.conf;
}
CONF
  fi
  # As its own user when that user can reach DIR (every parent must be searchable).
  if [ "$(id -u)" = 0 ] && chown -R "$user:" "$dir" && runuser -u "$user" -- test -r "$dir/nginx.conf"; then
    runuser -u "$user" -- "$program" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf"
  else
    "$program" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf"
  fi
  await_ready nginx "$dir/logs/error.log" port_open "$port"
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
