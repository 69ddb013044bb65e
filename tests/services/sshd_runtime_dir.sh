#!/usr/bin/env bash
# sshd_runtime_dir.sh PROGRAM ARGS...: runs PROGRAM (as root) in a mount
# namespace of its own whose /run is an empty tmpfs holding /run/sshd, the
# runtime directory sshd refuses to start (or even print its configuration)
# without. The ssh service creates it on its first start, so a machine where
# sshd never ran has none; this way a test neither depends on one nor leaves
# one behind. PROGRAM keeps this script's pid (exec all the way down).
set -euo pipefail
exec /usr/bin/unshare --mount --propagation private -- /bin/sh -c \
  '/bin/mount -t tmpfs -o mode=0755,size=1m qv-run /run && /bin/mkdir -m 0755 /run/sshd && exec "$@"' \
  sshd-runtime-dir "$@"
