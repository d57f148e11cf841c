#!/usr/bin/env bash
# cmake --install into a temporary prefix: the layout, the installed programs
# run with no library path (also after the prefix is moved), and C programs
# built against the installed library through pkg-config and find_package.
#   prefix_test.sh BUILD_DIR LIBDIR C_COMPILER WITH_SANDBOX(0|1) VERSION
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/checks.sh"
build="$1" libdir="$2" cc="$3" with_sandbox="$4" version="$5"

tmp=$(mktemp -d)
chmod 755 "$tmp" # as /usr is: the secret's group may pass through
trap 'rm -rf "$tmp"' EXIT
kit="$tmp/kit"
cmake --install "$build" --prefix "$kit" >"$tmp/install.log" || {
  cat "$tmp/install.log"
  fail "cmake --install"
}

for file in bin/SealProbe lib/cgi-bin/SealForm sbin/orvokit-install-secret libexec/orvokit/OrvoSealer; do
  [ -x "$kit/$file" ] || fail "no program $file"
done
if [ "$with_sandbox" = 1 ]; then
  [ -x "$kit/libexec/orvokit/OrvoSandbox" ] || fail "no program libexec/orvokit/OrvoSandbox"
  [ ! -e "$kit/lib/cgi-bin/OrvoSandbox" ] || fail "OrvoSandbox is in the web server's CGI folder"
fi
for file in include/OrvoTools.h "$libdir/libOrvoTools.so" "$libdir/pkgconfig/OrvoTools.pc" \
  "$libdir/cmake/OrvoTools/OrvoToolsConfig.cmake"; do
  [ -f "$kit/$file" ] || fail "no $file"
done
expect_equal "libOrvoTools.so.1 links to" "libOrvoTools.so.$version" "$(readlink "$kit/$libdir/libOrvoTools.so.1")"
check_library "$kit" "$libdir"
check_programs "$kit" bin lib/cgi-bin sbin
check_sealer "$kit" libexec/orvokit
[ "$with_sandbox" = 1 ] && check_sandbox "$kit" libexec/orvokit

pages=(SealProbe.1 GenerateHash.3 DestroyHash.3 SealForm.8 OrvoSealer.8 orvokit-install-secret.8)
[ "$with_sandbox" = 1 ] && pages+=(OrvoSandbox.8)
check_man_pages "$kit" share/man "${pages[@]}"

# The systemd units, as systemd reads them, naming the installed programs.
# systemd-analyze verify reports unknown keys and bad values yet exits 0, so
# anything it says is a failure. Without it, each line must at least parse.
units=(orvo-sealform.socket orvo-sealform@1.service orvo-sealer.socket orvo-sealer.service)
[ "$with_sandbox" = 1 ] && units+=(orvo-sandbox.socket orvo-sandbox@1.service)
unitdir="$kit/lib/systemd/system"
if command -v systemd-analyze >/dev/null; then
  report=$(cd "$unitdir" && MANPATH="$kit/share/man" systemd-analyze verify "${units[@]}" 2>&1) ||
    fail "systemd-analyze verify failed: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
else
  for unit in "${units[@]}"; do
    file="$unitdir/${unit/@1/@}"
    [ -f "$file" ] || fail "no unit $file"
    bad=$(grep -nvE '^(#.*|\[(Unit|Socket|Service|Install)\]|[A-Za-z]+=.+|)$' "$file") &&
      fail "$file: lines that are no unit file syntax: $bad"
  done
fi
grep -qx "ExecStart=$kit/lib/cgi-bin/SealForm" "$unitdir/orvo-sealform@.service" ||
  fail "orvo-sealform@.service does not start the installed SealForm"
grep -qx "ExecStart=$kit/libexec/orvokit/OrvoSealer" "$unitdir/orvo-sealer.service" ||
  fail "orvo-sealer.service does not start the installed OrvoSealer"

# Nothing in the tree but the systemd units names the folder it was installed to.
mv "$kit" "$tmp/moved"
kit="$tmp/moved"
check_programs "$kit" bin lib/cgi-bin sbin
check_sealer "$kit" libexec/orvokit

# A C program built through pkg-config, run with no library path: the
# library folder that pkg-config names goes into its own RUNPATH.
export PKG_CONFIG_LIBDIR="$kit/$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs OrvoTools) || fail "pkg-config does not know OrvoTools"
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$here/hash_vectors.c" $flags \
  -Wl,-rpath,"$(pkg-config --variable=libdir OrvoTools)" -o "$tmp/hash_vectors"
diff -u "$here/expected_vectors.txt" <(env -i "$tmp/hash_vectors") ||
  fail "the pkg-config build printed other hashes"

# The same program in a CMake project of its own, through find_package.
cmake -S "$here/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$kit" >"$tmp/consumer.log" 2>&1 || {
  cat "$tmp/consumer.log"
  fail "find_package(OrvoTools) failed"
}
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || {
  cat "$tmp/consumer.log"
  fail "building against OrvoTools::OrvoTools failed"
}
diff -u "$here/expected_vectors.txt" <(env -i "$tmp/consumer/hash_vectors") ||
  fail "the find_package build printed other hashes"

echo "installed kit in a temporary prefix: all checks passed"
