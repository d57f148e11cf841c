#!/usr/bin/env bash
# Builds the packages for one Debian release as Debian builds them
# (scripts/package: dpkg-buildpackage in a clean root of the release), leaves
# every file of the build in OUT_DIR for the guest tests, and checks them
# (package_checks.sh) with that release's dpkg, binutils and lintian, in a
# root of the release that holds them.
#   package.sh SOURCE_DIR RELEASE OUT_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd) release=$2 out=$3
[ "$(id -u)" = 0 ] || { echo "package.sh: building in a root of $release needs root"; exit 77; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

start=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# umask and locale as reproducible_test.sh's build has them not.
(umask 0022 && LANG=C.UTF-8 "$source_dir/scripts/package" --release "$release" "$out") >"$log" 2>&1 || {
  cat "$log"
  echo "FAIL: scripts/package --release $release" >&2
  exit 1
}
echo "package.sh: built in $((SECONDS - start)) s"

. "$source_dir/tests/guest/lintian-root.sh"
checked=$SECONDS
in_lintian_root "$release" "$source_dir" "$out" bash /src/tests/guest/package_checks.sh /src /debs
echo "package.sh: checked in $((SECONDS - checked)) s"
