#!/usr/bin/env bash
# nodejs.sh start DIR upstream | start DIR client TARGET... | stop|status DIR:
# a Node.js program on loopback for tests.
# start upstream: nodejs_upstream.js on a free 127.0.0.1 port, waits until it
#        accepts, prints "port=N pid=N dir=DIR".
# start client: nodejs_client.js holding connections to each TARGET
#        ("unix:/path" or "tcp:127.0.0.1:PORT"), prints "port=0 pid=N dir=DIR".
#        Without Node.js either prints "skip: ..." and starts nothing.
# stop:  ends the program by its own pid (never by name) and waits for it.
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage="usage: nodejs.sh start DIR upstream|client TARGET... | stop|status DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
pidfile=$dir/node.pid

alive() { pid_file_alive "$pidfile"; }

start() {
  server_program node /usr/bin/node nodejs || exit 0
  if alive; then announce; return 0; fi
  mkdir -p "$dir"
  local role=${1:?$usage}
  shift
  case $role in
  upstream)
    claim_port
    setsid "$program" "$here/nodejs_upstream.js" "$port" >"$dir/node.log" 2>&1 </dev/null &
    echo $! >"$pidfile"
    await_ready node "$dir/node.log" port_open "$port"
    ;;
  client)
    [ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
    echo 0 >"$dir/port"
    setsid "$program" "$here/nodejs_client.js" "$@" >"$dir/node.log" 2>&1 </dev/null &
    echo $! >"$pidfile"
    await_ready node "$dir/node.log" true
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
  esac
}

case $cmd in
start)
  shift 2
  start "$@"
  ;;
stop) stop_server TERM 100 ;;
status) server_status ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
