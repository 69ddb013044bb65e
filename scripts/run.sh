#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it in the foreground on
# loopback with a generated bearer token and a state directory in ./.state.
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
QVWARDEN_STATE=$state QVWARDEN_LISTEN=127.0.0.1:8799 QVWARDEN_TOKEN=$(cat "$token_file") \
  exec build/release/src/qvwarden
