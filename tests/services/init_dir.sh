#!/usr/bin/env bash
# init_dir.sh DIR NGINXDIR REDISDIR: an init directory for QVWARDEN_INIT_DIR.
# Writes DIR/nginx and DIR/redis-server, LSB stand-in scripts that drive
# nginx.sh and redis.sh for the server directories given (start, stop,
# restart, status). Agent and broker run only scripts no one but root can
# change, so everything is root-owned and mode 0755: the scripts, DIR, and
# copies of the server scripts in DIR/.bin (the dot keeps it out of the
# listing). Run as root; every parent of DIR must already be root-owned and
# writable by no group or other user unless sticky (/run, /tmp or a root-owned
# build tree), else nothing is written.
set -euo pipefail

usage="usage: init_dir.sh DIR NGINXDIR REDISDIR"
dir=${1:?$usage}
nginx_dir=${2:?$usage}
redis_dir=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "init_dir.sh: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "must run as root (the scripts are root-owned)"
for d in "$dir" "$nginx_dir" "$redis_dir"; do
  [[ $d == /* ]] || fail "not an absolute path: $d"
done

# Each existing parent of DIR: root-owned, and no group or other write bit
# unless it is sticky (like /tmp: others may add entries there but cannot
# rename or remove the root-owned ones beneath it).
parent=$(dirname "$dir")
while :; do
  if [ -e "$parent" ]; then
    read -r owner mode < <(stat -L -c '%u %a' "$parent")
    [ "$owner" = 0 ] || fail "$parent is not owned by root"
    (( (8#$mode & 8#022) == 0 || (8#$mode & 8#1000) != 0 )) ||
      fail "$parent is writable by group or others"
  fi
  [ "$parent" = / ] && break
  parent=$(dirname "$parent")
done

install -d -o root -g root -m 0755 "$dir" "$dir/.bin"
for f in common.sh nginx.sh redis.sh lsb_wrapper.sh; do
  install -o root -g root -m 0755 "$here/$f" "$dir/.bin/$f"
done

# write_script NAME SERVER_SCRIPT SERVER_DIR
write_script() {
  local tmp
  tmp=$(mktemp "$dir/.bin/$1.XXXXXX")
  {
    echo '#!/bin/sh'
    echo "# Stand-in init script for the test $1 in $3 (written by init_dir.sh)."
    printf 'exec /bin/bash %q %q %q %q "$@"\n' "$dir/.bin/lsb_wrapper.sh" "$1" "$dir/.bin/$2" "$3"
  } >"$tmp"
  chown root:root "$tmp"
  chmod 0755 "$tmp"
  mv -f "$tmp" "$dir/$1"
}
write_script nginx nginx.sh "$nginx_dir"
write_script redis-server redis.sh "$redis_dir"
echo "init_dir=$dir"
