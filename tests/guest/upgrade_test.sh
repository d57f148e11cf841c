#!/usr/bin/env bash
# The upgrade from the previous release, in a booted Debian (GUEST_RELEASE,
# guest.sh): that release's package installed and set up as its own README
# said (the responders as www-data, /etc/orvokit and ss.txt of group
# www-data), nginx in front; then this build's liborvotools1 and orvokit
# installed over it (that host ran no sandbox) while
# 2,000 varied orders arrive at 32 connections (GuestLoad), every page byte
# for byte. No order may fail; afterwards the folder and the secret are
# group orvokit-sealer's, the responders run as orvokit and the sealer as
# orvokit-sealer, and they seal with the same secret.
#
#   upgrade_test.sh PREVIOUS_SOURCE PREVIOUS_DEB DEB_DIR GUEST_LOAD    (DEB_DIR: the folder of the kit's packages)
set -uo pipefail
previous_source=$1 previous_deb=$2 deb_dir=$3 load=$4
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -f "$previous_deb" ] || { echo "no previous package $previous_deb (see guest.previous)"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
# The previous README's commands for its socket units: the block after the
# line that says the responders run as www-data in /etc/orvokit.
setup=$(awk '/run as `www-data` in `\/etc\/orvokit`:$/ { inside = 1; next }
             inside && /^    / { print substr($0, 5); seen = 1; next }
             inside && seen && !/^$/ { exit }' "$previous_source/README.md")
[ -n "$setup" ] || die "the previous README has no set-up block for its units"
guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

guest_copy "$previous_deb" /tmp/previous.deb
guest_run apt-get install -y -q /tmp/previous.deb >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of the previous package"; }
echo "previous README's set-up ($(guest_run dpkg-query -W -f '${Version}' orvokit)):"
echo "$setup" | sed 's/^/  | /'
"$load" --secret >"$work/ss.txt"
guest_run mkdir -p /root/shop
guest_copy "$work/ss.txt" /root/shop/ss.txt
guest_run sh -exc "cd /root/shop && $setup" >/dev/null 2>&1 || die "the previous README's set-up"
stat_of() { guest_run stat -c '%a %U %G' "$@" | paste -sd' '; }
echo "before: /etc/orvokit and ss.txt: $(stat_of /etc/orvokit /etc/orvokit/ss.txt)"
secret_before=$(guest_run sha256sum /etc/orvokit/ss.txt)

port=$(guest_free_port)
cat >"$work/site" <<CONF
server {
    listen 127.0.0.1:$port;
    location = /cgi-bin/SealForm {
        include /etc/nginx/fastcgi_params;
        fastcgi_pass unix:/run/orvokit/sealform.sock;
    }
}
CONF
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"

users() { guest_run ps -o user:32= -C "${1:-SealForm}" | sort -u | paste -sd' '; }

echo "the previous release's responders, as $(users):"
under_load true
[ "$failed" = 0 ] || fail "$failed orders failed before the upgrade"

upgrade() {
  guest_kit "$deb_dir" liborvotools1 orvokit >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "apt-get install of liborvotools1 and orvokit over the previous release"; }
}
echo "upgrade to $(dpkg-deb -f "$deb_dir"/orvokit_*.deb Version), under load:"
start=$EPOCHREALTIME
# Two packages take longer than the orders' default 6 s, and over 10 s on a busy machine.
load_spread=45 under_load upgrade
echo "figure: upgrade from the previous release: $failed failed; the test took" \
  "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
[ "$failed" = 0 ] || fail "$failed orders failed during the upgrade from the previous release"
sed -n 's/^\(orvokit: .*\)/  postinst: \1/p' "$work/upgrade.log"

after=$(stat_of /etc/orvokit /etc/orvokit/ss.txt)
[ "$after" = "750 root orvokit-sealer 640 root orvokit-sealer" ] || fail "after the upgrade /etc/orvokit and ss.txt are [$after]"
[ "$(guest_run sha256sum /etc/orvokit/ss.txt)" = "$secret_before" ] || fail "the upgrade changed the secret"
[ "$(users)" = orvokit ] || fail "after the upgrade the responders run as [$(users)], not orvokit"
[ "$(users OrvoSealer)" = orvokit-sealer ] || fail "after the upgrade the sealer runs as [$(users OrvoSealer)], not orvokit-sealer"
echo "after: /etc/orvokit and ss.txt: $after; responders as $(users), the sealer as $(users OrvoSealer); the secret unchanged"
echo "the new responders, with the same secret:"
under_load true
[ "$failed" = 0 ] || fail "$failed orders failed after the upgrade"

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal:"
  guest_run journalctl --no-pager -n 40 -u 'orvo-*'
  exit 1
}
echo "upgrade from the previous release: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
