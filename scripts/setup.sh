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
