#!/usr/bin/env bash
# The upgrade from 1.4.0, the last release whose responders read the secret
# themselves, to this build, where the sealer alone reads it, in a booted
# Debian 12 (GUEST_RELEASE, guest.sh): 1.4.0's liborvotools1 and orvokit
# installed and set up as 1.4.0's guide said (the secret installed with
# orvokit-install-secret, group orvokit; the socket units and two
# responders enabled), nginx in front with the package's snippet; then this
# build's packages installed over them with one apt-get install while
# 2,000 varied orders arrive at 32 connections (GuestLoad), every page byte
# for byte. No order may fail; afterwards the responders and the sealer run
# the new programs, /etc/orvokit and ss.txt are group orvokit-sealer's (the
# responders' user can no longer read the secret, which is unchanged), the
# sealer's socket is enabled beside the responders, dpkg --verify finds
# nothing, and the health answer is 200.
#
#   sealer_upgrade_test.sh PREVIOUS_SOURCE PREVIOUS_DEBS DEB_DIR GUEST_LOAD
set -uo pipefail
previous_source=$1 previous_debs=$2 deb_dir=$3 load=$4
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$previous_debs" ] || { echo "no previous packages in $previous_debs (see guest.previous_split.deb12)"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
# 1.4.0's own guide: its production set-up block (doc/fastcgi.md).
setup=$(awk '$0 == "<!-- guest: production-setup -->" { inside = 1; next }
             inside && /^    / { print substr($0, 5); seen = 1; next }
             inside && seen && !/^$/ { exit }' "$previous_source/doc/fastcgi.md")
[ -n "$setup" ] || die "the previous guide has no block production-setup"
guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

guest_kit "$previous_debs" liborvotools1 orvokit >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of 1.4.0's liborvotools1 and orvokit"; }
echo "the previous guide's set-up ($(guest_run dpkg-query -W -f '${Version}' orvokit)):"
echo "$setup" | sed 's/^/  | /'
"$load" --secret >"$work/secret.txt"
guest_run mkdir -p /root/shop
guest_copy "$work/secret.txt" /root/shop/secret.txt
guest_run sh -ec "cd /root/shop && $setup" >/dev/null 2>&1 || die "the previous guide's production-setup"
stat_of() { guest_run stat -c '%a %U %G' /etc/orvokit /etc/orvokit/ss.txt | paste -sd' '; }
[ "$(stat_of)" = "750 root orvokit 640 root orvokit" ] || die "1.4.0 set up /etc/orvokit and ss.txt as [$(stat_of)]"
secret_before=$(guest_run sha256sum /etc/orvokit/ss.txt)

port=$(guest_free_port)
printf 'server {\n    listen 127.0.0.1:%s;\n    include /etc/nginx/snippets/orvokit.conf;\n}\n' "$port" >"$work/site"
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"

enabled() { guest_run sh -c 'cd /etc/systemd/system && ls -d *.wants/orvo-*' | LC_ALL=C sort | paste -sd' '; }
# The programs that the units' processes run: a program replaced on disk
# shows as "(deleted)".
programs() { # UNIT-PATTERN
  guest_run sh -c 'for pid in $(systemctl show -p MainPID --value $(systemctl list-units --plain --no-legend --state=active "$1" | cut -d" " -f1)); do
      readlink /proc/$pid/exe; done' sh "$1" | sort | uniq -c | sed 's/^ *//' | paste -sd,
}
units_before=$(enabled)
echo "1.4.0's responders ($(programs 'orvo-sealform@*.service')), units $units_before:"
under_load true
[ "$failed" = 0 ] || fail "$failed orders failed before the upgrade"

upgrade() {
  guest_kit "$deb_dir" liborvotools1 orvokit >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "apt-get install of liborvotools1 and orvokit over 1.4.0"; }
}
echo "upgrade to $(dpkg-deb -f "$deb_dir"/orvokit_*.deb Version), under load:"
# Two packages take longer than the orders' default 6 s, and over 10 s on a busy machine.
load_spread=45 under_load upgrade
echo "figure: upgrade from 1.4.0 to the sealer: $failed failed; apt-get took $took s"
[ "$failed" = 0 ] || fail "$failed orders failed during the upgrade from 1.4.0"
sed -n 's/^\(orvokit: .*\)/  postinst: \1/p' "$work/upgrade.log"

sealing=$(programs 'orvo-sealform@*.service') sealer=$(programs orvo-sealer.service)
[ "$sealing" = "2 /usr/lib/cgi-bin/SealForm" ] || fail "after the upgrade, the responders run [$sealing]"
[ "$sealer" = "1 /usr/libexec/orvokit/OrvoSealer" ] || fail "after the upgrade, the sealer runs [$sealer]"
[ "$(stat_of)" = "750 root orvokit-sealer 640 root orvokit-sealer" ] ||
  fail "after the upgrade, /etc/orvokit and ss.txt are [$(stat_of)]"
[ "$(guest_run sha256sum /etc/orvokit/ss.txt)" = "$secret_before" ] || fail "the upgrade changed the secret"
reason=$(guest_run setpriv --reuid=orvokit --regid=orvokit --clear-groups cat /etc/orvokit/ss.txt 2>&1)
[[ "$reason" == *"Permission denied"* ]] || fail "after the upgrade, orvokit reading /etc/orvokit/ss.txt: [$reason]"
units_after=$(tr ' ' '\n' <<<"$units_before sockets.target.wants/orvo-sealer.socket" | LC_ALL=C sort | paste -sd' ')
[ "$(enabled)" = "$units_after" ] || fail "after the upgrade, the enabled units are [$(enabled)], not [$units_after]"
verify=$(guest_run dpkg --verify liborvotools1 orvokit 2>&1)
[ -z "$verify" ] || fail "after the upgrade, dpkg --verify says: $verify"
health=$(curl -sS --max-time 10 -w ' %{http_code}' "http://127.0.0.1:$port/orvokit/sealform/health")
[[ "$health" == "ok "*" 200" ]] || fail "after the upgrade, the health answer is [$health]"
echo "after: responders $sealing, sealer $sealer; /etc/orvokit and ss.txt $(stat_of), the secret unchanged;" \
  "units $(enabled); health [${health//$'\n'/ }]"
echo "the new responders and sealer:"
under_load true
[ "$failed" = 0 ] || fail "$failed orders failed after the upgrade"

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal:"
  guest_run journalctl --no-pager -n 60 -u 'orvo-*'
  exit 1
}
echo "upgrade from 1.4.0 to the sealer: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
