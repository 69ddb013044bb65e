#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it in the foreground on
# loopback with a generated bearer token and a state directory in ./.state.
# It runs a copy in .run/bin (a self-update replaces that copy, never the
# build tree's executable) and starts it again whenever it ends on its own
# with status 0 (after an installed update or a rollback), as the service
# manager's Restart=always would; Ctrl-C ends it for good.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF

state=$PWD/.state
mkdir -p "$state" .run
chmod 700 "$state" .run
token_file=$PWD/.run/token
if [ ! -s "$token_file" ]; then
  (umask 077 && openssl rand -hex 32 > "$token_file")
fi

echo "qvwarden: state directory $state"
echo "qvwarden: bearer token in $token_file (it enrols the first controller key)"
echo "qvwarden: the line below shows the URL and the certificate fingerprint to pin; try curl -k https://127.0.0.1:8799/health"

# The copy is refreshed from a newer build only, so an installed update survives a rerun.
bin=$PWD/.run/bin/qvwarden
mkdir -p .run/bin
chmod 700 .run/bin
if [ ! -x "$bin" ] || [ build/release/src/qvwarden -nt "$bin" ]; then
  install -m 0755 build/release/src/qvwarden "$bin.tmp"
  mv -f "$bin.tmp" "$bin"
fi

stopped=0
trap 'stopped=1' INT TERM
while :; do
  QVWARDEN_STATE=$state QVWARDEN_LISTEN=127.0.0.1:8799 QVWARDEN_TOKEN=$(cat "$token_file") \
    "$bin" &
  pid=$!
  status=0
  wait "$pid" || status=$?
  # A signal to this script ends the wait early: pass it on and wait for the agent's end.
  while kill -0 "$pid" 2>/dev/null; do
    kill -TERM "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
  done
  if [ "$stopped" = 1 ] || [ "$status" -ne 0 ]; then
    exit "$status"
  fi
  echo "qvwarden: ended by itself with status 0 (an update or a rollback); starting it again"
  sleep 1
done
