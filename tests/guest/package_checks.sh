#!/usr/bin/env bash
# Checks the packages that scripts/package built, without installing them, in
# a root of the release they were built for (package.sh runs it there): each
# package's files and control fields, liborvotools1's symbols, the maintainer
# scripts, the programs run from the unpacked packages, and lintian.
#   package_checks.sh SOURCE_DIR DEB_DIR
set -euo pipefail
source_dir="$1" debs="$2"
. "$source_dir/tests/install/checks.sh"
. "$source_dir/tests/install/lint.sh"

tmp=$(mktemp -d)
chmod 755 "$tmp" # as /usr is: the secret's group may pass through
trap 'rm -rf "$tmp"' EXIT
arch=$(dpkg --print-architecture)
libdir="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)"
release=$(. /etc/os-release && echo "$VERSION_ID")
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
binary_version="$version+deb$release"
# Debian 12's systemd reads units from /lib, Debian 13's from /usr/lib.
unitdir=$([ "$release" = 12 ] && echo lib/systemd/system || echo usr/lib/systemd/system)
packages=(liborvotools1 liborvotools-dev orvokit orvokit-sandbox)

deb_of() { echo "$debs/${1}_${binary_version}_$arch.deb"; }
for package in "${packages[@]}" liborvotools1-dbgsym orvokit-dbgsym orvokit-sandbox-dbgsym; do
  [ -f "$(deb_of "$package")" ] || fail "no $(basename "$(deb_of "$package")") in $debs"
done
# Nothing built that the list above leaves unchecked.
expect_equal "the .deb files built" \
  "$(printf '%s\n' "${packages[@]}" liborvotools1-dbgsym orvokit-dbgsym orvokit-sandbox-dbgsym | sort | xargs)" \
  "$(cd "$debs" && ls -- *.deb | sed 's/_.*//' | sort | xargs)"

field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }

# The control fields, a package per row: what a missing or stray value breaks.
# The library's users depend on it through its symbols file (the version that
# brought the calls they use: SealProbe links the two calls of 1.0.0, and the
# programs that open the library by name look for its stand-in's marker when
# they run; OrvoSandbox, which opens it by name alone, has it through
# orvokit), the responders' users come from
# systemd-sysusers or its stand-alone forms, and the packages that took files
# from orvokit before 1.4.0 replace them.
libc='libc6 \(>= [0-9.]+\)'
sysusers='systemd \| systemd-standalone-sysusers \| systemd-sysusers'
took_over='orvokit (<< 1.4.0~)'
exact=$(sed 's/[.+]/\\&/g' <<<"$binary_version")
#      package           Section   Multi-Arch  Depends (a pattern)
rows=(
  "liborvotools1    |libs      |same |^$libc\$"
  "liborvotools-dev |libdevel  |same |^liborvotools1 \(= $exact\)\$"
  "orvokit          |web       |no   |^$libc, liborvotools1 \(>= 1\.0\.0\), $sysusers\$"
  "orvokit-sandbox  |web       |no   |^orvokit \(= $exact\), $libc, libsqlite3-0 \(>= [0-9.]+\), $sysusers\$"
)
for row in "${rows[@]}"; do
  IFS='|' read -r package section multiarch_field depends <<<"$row"
  package=${package// /} section=${section// /} multiarch_field=${multiarch_field// /}
  depends=${depends%"${depends##*[! ]}"}
  expect_equal "$package: Package" "$package" "$(field "$package" Package)"
  expect_equal "$package: Version" "$binary_version" "$(field "$package" Version)"
  expect_equal "$package: Architecture" "$arch" "$(field "$package" Architecture)"
  expect_equal "$package: Section" "$section" "$(field "$package" Section)"
  expect_equal "$package: Multi-Arch" "$multiarch_field" "$(field "$package" Multi-Arch)"
  [[ "$(field "$package" Depends)" =~ $depends ]] ||
    fail "$package: Depends is [$(field "$package" Depends)], not /$depends/"
  expect_equal "$package: Pre-Depends" "" "$(field "$package" Pre-Depends)"
  if [ "$package" = orvokit ]; then
    expect_equal "$package: Breaks" "" "$(field "$package" Breaks)"
    expect_equal "$package: Replaces" "" "$(field "$package" Replaces)"
  else
    expect_equal "$package: Breaks" "$took_over" "$(field "$package" Breaks)"
    expect_equal "$package: Replaces" "$took_over" "$(field "$package" Replaces)"
  fi
done
# A web server for SealForm; sqlite3, which OrvoSandbox(8) reads the ledger with.
expect_equal "orvokit: Suggests" "nginx | apache2 | lighttpd | httpd-cgi" "$(field orvokit Suggests)"
expect_equal "orvokit-sandbox: Suggests" "sqlite3" "$(field orvokit-sandbox Suggests)"
for package in liborvotools1 liborvotools-dev; do
  expect_equal "$package: Suggests" "" "$(field "$package" Suggests)"
done

# Exactly these files and links in each package, nothing left out and nothing
# stray. The guide's pages stay as they are, since they link to each other
# and the manual pages name them.
doc=usr/share/doc
declare -A files
files[liborvotools1]="$libdir/orvokit/libOrvoTools.so.1 $libdir/orvokit/libOrvoTools.so.$version
  $doc/liborvotools1/NEWS.Debian.gz $doc/liborvotools1/changelog.gz $doc/liborvotools1/copyright"
files[liborvotools-dev]="usr/include/OrvoTools.h $libdir/libOrvoTools.so $libdir/pkgconfig/OrvoTools.pc
  $libdir/cmake/OrvoTools/OrvoToolsConfig.cmake $libdir/cmake/OrvoTools/OrvoToolsConfigVersion.cmake
  $libdir/cmake/OrvoTools/OrvoToolsTargets-none.cmake $libdir/cmake/OrvoTools/OrvoToolsTargets.cmake
  usr/share/man/man3/GenerateHash.3.gz usr/share/man/man3/DestroyHash.3.gz
  $doc/liborvotools-dev/NEWS.Debian.gz $doc/liborvotools-dev/changelog.gz $doc/liborvotools-dev/copyright"
files[orvokit]="usr/bin/SealProbe usr/lib/cgi-bin/SealForm usr/sbin/orvokit-install-secret
  usr/libexec/orvokit/OrvoSealer $unitdir/orvo-sealer.socket $unitdir/orvo-sealer.service
  $unitdir/orvo-sealform.socket $unitdir/orvo-sealform@.service usr/lib/sysusers.d/orvokit.conf
  etc/apache2/conf-available/orvokit.conf etc/apache2/conf-available/orvokit-fastcgi.conf
  etc/lighttpd/conf-available/50-orvokit.conf etc/lighttpd/conf-available/50-orvokit-fastcgi.conf
  etc/nginx/snippets/orvokit.conf etc/nginx/snippets/orvokit-hosts.conf
  usr/share/man/man1/SealProbe.1.gz usr/share/man/man8/SealForm.8.gz usr/share/man/man8/OrvoSealer.8.gz
  usr/share/man/man8/orvokit-install-secret.8.gz usr/share/lintian/overrides/orvokit
  $doc/orvokit/NEWS.Debian.gz $doc/orvokit/changelog.gz $doc/orvokit/copyright
  $doc/orvokit/cgi.md $doc/orvokit/confinement.md $doc/orvokit/design.md $doc/orvokit/fastcgi.md $doc/orvokit/hosts.md
  $doc/orvokit/install.md $doc/orvokit/limits.md $doc/orvokit/monitoring.md
  $doc/orvokit/operations.md $doc/orvokit/provider.md $doc/orvokit/repository.md
  $doc/orvokit/sandbox.md $doc/orvokit/tests.md
  $doc/orvokit/examples/prometheus-orvokit-rules.yml $doc/orvokit/examples/prometheus-orvokit.yml"
# Not in the folder that a web server runs programs from: see doc/sandbox.md.
files[orvokit-sandbox]="usr/libexec/orvokit/OrvoSandbox
  $unitdir/orvo-sandbox.socket $unitdir/orvo-sandbox@.service usr/lib/sysusers.d/orvokit-sandbox.conf
  etc/apache2/conf-available/orvokit-trial.conf etc/lighttpd/conf-available/50-orvokit-trial.conf
  etc/nginx/snippets/orvokit-trial.conf usr/share/man/man8/OrvoSandbox.8.gz
  usr/share/lintian/overrides/orvokit-sandbox
  $doc/orvokit-sandbox/NEWS.Debian.gz $doc/orvokit-sandbox/changelog.gz $doc/orvokit-sandbox/copyright"
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||' | sort; }
for package in "${packages[@]}"; do
  diff -u <(printf '%s\n' ${files[$package]} | sort) <(contents "$(deb_of "$package")") ||
    fail "$package: its files differ from the expected list"
done
expect_equal "libOrvoTools.so.1 links to" "libOrvoTools.so.$version" \
  "$(dpkg-deb -c "$(deb_of liborvotools1)" | sed -n 's|.*/orvokit/libOrvoTools\.so\.1 -> ||p')"

# The control files. The web servers' files are configuration files: kept on
# remove, so that a server that includes or enables them still starts; no
# other file is one.
declare -A control=(
  [liborvotools1]="control md5sums postinst prerm shlibs symbols"
  [liborvotools-dev]="control md5sums"
  [orvokit]="conffiles control md5sums postinst postrm prerm"
  [orvokit-sandbox]="conffiles control md5sums postinst postrm prerm"
)
for package in "${packages[@]}"; do
  dpkg-deb -e "$(deb_of "$package")" "$tmp/control-$package"
  expect_equal "$package: control files" "${control[$package]}" "$(ls "$tmp/control-$package" | xargs)"
  [ -f "$tmp/control-$package/conffiles" ] || continue
  expect_equal "$package: conffiles" "$(printf '%s\n' ${files[$package]} | sed -n 's|^etc/|/etc/|p' | sort)" \
    "$(sort "$tmp/control-$package/conffiles")"
done
# Programs built against the library depend on it from the version that
# brought the calls they use (the symbols file) or, by the older shlibs
# mechanism, from this version on. The library registers itself as the
# alternative for the name the programs load (debhelper's scripts), which
# the loader finds in its own folder with no cache, so no ldconfig trigger.
lib="$tmp/control-liborvotools1"
expect_equal "liborvotools1's symbols" "$(cat "$source_dir/debian/liborvotools1.symbols")" "$(cat "$lib/symbols")"
expect_equal "liborvotools1's shlibs" "libOrvoTools 1 liborvotools1 (>= $version)" "$(cat "$lib/shlibs")"
generated() { # script: the helpers that added a part, in order
  sed -n 's/^# Automatically added by \([a-z_]*\)\/.*/\1/p' "$1" | uniq | xargs
}
for script in postinst prerm; do
  expect_equal "liborvotools1's $script: debhelper's parts" "dh_installalternatives" "$(generated "$lib/$script")"
done
grep -qx "        update-alternatives --install /$libdir/libOrvoTools.so.1 libOrvoTools.so.1-${libdir##*/} /$libdir/orvokit/libOrvoTools.so.1 10" \
  "$lib/postinst" || fail "liborvotools1's postinst does not register the stand-in: $(cat "$lib/postinst")"

# Each maintainer script is ours (debian/PACKAGE.SCRIPT) with debhelper's
# generated parts where #DEBHELPER# stands: the users from sysusers, and the
# units' registration without enabling or starting them.
for package in orvokit orvokit-sandbox; do
  for script in postinst postrm prerm; do
    file="$tmp/control-$package/$script" ours="$source_dir/debian/$package.$script"
    [ -f "$ours" ] || ours=/dev/null
    # Blank lines aside: debhelper adds one after its parts.
    diff -u <(grep -vxE '#DEBHELPER#|#!/bin/sh|set -e|' "$ours") \
      <(sed '/^# Automatically added by/,/^# End automatically added section/d' "$file" |
        grep -vxE '#!/bin/sh|set -e|') ||
      fail "$package's $script is not debian/$package.$script with debhelper's parts"
  done
  expect_equal "$package's postinst: debhelper's parts" "dh_installsysusers dh_installsystemd" \
    "$(generated "$tmp/control-$package/postinst")"
  expect_equal "$package's postrm: debhelper's parts" "dh_installsystemd" "$(generated "$tmp/control-$package/postrm")"
  expect_equal "$package's prerm: debhelper's parts" "dh_installsystemd" "$(generated "$tmp/control-$package/prerm")"
  # The sockets, and the sealer's service, which has one instance: the
  # responders' template starts behind its socket.
  units="'orvo-sandbox.socket'"
  [ "$package" = orvokit ] && units="'orvo-sealer.service' 'orvo-sealer.socket' 'orvo-sealform.socket'"
  for script in postinst postrm prerm; do
    expect_equal "$package's $script: the units that debhelper's parts name" "$units" \
      "$(sed -n '/^# Automatically added by dh_installsystemd/,/^# End automatically/p' \
        "$tmp/control-$package/$script" | grep -o "'orvo-[^']*'" | sort -u | paste -sd' ')"
  done
done

# The packages unpacked into one tree, as they install: the programs run from
# it, with its library folder as their library path.
root="$tmp/root"
for package in "${packages[@]}"; do dpkg-deb -x "$(deb_of "$package")" "$root"; done
TREE_LIBRARY_PATH="$root/$libdir/orvokit"
check_library "$root" "$libdir/orvokit"
check_programs "$root" usr/bin usr/lib/cgi-bin usr/sbin
check_sandbox "$root" usr/libexec/orvokit
check_sealer "$root" usr/libexec/orvokit
check_runpath "$root" usr/sbin/orvokit-install-secret
grep -qx "ExecStart=/usr/lib/cgi-bin/SealForm" "$root/$unitdir/orvo-sealform@.service" ||
  fail "orvo-sealform@.service does not start /usr/lib/cgi-bin/SealForm"
grep -qx "ExecStart=/usr/libexec/orvokit/OrvoSandbox" "$root/$unitdir/orvo-sandbox@.service" ||
  fail "orvo-sandbox@.service does not start /usr/libexec/orvokit/OrvoSandbox"
grep -qx "ExecStart=/usr/libexec/orvokit/OrvoSealer" "$root/$unitdir/orvo-sealer.service" ||
  fail "orvo-sealer.service does not start /usr/libexec/orvokit/OrvoSealer"
check_man_pages "$root" usr/share/man SealProbe.1 GenerateHash.3 DestroyHash.3 SealForm.8 \
  orvokit-install-secret.8 OrvoSandbox.8 OrvoSealer.8

# Each -dbgsym package holds the debugging data of exactly its package's
# programs and library, by their build IDs.
build_ids() { # tree file...
  local tree="$1" file
  shift
  for file in "$@"; do
    readelf -n "$tree/$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p'
  done | sort | xargs
}
dbgsym_ids() { contents "$(deb_of "$1-dbgsym")" | sed -n 's|^usr/lib/debug/\.build-id/\(..\)/\(.*\)\.debug$|\1\2|p' | xargs; }
expect_equal "liborvotools1-dbgsym's build IDs" "$(build_ids "$root" "$libdir/orvokit/libOrvoTools.so.$version")" \
  "$(dbgsym_ids liborvotools1)"
expect_equal "orvokit-dbgsym's build IDs" \
  "$(build_ids "$root" usr/bin/SealProbe usr/lib/cgi-bin/SealForm usr/sbin/orvokit-install-secret \
    usr/libexec/orvokit/OrvoSealer)" \
  "$(dbgsym_ids orvokit)"
expect_equal "orvokit-sandbox-dbgsym's build IDs" "$(build_ids "$root" usr/libexec/orvokit/OrvoSandbox)" \
  "$(dbgsym_ids orvokit-sandbox)"

lint_packages "$debs"/*.changes "$root" usr/lib/cgi-bin/SealForm usr/libexec/orvokit/OrvoSandbox \
  usr/libexec/orvokit/OrvoSealer \
  "$libdir/orvokit/libOrvoTools.so.$version"

echo "the packages for Debian $release: all checks passed"
