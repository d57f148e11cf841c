#!/usr/bin/env bash
# The packages are reproducible: the same tree built again with
# scripts/package, minutes after package.sh's build, in a deeper build folder
# of another name, with another umask and locale, gives the same source
# package and the same .deb files (-dbgsym too), byte for byte. Where a file
# differs, diffoscope shows how.
#   reproducible_test.sh SOURCE_DIR RELEASE FIRST_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd) release=$2 first=$(cd "$3" && pwd)
[ "$(id -u)" = 0 ] || { echo "reproducible_test.sh: building in a root of $release needs root"; exit 77; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
start=$SECONDS
# package.sh builds in /build with umask 0022 and LANG=C.UTF-8.
(umask 0002 && LANG=C "$source_dir/scripts/package" --release "$release" \
  --build-folder /build/again/in/a/deeper/folder "$tmp/second") >"$tmp/package.log" 2>&1 || {
  cat "$tmp/package.log"
  fail "scripts/package --release $release (the second build)"
}
echo "reproducible_test.sh: built again in $((SECONDS - start)) s"

# The .buildinfo and .changes record the build itself (its date, its
# environment): they are not compared.
built() { (cd "$1" && ls -- *.deb *.dsc *.tar.*); }
diff -u <(built "$first") <(built "$tmp/second") || fail "the second build made other files"
differ=()
for file in $(built "$first"); do
  cmp -s "$first/$file" "$tmp/second/$file" && continue
  differ+=("$file")
  echo "== $file differs:"
  diffoscope --no-progress --text - "$first/$file" "$tmp/second/$file" || true
done
[ "${#differ[@]}" = 0 ] || fail "the second build differs in ${differ[*]}"
echo "reproducible_test.sh: $(built "$first" | wc -l) files identical"
