#!/usr/bin/env bash
# The production path as the guide (doc/fastcgi.md) writes it, in a booted Debian 12 or 13 (GUEST_RELEASE, see
# guest.sh): the packages installed with apt-get (orvokit alone first, which
# brings no sandbox, then orvokit-sandbox), the secret with
# orvokit-install-secret, the socket units enabled, nginx in front with the
# package's nginx-orvokit.conf. Then, under 2,000 varied orders at 32
# connections (GuestLoad), every page byte for byte:
#   restart of each responder in turn: no order fails;
#   upgrade to a higher version: no order fails, the socket is never closed;
#   kill -9 of one responder: back within 2 s, at most its one order fails;
#   kill -9 of both: at most the two orders they held fail.
# And: neither www-data nor the responders' user orvokit can read the secret,
# which is the sealer's alone; a restart of the socket unit brings
# the responders back by itself; after apt-get remove nothing seals, and
# installed again the shop seals with no other command (the units that were
# enabled stay so, and run again); the nginx lines that
# doc/operations.md finds taken out, nginx starts after the purge, and what
# is left is exactly the list of doc/operations.md, which its commands remove.
#
#   production_test.sh SOURCE_DIR DEB_DIR GUEST_LOAD    (DEB_DIR: the folder of the kit's packages)
#
# The guide's commands are taken from its own text: a code block (indented
# by four spaces) right after a line `<!-- guest: NAME -->` in doc/FILE.md is
# the block NAME (guide_block, guest.sh), so that the guide and this test cannot
# drift apart.
set -uo pipefail
source_dir=$1 deb_dir=$2 load=$3
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

# --- Install, as the guide says ------------------------------------------
# orvokit alone, as a production host has it: nothing of the sandbox, which
# its own package then brings.
guest_kit "$deb_dir" liborvotools1 orvokit >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of liborvotools1 and orvokit"; }
sandbox_parts() {
  guest_run sh -c 'ls -d /usr/libexec/orvokit/OrvoSandbox /etc/nginx/snippets/orvokit-trial.conf 2>/dev/null
    systemctl list-unit-files --no-legend "orvo-sandbox*" | cut -d" " -f1
    getent passwd orvokit-sandbox | cut -d: -f1' | LC_ALL=C sort | paste -sd' '
}
[ -z "$(sandbox_parts)" ] || fail "orvokit alone brought parts of the sandbox: $(sandbox_parts)"
guest_run SealProbe 0123456789abcdef0123456789abcdef A1001 12.50 | grep -q 3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3 ||
  fail "SealProbe of liborvotools1 and orvokit does not print the README's hash"
guest_kit "$deb_dir" orvokit-sandbox >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of orvokit-sandbox"; }
expected_parts="/etc/nginx/snippets/orvokit-trial.conf /usr/libexec/orvokit/OrvoSandbox orvo-sandbox.socket orvo-sandbox@.service orvokit-sandbox"
[ "$(sandbox_parts)" = "$expected_parts" ] ||
  fail "orvokit-sandbox installed, the sandbox's parts are [$(sandbox_parts)], not [$expected_parts]"
echo "orvokit alone: no sandbox; orvokit-sandbox brings $(sandbox_parts)"
enabled_units() { guest_run sh -c 'ls /etc/systemd/system/*.wants/ | grep orvo'; }
[ -z "$(enabled_units)" ] || fail "a first install enabled units: $(enabled_units)"

setup=$(guide_block fastcgi production-setup)
[ -n "$setup" ] || die "doc/fastcgi.md has no block production-setup"
echo "doc/fastcgi.md production-setup:"; echo "$setup" | sed 's/^/  | /'
"$load" --secret >"$work/secret.txt"
guest_run mkdir -p /root/shop
guest_copy "$work/secret.txt" /root/shop/secret.txt
guest_run sh -exc "cd /root/shop && $setup" || die "the guide's production-setup commands"
guest_run rm /root/shop/secret.txt

expect_stat() { # PATH "MODE OWNER GROUP"
  local got
  got=$(guest_run stat -c '%a %U %G' "$1" 2>&1)
  [ "$got" = "$2" ] || fail "$1 is [$got], not [$2]"
}
expect_stat /etc/orvokit "750 root orvokit-sealer"
expect_stat /etc/orvokit/ss.txt "640 root orvokit-sealer"
expect_stat /run/orvokit/sealform.sock "660 root www-data"
expect_stat /run/orvokit/sealer.sock "660 root orvokit"

# nginx: the guide's include line in a server block of the test's own, on
# a free port (the guest shares the host's network).
include=$(guide_block fastcgi nginx-server | grep -E '^\s*include /etc/nginx/snippets/' | sed 's/^ *//')
[ "$include" = "include /etc/nginx/snippets/orvokit.conf;" ] ||
  die "doc/fastcgi.md's nginx-server block has no include of nginx-orvokit.conf: [$include]"
port=$(guest_free_port)
trial_port=$(guest_free_port)
tls_port=$(guest_free_port)
# The guide's server block itself (listen 443 ssl; server_name shop.example;)
# on a free port, for the shipped scrape job, which asks it by that name.
. "$here/../support/tls.sh"
tls_certificate "$work" shop.example || die "a certificate for shop.example"
guest_copy "$work/shop.example.pem" /etc/nginx/shop.example.pem
guest_copy "$work/shop.example.key" /etc/nginx/shop.example.key
server_block=$(guide_block fastcgi nginx-server |
  sed -e "s/^\( *listen \)443 ssl;$/\1127.0.0.1:$tls_port ssl;/" \
    -e 's|^\( *\)# \.\.\. your certificate.*|\1ssl_certificate /etc/nginx/shop.example.pem;\n\1ssl_certificate_key /etc/nginx/shop.example.key;|')
grep -q "listen 127.0.0.1:$tls_port ssl;" <<<"$server_block" && grep -q ssl_certificate_key <<<"$server_block" ||
  die "doc/fastcgi.md's nginx-server block has no 'listen 443 ssl;' and certificate comment: [$server_block]"
cat >"$work/site" <<CONF
server {
    listen 127.0.0.1:$port;
    # The shop's own page, which must answer whatever becomes of the kit.
    location = /shop.html { return 200 "the shop\n"; }
    $include
}
$server_block
# The trial server of this test alone, with the trial file as
# doc/sandbox.md includes it: OrvoSandbox, to fill its ledger.
server {
    listen 127.0.0.1:$trial_port;
    include /etc/nginx/snippets/orvokit-trial.conf;
}
CONF
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"

# The README's example order, sealed through nginx.
body='OrderNumber=A1001&Amount=12.50&OrvoUrl=https://orvo.example/pay'
page=$(curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
grep -q 'value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"' <<<"$page" ||
  fail "the README's example order was not sealed through nginx: $page"

# --- The secret out of the web server's and the responders' reach -----------
for user in www-data orvokit; do
  reason=$(guest_run setpriv --reuid=$user --regid=$user --clear-groups cat /etc/orvokit/ss.txt 2>&1)
  [[ "$reason" == *"Permission denied"* ]] || fail "$user reading /etc/orvokit/ss.txt: [$reason]"
  echo "$user: $reason"
done

# --- orvokit-install-secret never says all is well where the units cannot read
# With /etc/orvokit there, no folder named is a question, not the CGI folder;
# a folder that the sealer's group cannot enter (an earlier layout, group
# www-data) is refused. Either way nothing changes.
before=$(guest_run sha256sum /etc/orvokit/ss.txt)
answer=$(printf 'Another-secret-0123456789abcdefg' | guest_run orvokit-install-secret 2>&1)
status=$?
[ $status = 2 ] && [[ "$answer" == *"name the folder, /etc/orvokit for the units"* ]] ||
  fail "orvokit-install-secret without a folder beside /etc/orvokit: status $status, [$answer]"
guest_run test ! -e /usr/lib/cgi-bin/ss.txt || fail "orvokit-install-secret without a folder wrote /usr/lib/cgi-bin/ss.txt"
guest_run chgrp www-data /etc/orvokit
answer=$(printf 'Another-secret-0123456789abcdefg' | guest_run orvokit-install-secret /etc/orvokit 2>&1)
status=$?
[ $status = 1 ] && [[ "$answer" == *"group orvokit-sealer cannot enter /etc/orvokit (mode 0750, owner root, group www-data)"* ]] ||
  fail "orvokit-install-secret into /etc/orvokit of group www-data: status $status, [$answer]"
guest_run chgrp orvokit-sealer /etc/orvokit
[ "$(guest_run sha256sum /etc/orvokit/ss.txt)" = "$before" ] || fail "a refused orvokit-install-secret changed the secret"

# --- Units as tight as systemd allows --------------------------------------
# The sealer too, though it runs the provider's code, which needs what
# ordinary service code needs (no kit-made filter, no user namespace, which
# would hide its peers' users, the whole of /proc).
for unit in orvo-sealform@1.service orvo-sandbox@1.service orvo-sealer.service; do
  score=$(guest_run systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  echo "systemd-analyze security $unit: $score"
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "$unit is rated [$score], above 2.0"
done

# The sandbox as a trial runs it: its own secret, a valid order recorded in a
# ledger that its own user alone may read.
printf %s "$(cat "$work/secret.txt")" | guest_run orvokit-install-secret /etc/orvokit-sandbox >/dev/null ||
  fail "orvokit-install-secret /etc/orvokit-sandbox"
expect_stat /etc/orvokit-sandbox/ss.txt "640 root orvokit-sandbox"
guest_run systemctl enable --now -q orvo-sandbox.socket orvo-sandbox@1.service
sealed='OrderNumber=A1001&Amount=12.50&OrderHash=3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3'
valid=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$sealed" "http://127.0.0.1:$trial_port/orvo-sandbox")
[ "$valid" = 200 ] || fail "the sandbox answered $valid to a valid order"
# The same order again is a repeat: refused, the ledger consulted through the
# filter (Debian 13's SQLite and glibc call what Debian 12's do not).
repeat=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$sealed" "http://127.0.0.1:$trial_port/orvo-sandbox")
[ "$repeat" = 409 ] || fail "the sandbox answered $repeat to a repeated order"
expect_stat /var/lib/orvokit "750 orvokit-sandbox orvokit-sandbox"
expect_stat /var/lib/orvokit/ledger.sqlite3 "600 orvokit-sandbox orvokit-sandbox"

# --- Monitoring: health, counters across a responder's death, systemctl status
metrics() { curl -sS --max-time 10 "http://127.0.0.1:$port/orvokit/sealform/metrics"; }
sample() { metrics | sed -n "s/^$1 //p"; } # NAME (a regex: braces escaped)
health() { curl -sS --max-time 10 -w ' %{http_code}' "http://127.0.0.1:$port/orvokit/sealform/health"; }
fingerprint=$(python3 -c 'import hashlib, hmac, sys
key = open(sys.argv[1], "rb").read(32)
print(hmac.new(key, b"0:,26:orvokit secret fingerprint,", hashlib.sha256).hexdigest()[:16])' "$work/secret.txt")
[ "$(health)" = "ok $fingerprint
 200" ] || fail "the health answer through nginx is [$(health)], not ok $fingerprint"
sealed0=$(sample orvokit_sealform_orders_sealed_total)
nourl0=$(sample 'orvokit_sealform_error_pages_total{kind="no-url"}')
started0=$(sample orvokit_sealform_responders_started_total)
post_orders() { # SEALED ERROR-PAGES
  local i
  for ((i = 0; i < $1; i++)); do
    curl -sS --max-time 10 -o /dev/null --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm"
  done
  for ((i = 0; i < $2; i++)); do
    curl -sS --max-time 10 -o /dev/null --data-binary 'OrderNumber=A1001' "http://127.0.0.1:$port/cgi-bin/SealForm"
  done
}
# Debian's Prometheus, on this machine (the guest shares its network, so it
# reaches nginx from 127.0.0.1, as a Prometheus on the shop's host would),
# with the package's scrape job and rules as they ship, through the guide's
# server block: only the port, the certificate to trust and the intervals
# (1 s, so that the test need not wait 15 s) are this test's.
prom=$work/prometheus prom_port=$(guest_free_port)
mkdir -p "$prom"
cp "$source_dir/conf/prometheus-orvokit-rules.yml" "$prom/"
sed -e "s/\"127.0.0.1:443\"/\"127.0.0.1:$tls_port\"/" -e 's/_interval: 15s/_interval: 1s/' \
  -e "s|^\( *\)server_name: shop.example$|&\n\1ca_file: $work/shop.example.pem|" \
  "$source_dir/conf/prometheus-orvokit.yml" >"$prom/prometheus.yml"
grep -q "127.0.0.1:$tls_port" "$prom/prometheus.yml" && grep -q ca_file "$prom/prometheus.yml" ||
  die "the shipped scrape job has no target 127.0.0.1:443 or no server_name shop.example"
prometheus --config.file="$prom/prometheus.yml" --storage.tsdb.path="$prom/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$prom/log" 2>&1 &
prom_pid=$!
trap 'kill $prom_pid 2>/dev/null; wait $prom_pid 2>/dev/null; guest_stop; rm -rf "$work"' EXIT
prom_api() { # PATH [curl data...]
  local path=$1; shift
  curl -sS --max-time 5 "http://127.0.0.1:$prom_port/api/v1/$path" "$@"
}
prom_query() { # EXPR: the value, or nothing
  prom_api query --data-urlencode "query=$1" |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")' 2>/dev/null
}
prom_wait() { # EXPR VALUE: until Prometheus has scraped VALUE, at most 20 s
  local i
  for ((i = 0; i < 40; i++)); do [ "$(prom_query "$1")" = "$2" ] && return 0; sleep 0.5; done
  return 1
}
post_orders 7 3
killed=$(guest_run systemctl show -p MainPID --value orvo-sealform@1.service)
[[ "$killed" =~ ^[1-9][0-9]*$ ]] && [ "$killed" != 1 ] || die "orvo-sealform@1's MainPID is [$killed]"
guest_run kill -KILL "$killed"
for ((i = 0; i < 100; i++)); do
  now=$(guest_run systemctl show -p MainPID --value orvo-sealform@1.service)
  [ "$now" != 0 ] && [ "$now" != "$killed" ] && guest_run systemctl is-active -q orvo-sealform@1.service && break
  sleep 0.05
done
post_orders 5 2
[ "$(sample orvokit_sealform_orders_sealed_total)" = $((sealed0 + 12)) ] ||
  fail "after 12 orders and a responder killed, the counters say $(sample orvokit_sealform_orders_sealed_total) sealed, not $((sealed0 + 12))"
[ "$(sample 'orvokit_sealform_error_pages_total{kind="no-url"}')" = $((nourl0 + 5)) ] ||
  fail "after 5 error pages, the counters say $(sample 'orvokit_sealform_error_pages_total{kind="no-url"}'), not $((nourl0 + 5))"
[ "$(sample orvokit_sealform_responders_started_total)" = $((started0 + 1)) ] ||
  fail "the counters say $(sample orvokit_sealform_responders_started_total) responders started, not $((started0 + 1))"
echo "figure: counters across a kill -9: $(sample orvokit_sealform_orders_sealed_total) sealed, $(sample 'orvokit_sealform_error_pages_total{kind="no-url"}') no-url pages"
prom_wait 'sum(orvokit_sealform_orders_sealed_total{job="orvokit-sealform"})' $((sealed0 + 12)) ||
  { tail -5 "$prom/log"; fail "Prometheus' query API says [$(prom_query 'sum(orvokit_sealform_orders_sealed_total)')] sealed, not $((sealed0 + 12))"; }
prom_wait 'sum(orvokit_sealform_error_pages_total{job="orvokit-sealform",kind="no-url"})' $((nourl0 + 5)) ||
  fail "Prometheus' query API says [$(prom_query 'sum(orvokit_sealform_error_pages_total{kind="no-url"})')] no-url pages, not $((nourl0 + 5))"
echo "figure: Prometheus scraped through nginx: $(prom_query 'sum(orvokit_sealform_orders_sealed_total)') sealed," \
  "$(prom_query 'sum(orvokit_sealform_error_pages_total{kind="no-url"})') no-url pages"
sleep 1.5 # the STATUS= line follows within about a second
status=$(guest_run systemctl status --no-pager orvo-sealform@1.service orvo-sealform@2.service | grep 'Status:')
echo "systemctl status: $status"
[ "$(grep -c "Status: \"serving; [0-9,]* sealed, [0-9,]* error pages\?; secret ok $fingerprint; stand-in library /usr/lib/[a-z0-9_-]*/orvokit/libOrvoTools\.so\.1\.[0-9.]*\"" <<<"$status")" = 2 ] ||
  fail "systemctl status does not show both responders serving with the secret: [$status]"
expect_stat /run/orvokit/sealform-counters "700 orvokit orvokit"
# The secret made unreadable: health 503 unreadable, the gauge 0, and the
# status line says why once a request has failed.
guest_run chmod 000 /etc/orvokit/ss.txt
[ "$(health)" = "unreadable -
 503" ] || fail "with ss.txt unreadable, the health answer is [$(health)]"
[ "$(sample orvokit_sealform_secret_usable)" = 0 ] || fail "with ss.txt unreadable, secret_usable is not 0"
# The alert's rule holds at once and fires after its minute (promtool's
# test of the rules, prometheus.files, checks the firing): here, that
# Prometheus has it pending or firing from what it scraped.
alert=
for ((i = 0; i < 40; i++)); do
  alert=$(prom_api alerts | python3 -c 'import json, sys
print(" ".join(a["state"] for a in json.load(sys.stdin)["data"]["alerts"] if a["labels"]["alertname"] == "OrvokitNoUsableSecret"))' 2>/dev/null)
  [ -n "$alert" ] && break
  sleep 0.5
done
echo "Prometheus' alert OrvokitNoUsableSecret: [${alert:-none}]"
[[ "$alert" =~ ^(pending|firing)$ ]] || fail "with ss.txt unreadable, Prometheus has no OrvokitNoUsableSecret alert: [$alert]"
post_orders 4 0
sleep 1.5
status=$(guest_run systemctl status --no-pager orvo-sealform@1.service orvo-sealform@2.service | grep 'Status:')
echo "systemctl status: $status"
grep -q 'no usable secret: Permission denied' <<<"$status" ||
  fail "with ss.txt unreadable, systemctl status does not say so: [$status]"
guest_run chmod 640 /etc/orvokit/ss.txt
[ "$(health)" = "ok $fingerprint
 200" ] || fail "with ss.txt readable again, the health answer is [$(health)]"

# --- No order lost ----------------------------------------------------------
main_pid() { guest_run systemctl show -p MainPID --value "orvo-sealform@$1.service"; }
socket_id() { guest_run sh -c 'stat -c %i /run/orvokit/sealform.sock; systemctl show -p ActiveEnterTimestampMonotonic --value orvo-sealform.socket'; }

restart_each() { guest_run systemctl restart orvo-sealform@1.service && guest_run systemctl restart orvo-sealform@2.service; }
echo "restart of each responder in turn, under load:"
under_load restart_each
[ "$failed" = 0 ] || fail "$failed orders failed while the responders restarted"
echo "figure: restart: $failed failed"

# A higher version of every kit package installed, as a rebuilt one would
# be: orvokit-sandbox's exact dependency on orvokit's version follows.
version=$(guest_run dpkg-query -W -f '${Version}' orvokit)
guest_run mkdir -p /tmp/kit-next
for package in liborvotools1 orvokit orvokit-sandbox; do
  rm -rf "$work/next"
  dpkg-deb -R "$deb_dir/${package}_$version"_*.deb "$work/next" || die "unpacking $package $version"
  sed -i -e "s/^Version: .*/Version: $version+guest1/" -e "s/(= $version)/(= $version+guest1)/g" "$work/next/DEBIAN/control"
  dpkg-deb -b "$work/next" "$work/${package}_next.deb" >/dev/null || die "repacking $package"
  guest_copy "$work/${package}_next.deb" "/tmp/kit-next/${package}_next.deb"
done
sealer_pid() { guest_run systemctl show -p MainPID --value orvo-sealer.service; }
socket_before=$(socket_id) pids_before="$(main_pid 1) $(main_pid 2)" sealer_before=$(sealer_pid)
upgrade() { guest_run sh -c 'apt-get install -y -q /tmp/kit-next/*.deb' >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "apt-get install of the upgrade"; }; }
echo "upgrade to $version+guest1, under load:"
# Three packages take longer than the orders' default 6 s, and over 20 s on a busy machine.
load_spread=45 under_load upgrade
[ "$failed" = 0 ] || fail "$failed orders failed during the upgrade"
[ "$(socket_id)" = "$socket_before" ] || fail "the socket was closed or made again during the upgrade"
pids_after="$(main_pid 1) $(main_pid 2)"
installed=$(guest_run dpkg-query -W -f '${Version} ' liborvotools1 orvokit orvokit-sandbox)
[ "$installed" = "$version+guest1 $version+guest1 $version+guest1 " ] || fail "the upgrade is not installed: [$installed]"
for before in $pids_before; do
  [[ " $pids_after " != *" $before "* ]] || fail "responder $before was not restarted by the upgrade ($pids_after)"
done
sealer_after=$(sealer_pid)
[ "$sealer_before" != 0 ] && [ "$sealer_after" != 0 ] && [ "$sealer_after" != "$sealer_before" ] ||
  fail "the sealer was not restarted by the upgrade (MainPID $sealer_before -> $sealer_after)"
echo "figure: upgrade: $failed failed; socket kept; responders $pids_before -> $pids_after;" \
  "sealer $sealer_before -> $sealer_after; apt-get took $took s"

# kill -9: systemd starts the responder again; it measures how soon.
kill_and_time() { # INSTANCE...
  local instance old=() start=$EPOCHREALTIME i
  for instance in "$@"; do old+=("$(main_pid "$instance")"); done
  # Only a responder's own process: a MainPID of 0 (none) would have kill
  # signal this test's own process group.
  for i in "${old[@]}"; do [[ "$i" =~ ^[1-9][0-9]*$ ]] && [ "$i" != 1 ] || die "responder's MainPID is [$i]"; done
  guest_run kill -KILL "${old[@]}"
  start=$EPOCHREALTIME
  for instance in "$@"; do
    for ((i = 0; i < 100; i++)); do
      local now
      now=$(main_pid "$instance")
      [ "$now" != 0 ] && [ "$now" != "${old[0]}" ] && [ "$now" != "${old[1]:-}" ] && break
      sleep 0.02
    done
  done
  back=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
}
echo "kill -9 of one responder, under load:"
under_load kill_and_time 1
echo "figure: kill -9 of one: $failed failed, back in $back s"
[ "$failed" -le 1 ] || fail "$failed orders failed when one responder was killed (it held one)"
awk -v s="$back" 'BEGIN { exit !(s <= 2.0) }' || fail "the killed responder was back after $back s, not within 2 s"
echo "kill -9 of both responders, under load:"
under_load kill_and_time 1 2
echo "figure: kill -9 of both: $failed failed, back in $back s"
[ "$failed" -le 2 ] || fail "$failed orders failed when both responders were killed (they held two)"
awk -v s="$back" 'BEGIN { exit !(s <= 2.0) }' || fail "the killed responders were back after $back s, not within 2 s"

# What a restart of the socket unit costs, measured, not judged: systemd
# closes the listening socket (connections waiting in its queue are reset,
# new ones refused until it listens again). It restarts the responders with
# it, since they require it: with no command of ours (doc/fastcgi.md), both
# serve again within 2 s.
socket_restart() {
  local start i
  guest_run systemctl restart orvo-sealform.socket
  start=$EPOCHREALTIME
  for ((i = 0; i < 100; i++)); do
    guest_run systemctl is-active -q orvo-sealform@1.service orvo-sealform@2.service && break
    sleep 0.02
  done
  back=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
}
echo "restart of the socket unit, under load:"
under_load socket_restart
echo "figure: systemctl restart orvo-sealform.socket: $failed of 2000 orders failed; responders back in $back s"
guest_run systemctl is-active -q orvo-sealform@1.service orvo-sealform@2.service &&
  awk -v s="$back" 'BEGIN { exit !(s <= 2.0) }' ||
  fail "after systemctl restart orvo-sealform.socket, the responders were not back within 2 s ($back s)"

# --- Remove, install again, and purge -----------------------------------------
# apt-get remove, which says nothing of the web servers that are installed
# but stopped (Apache and lighttpd here).
remove() {
  guest_run apt-get remove -y -q orvokit >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
  ! grep -E 'cannot reload|invoke-rc\.d' "$work/remove.log" || fail "apt-get remove printed the lines above"
}
remove
status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
[ "$status" = 502 ] || fail "after apt-get remove, nginx answered $status, not 502"
running=$(guest_run sh -c 'pgrep -a -x SealForm; pgrep -a -x OrvoSandbox; pgrep -a -x OrvoSealer; systemctl list-units --no-legend "orvo-*"')
[ -z "$running" ] || fail "after apt-get remove, still there: $running"
guest_run test -e /run/orvokit/sealform.sock && fail "after apt-get remove, the socket file is still there"
guest_run test -e /run/orvokit/sealer.sock && fail "after apt-get remove, the sealer's socket file is still there"
# nginx still starts with the site's include line: the snippet is kept.
guest_run nginx -t -q || fail "after apt-get remove, nginx -t fails"
guest_run systemctl reload nginx || fail "after apt-get remove, nginx does not reload"
shop=$(curl -sS --max-time 10 "http://127.0.0.1:$port/shop.html")
[ "$shop" = "the shop" ] || fail "after apt-get remove, the shop's page got [$shop]"
status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
[ "$status" = 502 ] || fail "after apt-get remove and a reload, nginx answered $status, not 502"
echo "after apt-get remove: nginx -t and a reload pass, the shop's page answers, /cgi-bin/SealForm $status"
guest_run test -e /var/lib/orvokit/ledger.sqlite3 || fail "apt-get remove took the ledger, which only purge takes"
# The units stay enabled (their links), so that installed again they serve;
# the sealer's socket was enabled by the upgrade, since responders are.
expected="multi-user.target.wants/orvo-sandbox@1.service multi-user.target.wants/orvo-sealform@1.service \
multi-user.target.wants/orvo-sealform@2.service sockets.target.wants/orvo-sandbox.socket \
sockets.target.wants/orvo-sealer.socket sockets.target.wants/orvo-sealform.socket"
links() { guest_run sh -c 'cd /etc/systemd/system && ls -d *.wants/orvo-*' | paste -sd' '; }
[ "$(links)" = "$expected" ] || fail "after apt-get remove, the enabled units are [$(links)], not [$expected]"
loaded=$(guest_run systemctl show -p LoadState --value orvo-sealform.socket orvo-sealer.socket orvo-sandbox.socket | grep . | sort -u)
[ "$loaded" = not-found ] || fail "after apt-get remove, systemd still has the units loaded ($loaded): no daemon-reload"

record=$(guest_run dpkg-query -W -f '${db:Status-Abbrev} ' orvokit orvokit-sandbox 2>/dev/null)
[ "$record" = "rc  rc  " ] || fail "after apt-get remove, dpkg -l shows [$record], not rc for both (as doc/operations.md says)"

# Installed again, with no other command: the units that were enabled run
# again, the sealing address seals, and the sandbox finds its ledger.
guest_run sh -c 'apt-get install -y -q /tmp/kit-next/orvokit_next.deb /tmp/kit-next/orvokit-sandbox_next.deb' \
  >"$work/again.log" 2>&1 || { cat "$work/again.log"; fail "apt-get install after apt-get remove"; }
[ "$(links)" = "$expected" ] || fail "installed again, the enabled units are [$(links)], not [$expected]"
units="orvo-sealer.socket orvo-sealform.socket orvo-sealform@1.service orvo-sealform@2.service orvo-sandbox.socket orvo-sandbox@1.service"
states=$(guest_run systemctl is-active $units | paste -sd' ')
[ "$states" = "active active active active active active" ] || fail "installed again, $units are [$states]"
page=$(curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
grep -q 'value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"' <<<"$page" ||
  fail "installed again, the README's example order was not sealed through nginx: $page"
repeat=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "$sealed" "http://127.0.0.1:$trial_port/orvo-sandbox")
[ "$repeat" = 409 ] || fail "installed again, the sandbox answered $repeat to an order of its ledger"
guest_run test ! -e /var/lib/orvokit-units || fail "installed again, the list of units disabled by the remove is still there"
echo "installed again: the units that were enabled serve ($states), the order is sealed, the sandbox answers $repeat"
remove

# Purge takes the snippets: the lines that include them, which the guide's
# command finds, are taken out first, and then it finds none.
includes=$(guide_block operations nginx-includes)
[ -n "$includes" ] || die "doc/operations.md has no block nginx-includes"
found=$(guest_run sh -c "$includes")
echo "doc/operations.md nginx-includes:"; echo "$found" | sed 's/^/  | /'
written=$(grep -c 'include /etc/nginx/snippets/orvokit' "$work/site")
[ "$(grep -c 'include /etc/nginx/snippets/orvokit\(-trial\)\?.conf;' <<<"$found")" = "$written" ] ||
  fail "doc/operations.md's nginx-includes does not find the site's $written include lines"
sort -t: -k1,1 -k2,2nr <<<"$found" | while IFS=: read -r file line _; do
  guest_run sed -i "${line}d" "$file" </dev/null
done
left=$(guest_run sh -c "$includes")
[ -z "$left" ] || fail "with the lines taken out, doc/operations.md's nginx-includes still finds: $left"
guest_run sh -c 'nginx -t -q && systemctl reload nginx' || fail "nginx with the include lines taken out"

guest_run apt-get purge -y -q orvokit orvokit-sandbox liborvotools1 >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
record=$(guest_run dpkg-query -W -f '${db:Status-Abbrev}' orvokit orvokit-sandbox liborvotools1 2>/dev/null)
[ -z "$record" ] || fail "after apt-get purge, dpkg -l still shows [$record]"
guest_run nginx -t -q || fail "after apt-get purge as doc/operations.md says, nginx -t fails: $(guest_run nginx -t 2>&1)"
guest_run systemctl restart nginx || fail "after apt-get purge, nginx does not start"
shop=$(curl -sS --max-time 10 "http://127.0.0.1:$port/shop.html")
[ "$shop" = "the shop" ] || fail "after apt-get purge, the shop's page got [$shop]"
echo "after apt-get purge: nginx -t passes and nginx starts"
guest_run rm -rf /tmp/kit /tmp/kit-next
left=$(guest_run sh -c 'find / -xdev -path /proc -prune -o -path "*orvo*" ! -type d -print; getent passwd | cut -d: -f1 | grep orvo | sed "s/^/user and group /"' | sort)
listed=$(guide_block operations left-after-purge | sed -n -e 's|^\(/[^ ]*\).*|\1|p' -e 's|^\(user and group [^ ]*\).*|\1|p' | sort)
[ -n "$listed" ] || fail "doc/operations.md has no block left-after-purge"
echo "left after purge:"; echo "$left" | sed 's/^/  /'
[ "$left" = "$listed" ] || fail "what purge leaves differs from doc/operations.md's list:
$(diff <(echo "$listed") <(echo "$left"))"
cleanup=$(guide_block operations purge-leftovers)
guest_run sh -exc "$cleanup" || fail "doc/operations.md's purge-leftovers commands"
left=$(guest_run sh -c 'find / -xdev -path /proc -prune -o -path "*orvo*" -print; getent passwd | grep orvo; getent group | grep orvo')
[ -z "$left" ] || fail "after doc/operations.md's commands, still there: $left"

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal and nginx's error log:"
  guest_run journalctl --no-pager -n 60 -u 'orvo-*'
  guest_run tail -n 20 /var/log/nginx/error.log
  exit 1
}
echo "production path: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
