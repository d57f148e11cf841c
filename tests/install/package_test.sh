#!/usr/bin/env bash
# Builds the Debian package as scripts/package does, in a build folder of its
# own, and checks it without installing it: its control fields and files, its
# exact list of files, the programs run from the unpacked tree, and lintian;
# with OUT_DIR, the package is left there once every check has passed.
#   package_test.sh SOURCE_DIR WITH_SANDBOX(0|1) [OUT_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/checks.sh"
source_dir="$1" with_sandbox="$2" out="${3:-}"

tmp=$(mktemp -d)
chmod 755 "$tmp" # as /usr is: the secret's group may pass through
trap 'rm -rf "$tmp"' EXIT
deb=$("$source_dir/scripts/package" "$tmp/build" 2>"$tmp/package.log") || {
  cat "$tmp/package.log"
  fail "scripts/package"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="usr/lib/$multiarch"

expect_equal "Package" orvokit "$(dpkg-deb -f "$deb" Package)"
expect_equal "Architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
# Nettle and the C++ runtime are linked in, so the C library is all it links,
# and SQLite for OrvoSandbox's ledger; FastCGI is their own, so no libfcgi;
# and systemd-sysusers, which makes the responders' users.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ ^systemd\ \|\ systemd-standalone-sysusers,\ libc6\ \(\>=\ [0-9.]+\),\ libsqlite3-0\ \(\>=\ [0-9.]+\)$ ]] ||
  fail "Depends is [$depends], not systemd-sysusers, the C library and SQLite alone"
# A web server for SealForm, and sqlite3, which OrvoSandbox(8) reads the ledger with.
expect_equal "Suggests" "nginx | apache2 | lighttpd | httpd-cgi, sqlite3" "$(dpkg-deb -f "$deb" Suggests)"

dpkg-deb -e "$deb" "$tmp/control"
expect_equal "shlibs" "libOrvoTools 1 orvokit (>= $(dpkg-deb -f "$deb" Version))" "$(cat "$tmp/control/shlibs")"
expect_equal "triggers" "activate-noawait ldconfig" "$(cat "$tmp/control/triggers")"
# The trigger rebuilds the loader's cache; the maintainer scripts are ours
# (cmake/debian/), not CPack's ldconfig calls, and what they do is tested in a
# booted Debian 12 (tests/guest/package_test.sh).
expect_equal "control files" "conffiles control md5sums postinst postrm prerm shlibs triggers" "$(ls "$tmp/control" | xargs)"
for script in postinst prerm postrm; do
  cmp -s "$tmp/control/$script" "$source_dir/cmake/debian/$script" || fail "$script is not cmake/debian/$script"
done

# Exactly these files and links, nothing left out and nothing stray.
expected=(
  ./usr/bin/SealProbe
  ./usr/include/OrvoTools.h
  ./usr/lib/cgi-bin/SealForm
  ./usr/lib/systemd/system/orvo-sealform.socket
  ./usr/lib/systemd/system/orvo-sealform@.service
  ./usr/lib/sysusers.d/orvokit.conf
  ./usr/sbin/orvokit-install-secret
  "./$libdir/cmake/OrvoTools/OrvoToolsConfig.cmake"
  "./$libdir/cmake/OrvoTools/OrvoToolsConfigVersion.cmake"
  "./$libdir/cmake/OrvoTools/OrvoToolsTargets-release.cmake"
  "./$libdir/cmake/OrvoTools/OrvoToolsTargets.cmake"
  "./$libdir/libOrvoTools.so"
  "./$libdir/libOrvoTools.so.1"
  "./$libdir/libOrvoTools.so.1.3.0"
  "./$libdir/pkgconfig/OrvoTools.pc"
  ./usr/share/doc/orvokit/NEWS.Debian.gz
  ./usr/share/doc/orvokit/changelog.gz
  ./usr/share/doc/orvokit/copyright
  ./usr/share/doc/orvokit/cgi.md
  ./usr/share/doc/orvokit/confinement.md
  ./usr/share/doc/orvokit/fastcgi.md
  ./usr/share/doc/orvokit/hosts.md
  ./usr/share/doc/orvokit/install.md
  ./usr/share/doc/orvokit/limits.md
  ./usr/share/doc/orvokit/monitoring.md
  ./usr/share/doc/orvokit/operations.md
  ./usr/share/doc/orvokit/sandbox.md
  ./usr/share/doc/orvokit/tests.md
  ./usr/share/doc/orvokit/examples/prometheus-orvokit-rules.yml
  ./usr/share/doc/orvokit/examples/prometheus-orvokit.yml
  ./usr/share/lintian/overrides/orvokit
  ./usr/share/man/man1/SealProbe.1.gz
  ./usr/share/man/man3/DestroyHash.3.gz
  ./usr/share/man/man3/GenerateHash.3.gz
  ./usr/share/man/man8/SealForm.8.gz
  ./usr/share/man/man8/orvokit-install-secret.8.gz
  ./etc/apache2/conf-available/orvokit.conf
  ./etc/apache2/conf-available/orvokit-fastcgi.conf
  ./etc/lighttpd/conf-available/50-orvokit.conf
  ./etc/lighttpd/conf-available/50-orvokit-fastcgi.conf
  ./etc/nginx/snippets/orvokit-hosts.conf
  ./etc/nginx/snippets/orvokit.conf
)
if [ "$with_sandbox" = 1 ]; then
  # Not in the folder that a web server runs programs from: see doc/sandbox.md.
  expected+=(./usr/libexec/orvokit/OrvoSandbox ./usr/share/man/man8/OrvoSandbox.8.gz
    ./usr/lib/systemd/system/orvo-sandbox.socket ./usr/lib/systemd/system/orvo-sandbox@.service
    ./etc/apache2/conf-available/orvokit-trial.conf ./etc/nginx/snippets/orvokit-trial.conf
    ./etc/lighttpd/conf-available/50-orvokit-trial.conf)
fi
diff -u <(printf '%s\n' "${expected[@]}" | sort) \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) ||
  fail "the package's files differ from the expected list"
# The web servers' files are configuration files: kept on remove, so that a
# server that includes or enables them still starts.
expect_equal "conffiles" "$(printf '%s\n' "${expected[@]}" | sed -n 's|^\./etc/|/etc/|p' | sort)" \
  "$(sort "$tmp/control/conffiles")"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
check_library "$root" "$libdir"
check_programs "$root" usr/bin usr/lib/cgi-bin usr/sbin
[ "$with_sandbox" = 1 ] && check_sandbox "$root" usr/libexec/orvokit
grep -qx "ExecStart=/usr/lib/cgi-bin/SealForm" "$root/usr/lib/systemd/system/orvo-sealform@.service" ||
  fail "orvo-sealform@.service does not start /usr/lib/cgi-bin/SealForm"
[ "$with_sandbox" = 1 ] && { grep -qx "ExecStart=/usr/libexec/orvokit/OrvoSandbox" \
  "$root/usr/lib/systemd/system/orvo-sandbox@.service" ||
  fail "orvo-sandbox@.service does not start /usr/libexec/orvokit/OrvoSandbox"; }
pages=(SealProbe.1 GenerateHash.3 DestroyHash.3 SealForm.8 orvokit-install-secret.8)
[ "$with_sandbox" = 1 ] && pages+=(OrvoSandbox.8)
check_man_pages "$root" usr/share/man "${pages[@]}"

# No error and no warning that the package does not explain in its overrides.
if ! report=$(lintian --fail-on error,warning "$deb" 2>&1); then
  fail "lintian reports errors or warnings: $report"
fi
# Built with Debian's hardening flags: lintian's informational tags name any
# binary without fortified calls, full RELRO and bindnow, or PIE.
hardening=$(lintian -I "$deb" 2>&1 | grep -E 'hardening-' || true)
[ -z "$hardening" ] || fail "lintian finds binaries built without hardening: $hardening"
# lintian does not look for the stack protector: the programs that face the
# web and the library must call its check.
for file in "usr/lib/cgi-bin/SealForm" "$libdir/libOrvoTools.so.1" \
  $([ "$with_sandbox" = 1 ] && echo usr/libexec/orvokit/OrvoSandbox); do
  readelf --dyn-syms --wide "$root/$file" | grep -q ' __stack_chk_fail' ||
    fail "$file is built without the stack protector"
done

echo "$(basename "$deb"): all checks passed"
[ -z "$out" ] || cp "$deb" "$out/"
