#!/usr/bin/env bash
# The packages' own tests (debian/tests) as Debian's CI runs them: Debian's
# autopkgtest, in a booted Debian of GUEST_RELEASE (guest.sh), which is the
# testbed itself (the null server). It gets the source package (.dsc and
# .tar.xz) and the binary packages built from it, installs each test's
# Depends from them, and runs the tests that need no root as a user of
# their own. Every test must pass: a failed or skipped one fails this.
#
#   autopkgtest_test.sh PACKAGE_DIR
#
# PACKAGE_DIR: what scripts/package left for the release.
set -uo pipefail
dir=$1
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"
[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
die() { echo "FAIL: $*"; exit 1; }

dsc=("$dir"/*.dsc)
[ -f "${dsc[0]}" ] && [ "${#dsc[@]}" = 1 ] || die "no single source package in $dir: ${dsc[*]}"
# The packages themselves; the debug symbols are no test's concern.
debs=()
for deb in "$dir"/*.deb; do
  [[ "$deb" == *-dbgsym_* ]] || debs+=("$deb")
done
[ -f "${debs[0]:-}" ] || die "no binary packages in $dir"
sources=("${dsc[0]}" "$(dirname "${dsc[0]}")/$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* //p' "${dsc[0]}" | head -n 1)")

guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

guest_run mkdir -p /root/packages
inside=()
for file in "${sources[@]}" "${debs[@]}"; do
  inside+=("/root/packages/$(basename "$file")")
  guest_copy "$file" "${inside[-1]}" || die "copying $file in"
done
# The guest shares the machine's network: nginx's default site would take
# port 80, so it goes (the tests' own site listens on a socket file).
guest_run rm -f /etc/nginx/sites-enabled/default
guest_run useradd --create-home autopkgtest-user || die "useradd"

# The tests' Depends are all in the guest's root: without the archive's
# sources apt fetches none of them, nor the archive's lists (some 17 MB) when
# autopkgtest puts apt back as it was at the end.
guest_run sh -c 'mkdir /root/apt-sources && mv /etc/apt/sources.list.d/* /root/apt-sources/ &&
  ! test -s /etc/apt/sources.list' || die "moving the guest's apt sources aside"
# The guest is a booted Debian with systemd as its PID 1, which the tests that
# start units need (isolation-container: Debian 13's null server no longer
# claims it by itself), and it is thrown away after the run, so the tests that
# change it (breaks-testbed) run too.
start=$SECONDS
guest_run env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  autopkgtest --user=autopkgtest-user --ignore-restrictions=isolation-container,breaks-testbed \
  --summary=/root/summary --output-dir=/root/out \
  "${inside[@]:2}" "${inside[0]}" -- null \
  >"$work/autopkgtest.log" 2>&1
status=$?
seconds=$((SECONDS - start))
summary=$(guest_run cat /root/summary 2>/dev/null)
if [ "$status" != 0 ]; then
  echo "autopkgtest's log:"
  sed 's/^/  /' "$work/autopkgtest.log"
fi
echo "what the tests said:"
grep '^ok: ' "$work/autopkgtest.log" | sed 's/^/  /'
echo "autopkgtest's summary (exit status $status, $seconds s):"
echo "$summary" | sed 's/^/  /'
# 0 alone is every test run and passed: 2 is one skipped, 4 one failed, 8
# none run, 12 a package that would not install.
[ "$status" = 0 ] || die "autopkgtest exited with status $status"
echo "autopkgtest: every test passed (guest booted in $GUEST_BOOT_SECONDS s)"
