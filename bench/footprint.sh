#!/usr/bin/env bash
# What the idle agent costs beside the daemons it replaces: the built agent,
# Monit (`monit -I`, two checks of its own) and prometheus-node-exporter, all
# on loopback, started together and left idle for 20 seconds. Then for each:
# RSS, PSS and anonymous RSS (/proc/PID/smaps_rollup), threads, CPU over 60 idle
# seconds, and the CPU the daemon spends per scrape of its own status over one
# kept-alive connection, one a second (signed GET /metrics for the agent,
# /_status for Monit, /metrics for node_exporter). CPU is the sum over the
# daemon's threads of /proc/PID/task/*/schedstat (nanoseconds on a CPU).
#
#   bench/footprint.sh BUILD_DIR [AGENT_EXECUTABLE]
#
# BUILD_DIR holds src/ctl/qvwarden-ctl and bench/qv_bench_status_scrape
# (-DQV_BUILD_BENCH=ON); the agent is BUILD_DIR/src/qvwarden unless named.
# Monit and node_exporter are Debian packages the benchmark needs, not the tests:
#   apt-get install --no-install-recommends monit prometheus-node-exporter
set -euo pipefail
build=$(cd "${1:?usage: bench/footprint.sh BUILD_DIR [AGENT_EXECUTABLE]}" && pwd)
agent_bin=${2:-$build/src/qvwarden}
ctl=$build/src/ctl/qvwarden-ctl
scrape=$build/bench/qv_bench_status_scrape
idle_s=20
cpu_window_s=60
scrapes=${QV_FOOTPRINT_SCRAPES:-30}
for f in "$agent_bin" "$ctl" "$scrape" /usr/bin/monit /usr/bin/prometheus-node-exporter; do
  [ -x "$f" ] || { echo "footprint: $f is missing" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "footprint: nothing listens on $1" >&2
  return 1
}

# The agent: a fresh state directory and a controller key enrolled by its token.
agent_port=$(free_port)
token=$(od -An -vtx1 -N32 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$token" >"$work/token")
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QVWARDEN_STATE="$work/agent-state" \
  QVWARDEN_LISTEN="127.0.0.1:$agent_port" QVWARDEN_TOKEN="$token" \
  "$agent_bin" >"$work/agent.out" 2>"$work/agent.err" &
pids+=($!)
agent_pid=$!
wait_port "$agent_port"
agent_url=https://127.0.0.1:$agent_port
"$ctl" --dir "$work/ctl" --agent "$agent_url" keygen >/dev/null
"$ctl" --dir "$work/ctl" --agent "$agent_url" pin >/dev/null
"$ctl" --dir "$work/ctl" --agent "$agent_url" enroll --token-file "$work/token" >/dev/null 2>&1
pin=$("$ctl" --dir "$work/ctl" --agent "$agent_url" fingerprint)

# Monit with its own two checks and its status page on loopback.
monit_port=$(free_port)
monit_pass=$(od -An -vtx1 -N12 /dev/urandom | tr -d ' \n')
cat >"$work/monitrc" <<MONIT
set daemon 30
set idfile $work/monit.id
set statefile $work/monit.state
set pidfile $work/monit.pid
set logfile $work/monit.log
set httpd port $monit_port and use address 127.0.0.1
    allow bench:$monit_pass
check system footprint_host
    if loadavg (1min) > 64 then alert
check filesystem footprint_root with path /
    if space usage > 99% then alert
MONIT
chmod 0600 "$work/monitrc"
monit -I -c "$work/monitrc" >"$work/monit.out" 2>&1 &
pids+=($!)
monit_pid=$!
wait_port "$monit_port"

exporter_port=$(free_port)
prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.out" 2>&1 &
pids+=($!)
exporter_pid=$!
wait_port "$exporter_port"

cpu_ns() {  # every thread's time on a CPU, nanoseconds
  local total=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" 2>/dev/null && total=$((total + ns))
  done
  echo "$total"
}
rollup() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }

echo "idle ${idle_s} s..." >&2
sleep "$idle_s"
declare -A rss pss anon thr cpu0 cpu1 per
names=(qvwarden monit node_exporter)
declare -A pid_of=([qvwarden]=$agent_pid [monit]=$monit_pid [node_exporter]=$exporter_pid)
for n in "${names[@]}"; do
  p=${pid_of[$n]}
  rss[$n]=$(rollup "$p" Rss); pss[$n]=$(rollup "$p" Pss); anon[$n]=$(rollup "$p" Anonymous)
  thr[$n]=$(threads "$p"); cpu0[$n]=$(cpu_ns "$p")
done
echo "CPU over ${cpu_window_s} idle s..." >&2
sleep "$cpu_window_s"
for n in "${names[@]}"; do cpu1[$n]=$(cpu_ns "${pid_of[$n]}"); done

echo "$scrapes scrapes each, one a second..." >&2
scrape_cpu() {  # name, then the command that scrapes
  local n=$1 before after
  shift
  before=$(cpu_ns "${pid_of[$n]}")
  "$@" >"$work/scrape-$n.out" 2>&1 || { echo "footprint: $n scrape failed" >&2; cat "$work/scrape-$n.out" >&2; }
  after=$(cpu_ns "${pid_of[$n]}")
  per[$n]=$(((after - before) / scrapes))
}
urls() { for _ in $(seq 1 "$scrapes"); do printf '%s ' "$1"; done; }
scrape_cpu qvwarden "$scrape" "$agent_url" "$pin" "$work/ctl/controller.key" "$scrapes"
# shellcheck disable=SC2046
scrape_cpu monit curl -sS --rate 1/s -o /dev/null -u "bench:$monit_pass" \
  $(urls "http://127.0.0.1:$monit_port/_status?format=xml")
# shellcheck disable=SC2046
scrape_cpu node_exporter curl -sS --rate 1/s -o /dev/null $(urls "http://127.0.0.1:$exporter_port/metrics")

printf '\n| daemon | RSS KiB | PSS KiB | anonymous KiB | threads | idle CPU %% of a core | CPU us per scrape |\n'
printf '|---|---|---|---|---|---|---|\n'
for n in "${names[@]}"; do
  idle=$(awk -v d=$((cpu1[$n] - cpu0[$n])) -v w="$cpu_window_s" 'BEGIN {printf "%.4f", d / (w * 1e9) * 100}')
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$n" "${rss[$n]}" "${pss[$n]}" "${anon[$n]}" \
    "${thr[$n]}" "$idle" "$((per[$n] / 1000))"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf '\nagent RSS / Monit %s, / node_exporter %s; agent CPU per scrape / node_exporter %s\n' \
  "$(ratio "${rss[qvwarden]}" "${rss[monit]}")" "$(ratio "${rss[qvwarden]}" "${rss[node_exporter]}")" \
  "$(ratio "${per[qvwarden]}" "${per[node_exporter]}")"
agent_size=$(stat -c %s "$agent_bin")
printf 'agent executable %s bytes (%s)\n' "$agent_size" "$agent_bin"
