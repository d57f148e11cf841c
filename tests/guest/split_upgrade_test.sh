#!/usr/bin/env bash
# The upgrade from the last release that was one package (1.3.0: SealForm
# and the sandbox both in orvokit) to the packages of this build, in a
# booted Debian (GUEST_RELEASE, guest.sh), two guests:
#
#   A host that ran both, set up as 1.3.0's guide said (the secret, the
#   socket units and two responders; the trial secret, the sandbox's socket
#   and a responder; nginx with the package's two snippets, each with a line
#   of the sysadmin's own), upgraded as the guide tells sysadmins, with one
#   apt-get install of liborvotools1, orvokit and orvokit-sandbox, while
#   2,000 varied orders arrive at 32 connections (GuestLoad), every page
#   byte for byte. No order may fail; apt moves the files to their new
#   packages without a word of error; afterwards every responder and the
#   sealer run the new programs, the secret and the sysadmin's lines are as
#   they were (the secret moved to the sealer's group), the units stay
#   enabled, the sealer's socket with them, and the sandbox still checks an
#   order.
#
#   A host that ran both, upgraded with orvokit alone: the postinst says to
#   install orvokit-sandbox, and once that is installed the sandbox serves
#   with the new program.
#
#   split_upgrade_test.sh PREVIOUS_SOURCE PREVIOUS_DEB DEB_DIR GUEST_LOAD
set -uo pipefail
previous_source=$1 previous_deb=$2 deb_dir=$3 load=$4
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -f "$previous_deb" ] || { echo "no previous package $previous_deb (see guest.previous_single.deb12)"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
# 1.3.0's own guide: its production set-up block (doc/fastcgi.md).
setup=$(awk '$0 == "<!-- guest: production-setup -->" { inside = 1; next }
             inside && /^    / { print substr($0, 5); seen = 1; next }
             inside && seen && !/^$/ { exit }' "$previous_source/doc/fastcgi.md")
[ -n "$setup" ] || die "the previous guide has no block production-setup"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT
"$load" --secret >"$work/secret.txt"
sealed='OrderNumber=A1001&Amount=12.50&OrderHash=3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3'
mark='# the sysadmin'"'"'s own line'

# A guest with 1.3.0 installed and set up, SealForm behind nginx on $port,
# the sandbox on $trial_port.
boot_previous() {
  guest_boot || die "the guest did not boot"
  trap 'guest_stop; rm -rf "$work"' EXIT # guest_boot set its own
  guest_copy "$previous_deb" /tmp/previous.deb
  guest_run apt-get install -y -q /tmp/previous.deb >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; die "apt-get install of the previous package"; }
  guest_run mkdir -p /root/shop
  guest_copy "$work/secret.txt" /root/shop/secret.txt
  guest_run sh -ec "cd /root/shop && $setup" >/dev/null 2>&1 || die "the previous guide's production-setup"
  guest_run orvokit-install-secret /etc/orvokit-sandbox <"$work/secret.txt" >/dev/null || die "the trial secret"
  guest_run systemctl enable --now -q orvo-sandbox.socket orvo-sandbox@1.service || die "the sandbox's units"
  port=$(guest_free_port) trial_port=$(guest_free_port)
  guest_run sh -c "echo \"$mark\" >>/etc/nginx/snippets/orvokit.conf; echo \"$mark\" >>/etc/nginx/snippets/orvokit-trial.conf"
  printf 'server {\n    listen 127.0.0.1:%s;\n    include /etc/nginx/snippets/orvokit.conf;\n}\n' "$port" >"$work/site"
  printf 'server {\n    listen 127.0.0.1:%s;\n    include /etc/nginx/snippets/orvokit-trial.conf;\n}\n' "$trial_port" >>"$work/site"
  guest_copy "$work/site" /etc/nginx/sites-enabled/default
  guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"
  echo "$(guest_run dpkg-query -W -f '${Package} ${Version}' orvokit) set up; units: $(enabled)"
}
enabled() { guest_run sh -c 'cd /etc/systemd/system && ls -d *.wants/orvo-*' | paste -sd' '; }
sandbox_answer() {
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$sealed" "http://127.0.0.1:$trial_port/orvo-sandbox"
}
# The programs that the responders run: a program replaced on disk shows
# as "(deleted)".
programs() { # UNIT-PATTERN
  guest_run sh -c 'for pid in $(systemctl show -p MainPID --value $(systemctl list-units --plain --no-legend --state=active "$1" | cut -d" " -f1)); do
      readlink /proc/$pid/exe; done' sh "$1" | sort | uniq -c | sed 's/^ *//' | paste -sd,
}

# --- Both packages together, under load --------------------------------------
boot_previous
units_before=$(enabled) secret_before=$(guest_run sha256sum /etc/orvokit/ss.txt /etc/orvokit-sandbox/ss.txt)
[ "$(sandbox_answer)" = 200 ] || fail "1.3.0's sandbox does not accept the order"
upgrade() {
  guest_kit "$deb_dir" liborvotools1 orvokit orvokit-sandbox >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "apt-get install of liborvotools1, orvokit and orvokit-sandbox over 1.3.0"; }
}
echo "upgrade to $(dpkg-deb -f "$deb_dir"/orvokit_*.deb Version) with orvokit-sandbox, under load:"
# Three packages take longer than the orders' default 6 s, and over 20 s on a busy machine.
load_spread=45 under_load upgrade
echo "figure: upgrade from 1.3.0 to the split packages: $failed failed; apt-get took $took s"
[ "$failed" = 0 ] || fail "$failed orders failed during the upgrade from 1.3.0"
noise=$(grep -iE 'error|warning|trying to overwrite|not removing|conffile' "$work/upgrade.log")
[ -z "$noise" ] || fail "apt-get install over 1.3.0 said: $noise"
sed -n 's/^\(orvokit[-a-z]*: .*\)/  postinst: \1/p' "$work/upgrade.log"
# 1.3.0's units lay in /usr/lib/systemd/system, Debian 12's in
# /lib/systemd/system: one folder on a merged /usr, two names to dpkg. With
# orvokit-sandbox unpacked before orvokit, orvokit's unpack could take the
# sandbox's unit files away under their old names: the order is printed, and
# the unit files are checked below.
echo "  apt's order: $(sed -n 's/^Unpacking \([^ ]*\) .*/\1/p' "$work/upgrade.log" | paste -sd' ')"
# The library: the stand-in's own file (the name the programs load is its
# alternative's link, which no package owns).
owners=$(guest_run sh -c 'dpkg -S /usr/libexec/orvokit/OrvoSandbox /etc/nginx/snippets/orvokit-trial.conf \
  /usr/lib/*/orvokit/libOrvoTools.so.1 /usr/lib/cgi-bin/SealForm' 2>&1 | cut -d: -f1 | paste -sd' ')
[ "$owners" = "orvokit-sandbox orvokit-sandbox liborvotools1 orvokit" ] ||
  fail "after the upgrade, OrvoSandbox, orvokit-trial.conf, the library and SealForm belong to [$owners]"
missing=$(guest_run dpkg --verify liborvotools1 orvokit orvokit-sandbox 2>&1 | grep -v ' c /etc/nginx/snippets/')
[ -z "$missing" ] || fail "after the upgrade, dpkg --verify says: $missing"
unit_files=$(guest_run systemctl list-unit-files --no-legend 'orvo-*' | cut -d' ' -f1 | LC_ALL=C sort | paste -sd' ')
[ "$unit_files" = "orvo-sandbox.socket orvo-sandbox@.service orvo-sealer.service orvo-sealer.socket orvo-sealform.socket orvo-sealform@.service" ] ||
  fail "after the upgrade, systemd knows the unit files [$unit_files]"
# The sealer's socket enabled besides, which the responders ask.
units_after=$(tr ' ' '\n' <<<"$units_before sockets.target.wants/orvo-sealer.socket" | LC_ALL=C sort | paste -sd' ')
[ "$(enabled)" = "$units_after" ] || fail "after the upgrade, the enabled units are [$(enabled)], not [$units_after]"
secret_stat=$(guest_run stat -c '%a %U %G' /etc/orvokit /etc/orvokit/ss.txt | paste -sd' ')
[ "$secret_stat" = "750 root orvokit-sealer 640 root orvokit-sealer" ] ||
  fail "after the upgrade, /etc/orvokit and ss.txt are [$secret_stat]"
[ "$(guest_run sha256sum /etc/orvokit/ss.txt /etc/orvokit-sandbox/ss.txt)" = "$secret_before" ] ||
  fail "the upgrade changed a secret"
for file in orvokit orvokit-trial; do
  guest_run grep -qxF "$mark" "/etc/nginx/snippets/$file.conf" || fail "the upgrade took the sysadmin's line out of $file.conf"
done
sealing=$(programs 'orvo-sealform@*.service') checking=$(programs 'orvo-sandbox@*.service')
[ "$sealing" = "2 /usr/lib/cgi-bin/SealForm" ] || fail "after the upgrade, SealForm's responders run [$sealing]"
[ "$checking" = "1 /usr/libexec/orvokit/OrvoSandbox" ] || fail "after the upgrade, the sandbox's responder runs [$checking]"
[ "$(programs orvo-sealer.service)" = "1 /usr/libexec/orvokit/OrvoSealer" ] ||
  fail "after the upgrade, the sealer runs [$(programs orvo-sealer.service)]"
[ "$(sandbox_answer)" = 409 ] || fail "after the upgrade, the sandbox answered $(sandbox_answer) to an order of its ledger"
echo "after: responders run $sealing; $checking; units $(enabled); the secrets and the sysadmin's lines kept"
echo "the new responders:"
under_load true
[ "$failed" = 0 ] || fail "$failed orders failed after the upgrade"
guest_stop

# --- orvokit alone ------------------------------------------------------------
boot_previous
guest_kit "$deb_dir" liborvotools1 orvokit >"$work/alone.log" 2>&1 ||
  { cat "$work/alone.log"; fail "apt-get install of liborvotools1 and orvokit over 1.3.0"; }
hint=$(grep '^orvokit: .*orvokit-sandbox' "$work/alone.log")
echo "orvokit alone over 1.3.0: postinst: ${hint:-nothing}"
[ -n "$hint" ] || fail "upgraded alone over a host that ran the sandbox, orvokit's postinst says nothing of orvokit-sandbox"
echo "  the sandbox then: responder $(programs 'orvo-sandbox@*.service'); the order answered $(sandbox_answer);" \
  "unit files: $(guest_run systemctl list-unit-files --no-legend 'orvo-sandbox*' | cut -d' ' -f1 | paste -sd' ')"
guest_kit "$deb_dir" orvokit-sandbox >"$work/sandbox.log" 2>&1 ||
  { cat "$work/sandbox.log"; fail "apt-get install of orvokit-sandbox after orvokit"; }
checking=$(programs 'orvo-sandbox@*.service')
[ "$checking" = "1 /usr/libexec/orvokit/OrvoSandbox" ] || fail "orvokit-sandbox installed after, the sandbox's responder runs [$checking]"
[ "$(sandbox_answer)" = 409 ] || fail "orvokit-sandbox installed after, the sandbox answered $(sandbox_answer) to an order of its ledger"
echo "orvokit-sandbox installed after: the sandbox runs $checking and answers"

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal:"
  guest_run journalctl --no-pager -n 40 -u 'orvo-*'
  exit 1
}
echo "upgrade from 1.3.0 to the split packages: all checks passed"
