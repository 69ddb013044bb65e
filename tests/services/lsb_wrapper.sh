#!/usr/bin/env bash
# lsb_wrapper.sh NAME SERVER_SCRIPT SERVER_DIR start|stop|restart|status:
# the body of a stand-in init script (installed by init_dir.sh) that drives a
# test server script (nginx.sh, redis.sh) for one server directory and answers
# as an LSB init script does: status 0 running, 3 stopped, 4 unknown; other
# verbs 0 done, 1 failed, 3 not implemented, 5 not installed; 2 bad usage.
set -uo pipefail

name=${1:?usage: lsb_wrapper.sh NAME SERVER_SCRIPT SERVER_DIR VERB}
server=${2:?usage: lsb_wrapper.sh NAME SERVER_SCRIPT SERVER_DIR VERB}
dir=${3:?usage: lsb_wrapper.sh NAME SERVER_SCRIPT SERVER_DIR VERB}
verb=${4:-}

# run VERB: the server script's output on standard error when it fails.
run() {
  local out rc
  out=$(bash "$server" "$1" "$dir" 2>&1)
  rc=$?
  if [ $rc -eq 0 ] && [[ $out == skip:* ]]; then
    echo "$name: ${out#skip: }" >&2
    exit 5
  fi
  if [ $rc -ne 0 ]; then
    printf '%s\n' "$out" >&2
    echo "$name: $1 failed" >&2
    exit 1
  fi
}

case $verb in
start)
  run start
  echo "Started $name."
  ;;
stop)
  run stop
  echo "Stopped $name."
  ;;
restart)
  run restart
  echo "Restarted $name."
  ;;
status)
  out=$(bash "$server" status "$dir" 2>&1)
  rc=$?
  echo "$name: $out"
  case $rc in
  0) exit 0 ;;
  3) exit 3 ;;
  *) exit 4 ;;
  esac
  ;;
reload | force-reload)
  echo "$name: $verb is not implemented" >&2
  exit 3
  ;;
*)
  echo "usage: $name start|stop|restart|status" >&2
  exit 2
  ;;
esac
