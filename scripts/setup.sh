#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the real-service
# tests need. Idempotent: does nothing when everything is present.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache g++ clang lld pkg-config clang-16 libclang-rt-16-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # programs the agent and its tests run for real
  openssl procps psmisc iproute2 util-linux iputils-ping curl
  # journal files for the log-access tests (systemd-journal-remote writes them)
  systemd-journal-remote
  # real servers the service-inventory tests start (tests/services)
  nginx-light redis-server
  # the exporter: prometheus-cpp core for the text format; a real Prometheus and promtool for its tests
  prometheus-cpp-dev prometheus
  # database servers and their checkers (tests/services)
  postgresql-15 postgresql-contrib mariadb-server mariadb-client
  # a private sshd whose banner the lockup guard watches (tests/services/sshd.sh), and
  # `sshd -T` for the audit report's SSH section
  openssh-server
  # the security posture and audit: a real nftables ruleset in a test namespace, setfacl
  nftables acl
  # dependency discovery: a dynamic nginx module, so /etc/nginx/modules-enabled holds a real link
  libnginx-mod-http-echo
  # runtime dependencies: a Node.js upstream and a client holding connections (tests/services/nodejs.sh);
  # NodeSource's build is also called nodejs, so a host that has it keeps it
  nodejs
  # message brokers the queue health tests start (tests/services/rabbitmq.sh, nats.sh), and
  # amqp-tools to fill RabbitMQ queues as guest
  rabbitmq-server amqp-tools nats-server
  # the Debian packages (scripts/package.sh) and their lintian check
  debhelper dpkg-dev lintian
  # the real systemd hosts the packaged agent is tested on (tests/hosts): a Debian root
  # made with debootstrap, booted by systemd-nspawn
  systemd-container debootstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The pinned MCP client the "/mcp" end-to-end test drives (tests/services/mcp_client),
# installed from its lock file with the npm bundled with Node.js 20 (never Debian's
# npm package); again only when node_modules is missing or the lock changed.
mcp_client="$(cd "$(dirname "$0")/.." && pwd)/tests/services/mcp_client"
if command -v node >/dev/null && command -v npm >/dev/null &&
  [ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ]; then
  lock_sum=$(sha256sum "$mcp_client/package-lock.json" | cut -d' ' -f1)
  stamp="$mcp_client/node_modules/.qv-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    echo "setup: npm ci in tests/services/mcp_client"
    (cd "$mcp_client" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$stamp"
  fi
else
  echo "setup: Node.js 20 with npm not found; the MCP client end-to-end test will skip"
fi
