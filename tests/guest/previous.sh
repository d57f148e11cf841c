#!/usr/bin/env bash
# The previous release's package, for the upgrade test: its source taken
# from git at COMMIT into OUT/src, built there with its own scripts/package,
# as that release's users built it (Debian 12, which it was made for), and
# left as OUT/previous.deb (orvokit's, the last one that scripts/package
# names), with every package of the build in OUT/debs for a release of
# several. Skipped (77) without git, without that commit in the clone, or on
# another release.
#   previous.sh SOURCE_DIR COMMIT OUT
set -euo pipefail
source_dir=$1 commit=$2 out=$3
[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = bookworm ] ||
  { echo "previous.sh: the previous release was built on Debian 12 alone"; exit 77; }
command -v git >/dev/null && git -C "$source_dir" cat-file -e "$commit^{commit}" 2>/dev/null ||
  { echo "previous.sh: no git, or no commit $commit in $source_dir"; exit 77; }
[ -s "$out/previous.deb" ] && [ -d "$out/debs" ] && [ "$(cat "$out/commit" 2>/dev/null)" = "$commit" ] && exit 0
rm -rf "$out"
mkdir -p "$out/src" "$out/debs"
git -C "$source_dir" archive "$commit" | tar -x -C "$out/src"
# Git stops above OUT: a scripts/package that lists the tree with git would
# otherwise find the clone that OUT may lie in, where OUT/src is no file of
# its own, and pack an empty tree.
built=$(GIT_CEILING_DIRECTORIES=$(cd "$out" && pwd) bash "$out/src/scripts/package" "$out/build")
[ -n "$built" ] || { echo "previous.sh: scripts/package of $commit named no package"; exit 1; }
mapfile -t debs <<<"$built"
cp "${debs[@]}" "$out/debs/"
cp "${debs[-1]}" "$out/previous.deb"
rm -rf "$out/build"
echo "$commit" >"$out/commit"
echo "previous.sh: $(dpkg-deb -f "$out/previous.deb" Package Version | paste -sd' ') built from $commit"
