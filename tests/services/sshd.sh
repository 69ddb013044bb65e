#!/usr/bin/env bash
# sshd.sh start|stop|status DIR [v6]: a private OpenSSH daemon on loopback for
# tests that watch an SSH banner.
# start: runs /usr/sbin/sshd -D -e -f DIR/sshd_config as root (privilege
#        separation needs root and /run/sshd, which it gets in a private
#        mount namespace: sshd_runtime_dir.sh) with a fresh host key on a free
#        port of 127.0.0.1 (or [::1] with "v6"); no PAM, no way to log in.
#        Waits for the banner, prints "port=N pid=N dir=DIR". Without the
#        openssh-server package it prints "skip: ..." and writes nothing.
# stop:  ends the daemon by its own pid (never by name), a stopped one too,
#        with the connection children of its process group.
# Never the system's ssh service, never port 22.
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage="usage: sshd.sh start|stop|status DIR [v6]"
cmd=${1:?$usage}
dir=${2:?$usage}
family=${3:-v4}
pidfile=$dir/sshd.pid

alive() { pid_file_alive "$pidfile"; }

# The first line the daemon sends on HOST:PORT starts with "SSH-".
banner_ok() {
  local host=$1 port=$2 line=""
  exec 3<>"/dev/tcp/$host/$port" || return 1
  IFS= read -r -t 2 line <&3 || true
  exec 3<&- 3>&-
  [[ $line == SSH-* ]]
}

start() {
  server_program sshd /usr/sbin/sshd openssh-server || exit 0
  if [ "$(id -u)" != 0 ]; then echo "skip: sshd.sh needs root" ; exit 0; fi
  if alive; then announce; return 0; fi
  mkdir -p "$dir"
  claim_port
  if [ "$port" = 22 ]; then echo "sshd.sh: refusing port 22" >&2; exit 1; fi
  local host=127.0.0.1 listen="127.0.0.1:$port"
  if [ "$family" = v6 ]; then host=::1 listen="[::1]:$port"; fi
  rm -f "$dir/host_key" "$dir/host_key.pub"
  ssh-keygen -q -t ed25519 -N "" -f "$dir/host_key" >/dev/null
  cat >"$dir/sshd_config" <<CONFIG
ListenAddress $listen
HostKey $dir/host_key
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication no
HostbasedAuthentication no
PermitRootLogin no
AuthorizedKeysFile none
AllowUsers nobody-at-all
LoginGraceTime 5
MaxStartups 100
ClientAliveInterval 0
CONFIG
  local in_run_dir=(/bin/bash "$(dirname "$0")/sshd_runtime_dir.sh")
  "${in_run_dir[@]}" "$program" -t -f "$dir/sshd_config"
  setsid "${in_run_dir[@]}" "$program" -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 </dev/null &
  echo $! >"$pidfile"
  await_ready sshd "$dir/sshd.log" banner_ok "$host" "$port"
}

stop() {
  if alive; then
    local pid
    pid=$(cat "$pidfile")
    kill -CONT "$pid" 2>/dev/null || true
    stop_pid TERM "$pid" 50
    # Connection children share the daemon's process group (setsid above).
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  echo "stopped"
}

case $cmd in
start) start ;;
stop) stop ;;
status) server_status ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
