#!/usr/bin/env bash
# Fails when a tracked file refers to a path above the checkout (a sibling
# folder such as ../shared, or a build variable walking out of the source
# tree): a clone with nothing beside it must build and pass on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
self=scripts/check_self_contained.sh
pattern='\.\./shared|(PROJECT|CMAKE|CMAKE_CURRENT)_SOURCE_DIR\}/\.\.(/|"|$)|\$\(dirname "\$0"\)/\.\./\.\.|/work/shared'
if hits=$(git ls-files -z | grep -zv "^$self\$" | xargs -0 grep -nIE "$pattern" -- 2>/dev/null); then
  echo "check_self_contained: these lines refer to a path outside the checkout:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check_self_contained: no tracked file refers outside the checkout"
