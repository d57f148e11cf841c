#!/usr/bin/env bash
# A container whose seccomp profile predates Landlock answers its calls with
# EPERM: a guest booted with nspawn's own list (guest_boot --no-landlock).
# There the responders must confine themselves with seccomp alone and serve:
# SealForm with the hash that the sealer makes, saying nothing of Landlock,
# which would add nothing to a filter that refuses it every file; the
# sandbox, which keeps its ledger, saying once that its files are not kept
# to their folder.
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

guest_kit "$deb_dir" liborvotools1 orvokit orvokit-sandbox >/dev/null 2>&1 || fail "apt-get install"
for folder in /etc/orvokit /etc/orvokit-sandbox; do
  printf 0123456789abcdef0123456789abcdef | guest_run orvokit-install-secret "$folder" >/dev/null
done
guest_run systemctl enable --now -q orvo-sealer.socket orvo-sealform.socket orvo-sealform@1.service \
  orvo-sandbox.socket orvo-sandbox@1.service
port=$(guest_free_port)
printf 'server {\n    listen 127.0.0.1:%s;\n    include /etc/nginx/snippets/orvokit.conf;\n    include /etc/nginx/snippets/orvokit-trial.conf;\n}\n' \
  "$port" >"/tmp/no-landlock-site.$$"
guest_copy "/tmp/no-landlock-site.$$" /etc/nginx/sites-enabled/default
rm -f "/tmp/no-landlock-site.$$"
guest_run systemctl start nginx || fail "nginx does not start"
body='OrderNumber=A1001&Amount=12.50&OrvoUrl=https://orvo.example/pay'
page=$(curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
grep -q 'value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"' <<<"$page" ||
  fail "no sealed page without Landlock: $(head -c 300 <<<"$page")"
sealed='OrderNumber=A1001&Amount=12.50&OrderHash=3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3'
verdict=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$sealed" "http://127.0.0.1:$port/orvo-sandbox")
[ "$verdict" = 200 ] || fail "the sandbox answered $verdict to a valid order without Landlock"
# By the program's name, not the unit's: a process that ends at once may have
# its last lines logged after journald can tell its unit. One start each,
# so one line at most.
for program in SealForm:0 OrvoSandbox:1; do
  log=$(guest_run journalctl --no-pager -q -o cat -t "${program%:*}")
  echo "${program%:*}'s log:"; echo "$log" | sed 's/^/  /'
  [ "$(grep -ci 'landlock' <<<"$log")" = "${program#*:}" ] ||
    fail "${program%:*}'s log has not ${program#*:} line about Landlock"
done
for unit in orvo-sealform@1.service orvo-sealer.service orvo-sandbox@1.service; do
  [ "$(guest_run systemctl is-active "$unit")" = active ] || fail "$unit is not running"
done

[ "$failures" = 0 ] || exit 1
echo "without Landlock: the responders serve, SealForm through the sealer"
