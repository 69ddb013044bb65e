#!/usr/bin/env bash
# A real systemd host for tests: a Debian 12 root made once with debootstrap
# (cached under /var/tmp, keyed by its package list, made again when the list
# changes), booted as a container whose PID 1 is systemd, with its own network
# (loopback only), its own process, mount and cgroup namespaces.
#
#   systemd_host.sh image              the cached root's path (made when missing)
#   systemd_host.sh boot DIR           a fresh host in DIR (an overlay over the
#                                      image), booted and running
#   systemd_host.sh boot-again DIR     boots DIR's host again once it has ended
#                                      (a reboot inside ends the container)
#   systemd_host.sh run DIR CMD...     CMD inside the host, in all its namespaces
#   systemd_host.sh net DIR CMD...     a program of this machine in the host's
#                                      network namespace only (curl, qvwarden-ctl)
#   systemd_host.sh wait-ended DIR S   waits up to S seconds for the host to end
#   systemd_host.sh init-pid DIR       the host's PID 1 as this machine numbers it
#   systemd_host.sh destroy DIR        powers the host off (killed when it does not
#                                      end in 30 s) and removes DIR
#
# Packages come only from Debian's archive. Needs root, systemd-nspawn
# (systemd-container) and debootstrap.
set -euo pipefail

# Everything the tests need inside, and the shared libraries the packaged agent
# links (the host has no network, so `apt-get install ./x.deb` must find them).
packages=(
  systemd systemd-sysv dbus systemd-coredump
  adduser procps iputils-ping init-system-helpers
  libboost-url1.81.0 libssl3 libcurl4 ca-certificates
  nginx-light redis-server nodejs openssh-server
)
suite=bookworm
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${QV_SYSTEMD_HOST_CACHE:-/var/tmp/qvwarden-systemd-host}
# Bounds on every wait.
boot_seconds=90
poweroff_seconds=30

die() {
  echo "systemd_host: $*" >&2
  exit 1
}

image_key() {
  local recipe
  # Changing how the root is made changes the key too.
  recipe="$suite ${packages[*]} $(declare -f make_image | sha256sum)"
  printf '%s' "$recipe" | sha256sum | cut -c1-16
}

# Adjustments the tests rely on, made once in the cached root.
make_image() {
  local target=$1
  debootstrap --variant=minbase --include="$(
    IFS=,
    echo "${packages[*]}"
  )" "$suite" "$target" "$mirror"
  # A container has no hardware clock, console getty or udev to wait for, and
  # stops quickly: a stuck unit must not hold a power-off for minutes.
  mkdir -p "$target/etc/systemd/system.conf.d"
  printf '[Manager]\nDefaultTimeoutStopSec=15s\n' >"$target/etc/systemd/system.conf.d/qv-test.conf"
  ln -sf /dev/null "$target/etc/systemd/system/console-getty.service"
  ln -sf /dev/null "$target/etc/systemd/system/getty@.service"
  echo qv-systemd-host >"$target/etc/hostname"
  # Each boot makes its own machine id.
  : >"$target/etc/machine-id"
  rm -rf "$target/var/cache/apt/archives"/*.deb "$target/var/lib/apt/lists"/*_Packages
}

image() {
  local key dir
  key=$(image_key)
  dir=$cache/$key
  if [ -f "$dir/ready" ]; then
    echo "$dir/root"
    return
  fi
  mkdir -p "$cache"
  exec 8>"$cache/.lock"
  flock 8
  if [ ! -f "$dir/ready" ]; then
    # Roots of older package lists go, but for one a booted host still uses.
    for old in "$cache"/*/; do
      old=${old%/}
      [ "$(basename "$old")" != "$key" ] || continue
      grep -q "lowerdir=$old/root[,: ]" /proc/mounts || rm -rf "$old"
    done
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! make_image "$dir/root" >"$dir/debootstrap.log" 2>&1; then
      tail -n 30 "$dir/debootstrap.log" >&2
      rm -rf "$dir"
      die "debootstrap failed"
    fi
    touch "$dir/ready"
  fi
  exec 8>&-
  echo "$dir/root"
}

# The container's systemd: the child of the nspawn process that runs in a
# process namespace other than ours.
find_init() {
  local nspawn=$1 child
  for child in $(pgrep -P "$nspawn" 2>/dev/null); do
    if [ "$(readlink "/proc/$child/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] &&
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

nspawn_alive() {
  local pid
  pid=$(cat "$1/nspawn.pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null
}

# The systemd hierarchies a container's cgroups live in.
cgroup_hierarchies() {
  local h
  for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
    [ -f "$h/cgroup.procs" ] && echo "$h"
  done
}

# A host's name, also its cgroup's: one per directory.
host_name() { echo "qvh-$(printf '%s' "$(cd "$1" && pwd)" | sha256sum | cut -c1-12)"; }

# nspawn with --keep-unit puts the container below the cgroup it was started
# in ("payload"). Each host gets a cgroup of its own, else two hosts booted
# from the same cgroup share their units' cgroups and kill each other's
# processes.
enter_own_cgroup() {
  local name=$1 h
  for h in $(cgroup_hierarchies); do
    mkdir -p "$h/$name"
    echo "$BASHPID" >"$h/$name/cgroup.procs"
  done
}

remove_own_cgroup() {
  local name=$1 h
  for h in $(cgroup_hierarchies); do
    [ -d "$h/$name" ] && find "$h/$name" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  return 0
}

start_container() {
  local dir=$1 nspawn init state="" name
  nspawn_alive "$dir" && die "the host in $dir is running already"
  name=$(host_name "$dir")
  # The output of every boot goes to one log, a line marking each boot.
  echo "== boot $(date -u +%FT%TZ)" >>"$dir/console.log"
  (
    enter_own_cgroup "$name"
    exec setsid systemd-nspawn -b --register=no --keep-unit --private-network --console=read-only \
      --machine="$name" -D "$dir/root" </dev/null >>"$dir/console.log" 2>&1
  ) &
  nspawn=$!
  echo "$nspawn" >"$dir/nspawn.pid"
  rm -f "$dir/init.pid"
  for _ in $(seq 1 $((boot_seconds * 10))); do
    kill -0 "$nspawn" 2>/dev/null || break
    if init=$(find_init "$nspawn"); then
      echo "$init" >"$dir/init.pid"
      break
    fi
    sleep 0.1
  done
  [ -s "$dir/init.pid" ] || {
    tail -n 30 "$dir/console.log" >&2
    die "the host in $dir did not start"
  }
  # Running, or degraded when a unit the tests do not need failed. Until its
  # manager listens, systemctl answers nothing.
  for _ in $(seq 1 $((boot_seconds * 10))); do
    state=$(nsenter -t "$init" -a -- systemctl is-system-running 2>/dev/null) || true
    case $state in running | degraded | maintenance | stopping) break ;; esac
    kill -0 "$init" 2>/dev/null || break
    sleep 0.1
  done
  case $state in
  running | degraded) ;;
  *)
    tail -n 30 "$dir/console.log" >&2
    die "the host in $dir did not come up (state '$state')"
    ;;
  esac
  if [ "$state" = degraded ]; then
    echo "systemd_host: booted degraded; failed units:" >&2
    nsenter -t "$init" -a -- systemctl --failed --no-legend >&2 || true
  fi
}

boot() {
  local dir=$1 lower
  lower=$(image)
  [ "$(id -u)" -eq 0 ] || die "needs root"
  rm -rf "$dir"
  mkdir -p "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
  start_container "$dir"
}

init_pid() {
  local dir=$1 init
  init=$(cat "$dir/init.pid" 2>/dev/null) || die "no host in $dir"
  kill -0 "$init" 2>/dev/null || die "the host in $dir has ended"
  echo "$init"
}

run_inside() {
  local dir=$1 init
  shift
  init=$(init_pid "$dir")
  nsenter -t "$init" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb HOME=/root "$@"
}

run_in_network() {
  local dir=$1 init
  shift
  init=$(init_pid "$dir")
  nsenter -t "$init" -n -- "$@"
}

wait_ended() {
  local dir=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 10))); do
    nspawn_alive "$dir" || return 0
    sleep 0.1
  done
  return 1
}

destroy() {
  local dir=$1 init
  if nspawn_alive "$dir"; then
    init=$(cat "$dir/init.pid" 2>/dev/null || true)
    if [ -n "$init" ]; then
      nsenter -t "$init" -a -- systemctl poweroff --no-block >/dev/null 2>&1 || true
    fi
    if ! wait_ended "$dir" "$poweroff_seconds"; then
      echo "systemd_host: the host in $dir did not power off; killing it" >&2
      # Its PID 1 ending ends every process of the namespace.
      [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
      wait_ended "$dir" 10 || kill -KILL "$(cat "$dir/nspawn.pid")" 2>/dev/null || true
    fi
  fi
  remove_own_cgroup "$(host_name "$dir")"
  if mountpoint -q "$dir/root" 2>/dev/null; then
    umount "$dir/root" || umount -l "$dir/root"
  fi
  rm -rf "$dir"
}

verb=${1:-}
shift || true
case $verb in
image) image ;;
boot) boot "${1:?DIR}" ;;
boot-again)
  dir=${1:?DIR}
  wait_ended "$dir" "$poweroff_seconds" || die "the host in $dir is still running"
  start_container "$dir"
  ;;
run) run_inside "${1:?DIR}" "${@:2}" ;;
net) run_in_network "${1:?DIR}" "${@:2}" ;;
wait-ended) wait_ended "${1:?DIR}" "${2:?SECONDS}" ;;
init-pid) init_pid "${1:?DIR}" ;;
destroy) destroy "${1:?DIR}" ;;
*)
  sed -n '2,20p' "$0" >&2
  exit 2
  ;;
esac
