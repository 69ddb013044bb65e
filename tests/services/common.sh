# Helpers shared by the test-server scripts in this folder (sourced, not run).

# True when something accepts connections on 127.0.0.1:PORT.
port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }

# A loopback TCP port nothing listens on right now, below the kernel's
# ephemeral range (as tests/support/free_port.h picks them): outgoing
# connections never take such a port, so it is still free when the server
# binds it a moment later.
free_port() {
  local p low high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  ((low > 12000)) || low=32768
  for _ in $(seq 1 50); do
    p=$((low - 12000 + RANDOM % 12000))
    if ! port_open "$p"; then echo "$p"; return 0; fi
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

# purge_work: for a stopped server, removes DIR and the directory pick_work
# made under /tmp for it, so a fixture's cleanup leaves nothing behind.
purge_work() {
  local w
  w=$(cat "$dir/work" 2>/dev/null || true)
  case $w in /tmp/qv-*) rm -rf -- "$w" ;; esac
  rm -rf -- "$dir"
}

# pid_file_alive PIDFILE: the process named in PIDFILE exists and is not a
# zombie. Read from /proc, not kill -0: a caller of another user (an agent
# asking for the status) may not signal the server, and a killed server stays
# a zombie until init reaps it.
pid_file_alive() {
  local pid stat state
  pid=$(cat "$1" 2>/dev/null) && [[ $pid =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  state=${stat##*) }
  state=${state%% *}
  [ "$state" != Z ] && [ "$state" != X ]
}

# stop_pid SIGNAL PID TENTHS: asks the process to end, waits up to TENTHS
# tenths of a second, then kills it.
stop_pid() {
  local sig=$1 pid=$2 tenths=$3
  kill "-$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 "$tenths"); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# The helpers below work on the calling script's $dir, $pidfile (the server's
# pid) and its alive function.

# server_program NAME FALLBACK PACKAGE: sets $program to NAME on the PATH, or
# FALLBACK; fails after a "skip: ..." line when that does not run.
server_program() {
  program=$(command -v "$1" || true)
  [ -n "$program" ] || program=$2
  if [ ! -x "$program" ]; then echo "skip: $3 is not installed"; return 1; fi
}

# claim_port: sets $port to the one an earlier start recorded in $dir/port, or
# to a free one, recorded there.
claim_port() {
  port=$(cat "$dir/port" 2>/dev/null || free_port)
  echo "$port" >"$dir/port"
}

# announce: the line a started server is known by.
announce() { echo "port=$(cat "$dir/port") pid=$(cat "$pidfile") dir=$dir"; }

# await_ready NAME LOG CHECK...: polls for up to 30 s (a busy 2-core machine)
# until the server is alive and CHECK succeeds, then announces it; otherwise
# shows LOG and fails.
await_ready() {
  local name=$1 log=$2
  shift 2
  for _ in $(seq 1 300); do
    if alive && "$@"; then announce; return 0; fi
    sleep 0.1
  done
  echo "$name did not become ready; log:" >&2
  cat "$log" >&2 || true
  return 1
}

# stop_server SIGNAL TENTHS: ends the server by its own pid (see stop_pid).
stop_server() {
  if alive; then stop_pid "$1" "$(cat "$pidfile")" "$2"; fi
  rm -f "$pidfile"
  echo "stopped"
}

# server_status: "running pid=N", or "stopped" and status 3.
server_status() {
  if alive; then echo "running pid=$(cat "$pidfile")"; else echo "stopped"; return 3; fi
}
