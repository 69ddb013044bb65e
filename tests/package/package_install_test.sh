#!/usr/bin/env bash
# Builds the qvwarden and qvwarden-ctl packages, checks them with lintian and
# installs them into this machine the way an operator does (apt-get install
# ./...deb), then: the user, the private configuration with its generated
# token, the root-owned broker copy, a start through the init scripts that is
# ready the moment it returns, a signed request with a key enrolled by the
# token, a stop within 10 seconds, a reinstall that keeps the configuration,
# and a purge that leaves neither configuration, state nor process.
# Whatever fails, the machine is put back (packages purged; the system user
# stays, as Debian leaves it).
#
#   package_install_test.sh SOURCE_DIR PACKAGE_DIR
set -uo pipefail
source_dir=${1:?source dir}
package_dir=${2:?package dir}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing packages and starting services needs root"
  exit 77
fi

conf=/etc/qvwarden/agent.conf
state=/var/lib/quorvane
work=$(mktemp -d)
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
step() { echo "== $*"; }

agent_pid() { cat /run/qvwarden.pid 2>/dev/null; }
broker_pid() { cat /run/qvwarden-broker.pid 2>/dev/null; }

restore() {
  local pids
  pids="$(agent_pid) $(broker_pid)"
  service qvwarden stop >/dev/null 2>&1
  service qvwarden-broker stop >/dev/null 2>&1
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null; done
  if dpkg-query -W -f='${Status}' qvwarden qvwarden-ctl 2>/dev/null | grep -q installed; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qvwarden qvwarden-ctl >/dev/null 2>&1
  fi
  rm -f /run/qvwarden.pid /run/qvwarden-broker.pid
  rm -rf "$work"
}

# Nothing of an earlier install may be taken over or thrown away.
for path in "$conf" "$state"; do
  if [ -e "$path" ]; then
    echo "FAIL: $path exists already; this test installs and purges the package" >&2
    exit 1
  fi
done
if dpkg-query -W -f='${Status}' qvwarden 2>/dev/null | grep -q "install ok installed"; then
  echo "FAIL: qvwarden is installed on this machine already" >&2
  exit 1
fi
trap restore EXIT

step "build the packages"
rm -rf "$package_dir"
# No debug-symbol packages here: nothing installs them, and they cost build time.
if ! DEB_BUILD_OPTIONS=noddebs bash "$source_dir/scripts/package.sh" "$package_dir" \
    >"$work/package.log" 2>&1; then
  tail -n 60 "$work/package.log" >&2
  fail "scripts/package.sh failed"
  exit 1
fi
agent_deb=$(ls "$package_dir"/qvwarden_*.deb)
ctl_deb=$(ls "$package_dir"/qvwarden-ctl_*.deb)

step "lintian"
# Its scratch folders go below $work, removed with it, not to /tmp.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp lintian --tag-display-limit 0 "$agent_deb" "$ctl_deb" >"$work/lintian.out" 2>&1
cat "$work/lintian.out"
if grep -q '^E:' "$work/lintian.out"; then fail "lintian reports errors"; fi

step "install"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$agent_deb" "$ctl_deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "apt-get install failed"
  exit 1
fi
cat "$work/install.log"
grep -q "bearer token .* $conf" "$work/install.log" || fail "install did not say where the token is"

step "user, configuration, broker copy"
id qvwarden >/dev/null 2>&1 || fail "no user qvwarden"
[ "$(stat -c '%a %U %G' "$conf" 2>/dev/null)" = "640 root qvwarden" ] ||
  fail "$conf is $(stat -c '%a %U %G' "$conf" 2>&1), not 640 root qvwarden"
[ "$(grep -cE '^token=[0-9a-f]{64}$' "$conf")" = 1 ] || fail "no single 64-hex-digit token= in $conf"
broker=/usr/lib/qvwarden/qvwarden-broker
[ "$(stat -c '%U' "$broker")" = root ] || fail "$broker is not root-owned"
if runuser -u qvwarden -- test -w "$broker"; then fail "qvwarden may write $broker"; fi
if runuser -u qvwarden -- test -w "$(dirname "$broker")"; then fail "qvwarden may write $(dirname "$broker")"; fi

# The configured loopback port, moved to a free one if something holds it.
port=$(sed -n 's/^listen=127\.0\.0\.1:\([0-9]*\)$/\1/p' "$conf")
[ -n "$port" ] || fail "no loopback listen= line in $conf"
if ss -Hltn "sport = :$port" | grep -q .; then
  for candidate in $(seq 18799 18899); do
    if ! ss -Hltn "sport = :$candidate" | grep -q .; then port=$candidate; break; fi
  done
  sed -i "s/^listen=.*/listen=127.0.0.1:$port/" "$conf"
fi

step "start through the init scripts"
if ! service qvwarden-broker start || ! service qvwarden start; then fail "service start failed"; fi
# One attempt, no retry: readiness means listening.
health=$(curl -sk --max-time 5 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/health")
[ "$health" = 200 ] || fail "/health right after the start answered '$health'"
started_agent=$(agent_pid)
started_broker=$(broker_pid)
[ -n "$started_agent" ] && [ "$(stat -c %U "/proc/$started_agent" 2>/dev/null)" = qvwarden ] ||
  fail "the agent does not run as qvwarden"
[ -n "$started_broker" ] && [ "$(stat -c %U "/proc/$started_broker" 2>/dev/null)" = root ] ||
  fail "the broker does not run as root"

step "a signed request with a key enrolled by the token"
ctl=(env HOME="$work" /usr/bin/qvwarden-ctl --dir "$work/ctl" --agent "https://127.0.0.1:$port")
(umask 077 && sed -n 's/^token=//p' "$conf" >"$work/token")
"${ctl[@]}" keygen >/dev/null 2>&1 || fail "qvwarden-ctl keygen"
"${ctl[@]}" pin >/dev/null 2>&1 || fail "qvwarden-ctl pin"
"${ctl[@]}" enroll --label package-test --token-file "$work/token" >/dev/null 2>"$work/enroll.err" ||
  fail "enroll: $(cat "$work/enroll.err")"
"${ctl[@]}" request GET /metrics >"$work/metrics.json" 2>"$work/metrics.err" ||
  fail "signed GET /metrics: $(cat "$work/metrics.err")"
grep -q '"uptimeSec"' "$work/metrics.json" || fail "no metrics in the signed answer"

step "stop within 10 seconds"
begin=$(date +%s%N)
service qvwarden stop || fail "service qvwarden stop failed"
for _ in $(seq 1 100); do
  kill -0 "$started_agent" 2>/dev/null || kill -0 "$started_broker" 2>/dev/null || break
  sleep 0.1
done
elapsed_ms=$((($(date +%s%N) - begin) / 1000000))
for pid in "$started_agent" "$started_broker"; do
  if kill -0 "$pid" 2>/dev/null; then fail "process $pid still runs ${elapsed_ms} ms after the stop"; fi
done
echo "stopped both in ${elapsed_ms} ms"

step "a second install keeps the configuration"
before=$(sha256sum "$conf")
mode_before=$(stat -c '%a %U %G' "$conf")
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall --no-install-recommends \
  "$agent_deb" >"$work/reinstall.log" 2>&1 || fail "reinstall: $(cat "$work/reinstall.log")"
[ "$(sha256sum "$conf")" = "$before" ] || fail "the reinstall changed $conf"
[ "$(stat -c '%a %U %G' "$conf")" = "$mode_before" ] || fail "the reinstall changed the mode of $conf"

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qvwarden qvwarden-ctl >"$work/purge.log" 2>&1 ||
  fail "purge: $(cat "$work/purge.log")"
for path in /etc/qvwarden "$state"; do
  [ ! -e "$path" ] || fail "$path is still there after the purge"
done
if pgrep -u qvwarden >/dev/null; then fail "a process of qvwarden runs after the purge"; fi
for pid in "$started_agent" "$started_broker"; do
  if kill -0 "$pid" 2>/dev/null; then fail "process $pid runs after the purge"; fi
done

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "PASS"
