# Helpers shared by the test-server scripts in this folder (sourced, not run).

# A loopback TCP port nothing listens on right now.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# pick_work CMD: sets $work for a server running as $user. The server's own
# files live where its user can reach them: $dir itself, or a directory under
# /tmp (named in $dir/work) when a parent of $dir is closed to that user or the
# path is too long for a socket.
pick_work() {
  if [ -s "$dir/work" ]; then work=$(cat "$dir/work"); return; fi
  work=$dir
  if [ "$1" = start ]; then
    mkdir -p "$dir"
    chown "$user:" "$dir"
    if ! runuser -u "$user" -- test -w "$dir" || [ ${#dir} -gt 80 ]; then
      work=$(mktemp -d "/tmp/qv-$user.XXXXXX")
      chown "$user:" "$work"
    fi
    chmod 0700 "$work"
    echo "$work" >"$dir/work"
  fi
}

# stop_pid SIGNAL PID TENTHS: asks the process to end, waits up to TENTHS
# tenths of a second, then kills it.
stop_pid() {
  local sig=$1 pid=$2 tenths=$3
  kill "-$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 "$tenths"); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
