#!/usr/bin/env bash
# A container whose seccomp profile predates Landlock answers its calls with
# EPERM: a guest booted with nspawn's own list (guest_boot --no-landlock).
# There the responders must count Landlock as missing, confine themselves
# with seccomp alone, say so once in their log, and serve, with the hash
# that the sealer makes.
#
#   no_landlock_test.sh DEB_DIR    (the folder of the kit's packages)
set -uo pipefail
deb_dir=$1
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"
[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
guest_boot --no-landlock || { echo "FAIL: the guest did not boot"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

guest_kit "$deb_dir" liborvotools1 orvokit >/dev/null 2>&1 || fail "apt-get install"
printf 0123456789abcdef0123456789abcdef | guest_run orvokit-install-secret /etc/orvokit >/dev/null
guest_run systemctl enable --now -q orvo-sealer.socket orvo-sealform.socket orvo-sealform@1.service
port=$(guest_free_port)
printf 'server {\n    listen 127.0.0.1:%s;\n    include /etc/nginx/snippets/orvokit.conf;\n}\n' "$port" >"/tmp/no-landlock-site.$$"
guest_copy "/tmp/no-landlock-site.$$" /etc/nginx/sites-enabled/default
rm -f "/tmp/no-landlock-site.$$"
guest_run systemctl start nginx || fail "nginx does not start"
body='OrderNumber=A1001&Amount=12.50&OrvoUrl=https://orvo.example/pay'
page=$(curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
grep -q 'value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"' <<<"$page" ||
  fail "no sealed page without Landlock: $(head -c 300 <<<"$page")"
# By the program's name, not the unit's: a process that ends at once may have
# its last lines logged after journald can tell its unit.
log=$(guest_run journalctl --no-pager -q -o cat -t SealForm)
echo "the responder's log:"; echo "$log" | sed 's/^/  /'
# One start, one line about it.
[ "$(grep -ci 'landlock' <<<"$log")" = 1 ] || fail "the responder's log does not say once that Landlock is missing"
[ "$(guest_run systemctl is-active orvo-sealform@1.service)" = active ] || fail "the responder is not running"
[ "$(guest_run systemctl is-active orvo-sealer.service)" = active ] || fail "the sealer is not running: it made no hash"

[ "$failures" = 0 ] || exit 1
echo "without Landlock: the responder serves"
