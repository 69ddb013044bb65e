#!/usr/bin/env bash
# Builds the Debian packages qvwarden and qvwarden-ctl (dpkg-buildpackage -us -uc -b)
# from a copy of the checkout in a folder outside it, so the tree gets no build
# debris, and puts the .deb files (with their .buildinfo and .changes) into OUTDIR.
#
#   scripts/package.sh OUTDIR
#
# The package build compiles the programs only (no tests, no benchmarks) and goes
# through ccache: debhelper hides HOME, so the real cache folder is named here, and
# the copy always lives at the same path so its objects hit the cache run after run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: scripts/package.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=${TMPDIR:-/tmp}/qvwarden-package
mkdir -p "$work"
exec 9>"$work/.lock"
flock 9
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$work/qvwarden-$version
rm -rf "$src" "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes
mkdir -p "$src"

# The working tree's tracked and new (not ignored) files, as they are now.
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$src" -xf -

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
jobs=${QV_PACKAGE_JOBS:-$(nproc)}
(cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs")

cp -f "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
cp -f "$work"/*.ddeb "$out"/ 2>/dev/null || true
rm -rf "$src"
ls -1 "$out"/*.deb
