#!/usr/bin/env bash
# The package's units on TCP: a booted Debian (tests/guest/guest.sh) as
# the application host app1 (10.231.0.11) in a network namespace of its own
# (netns.sh), the package installed, its units started on their Unix socket,
# then moved to TCP by the drop-ins and the restart
# the guide's doc/hosts.md gives, nginx in the web host (10.231.0.5) with the package's
# nginx-orvokit-hosts.conf. It checks, and prints, what keeps other machines
# out on TCP:
#   the service's Environment=FCGI_WEB_SERVER_ADDRS: the web host served
#     (500 varied orders, every page byte for byte), another host (10.231.0.99)
#     closed at once;
#   the socket unit's IPAddressAllow=/IPAddressDeny= (cgroup BPF): printed
#     only, since a guest without resource controllers may not enforce it.
# Through the web host, the host's own health and counters answers at the
# package's location for each host. Then the guide's way back to the Unix
# socket: the TCP address closed, nginx on the host seals with orvokit.conf.
#
#   units_test.sh SOURCE_DIR DEB_DIR GUEST_LOAD    (DEB_DIR: the folder of the kit's packages)
set -uo pipefail
source_dir=$1 deb_dir=$2 load=$3
here="$(cd "$(dirname "$0")" && pwd)"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
. "$here/netns.sh"
. "$here/../guest/guest.sh"
web_addr=10.231.0.5 app1_addr=10.231.0.11 other_addr=10.231.0.99
port=9000 http=8080

work=$(mktemp -d)
chmod 755 "$work"
netns_switch
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_host web $web_addr
netns_host app1 $app1_addr
netns_host other $other_addr
GUEST_NETNS=$ns-app1 guest_boot
booted=$?
trap 'guest_stop; netns_cleanup; rm -rf "$work"' EXIT # guest_boot set its own
[ $booted = 0 ] || die "the guest did not boot"

guest_kit "$deb_dir" liborvotools1 orvokit >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of the package"; }
installed=$("$load" --secret | guest_run orvokit-install-secret /etc/orvokit) || die "orvokit-install-secret"
fingerprint=$(sed -n 's/^orvokit-install-secret: its fingerprint is //p' <<<"$installed")

# The drop-ins of the guide's doc/hosts.md.
units_block() {
  awk -v mark="<!-- hosts: $1 -->" '
    $0 == mark { inside = 1; next }
    inside && /^    / { print substr($0, 5); seen = 1; next }
    inside && /^$/ { if (seen) print ""; next }
    inside && seen { exit }
  ' "$source_dir/doc/hosts.md" | sed "s/10\.0\.0\.11:/$app1_addr:/; s/10\.0\.0\.5\b/$web_addr/g"
}
drop_in() { # UNIT TEXT
  guest_run mkdir -p "/etc/systemd/system/$1.d" &&
    printf '%s\n' "$2" | guest_run sh -c "cat >/etc/systemd/system/$1.d/tcp.conf"
}
socket=$(units_block socket-tcp) service=$(units_block service-tcp)
[ -n "$socket" ] && [ -n "$service" ] || die "doc/hosts.md has no blocks socket-tcp and service-tcp"
echo "socket drop-in:"; echo "$socket" | sed 's/^/  | /'
echo "service drop-in:"; echo "$service" | sed 's/^/  | /'
# The units running on their Unix socket, as a shop has them, then moved.
guest_run systemctl enable -q --now orvo-sealform.socket orvo-sealform@1 orvo-sealform@2 ||
  die "the units did not start"
drop_in orvo-sealform.socket "$socket"
drop_in orvo-sealform@.service "$service"
restart=$(units_block restart)
[ -n "$restart" ] || die "doc/hosts.md has no block restart"
guest_run sh -ec "$restart" || die "doc/hosts.md's restart commands"
guest_run test ! -e /run/orvokit/sealform.sock || fail "the Unix socket's file is left after the move to TCP"

probe() { in_host "$1" python3 "$here/fcgi_probe.py" $app1_addr $port; }
answer=$(probe web)
set -- $answer
[ "${2:-}" = closed ] && [ "${1:-0}" -gt 100 ] || {
  guest_run journalctl -q -u 'orvo-sealform*' --no-pager | tail -20
  fail "the web host's own request got [$answer], not a page"
}
answer=$(probe other)
[ "$answer" = "0 closed" ] || fail "the unlisted host got [$answer], not a connection closed without a byte"
echo "units on TCP: web host [$(probe web)] bytes; unlisted host [$answer]"

# nginx in the web host, the one application host as its upstream, and the
# guide's upstream of that host alone for its answers.
alone=$(units_block upstream | grep "^upstream orvokit_sealform_app1 { server $app1_addr:$port; }$")
[ -n "$alone" ] || die "doc/hosts.md's upstream block has no upstream orvokit_sealform_app1 of 10.0.0.11:$port"
web_nginx "$work/nginx" $http "$source_dir" "upstream orvokit_sealform { server $app1_addr:$port; } $alone" "access_log off;"
in_host web "$load" $http "$work/ready" 500 0 | sed 's/^/  load: /'
[ "${PIPESTATUS[0]}" = 0 ] || fail "orders failed through the units on TCP"
# Both instances' counts, summed by the host, through the web host.
answer=$(in_host web curl -sS --max-time 10 "http://127.0.0.1:$http/orvokit/sealform/hosts/app1/health")
[ -n "$fingerprint" ] && [ "$answer" = "ok $fingerprint" ] ||
  fail "app1's health through the web host: [$answer], not ok $fingerprint"
sealed=$(in_host web curl -sS --max-time 10 "http://127.0.0.1:$http/orvokit/sealform/hosts/app1/metrics" |
  sed -n 's/^orvokit_sealform_orders_sealed_total //p')
[ "$sealed" = 500 ] || fail "app1's counters through the web host say [$sealed] sealed, not 500"
echo "through the web host: app1's health [$answer], $sealed orders sealed"

# The socket moved to another address while orders arrive, as doc/hosts.md's
# "Changing the socket's address" says: a stand-in responder on a spare
# address, which nginx uses only while the others fail, carries the orders
# for the moment the socket unit is restarted. Nothing may fail.
move=$(units_block move-socket) standby=$(units_block move-standby) during=$(units_block move-upstream)
restart=$(units_block move-restart) after=$(units_block move-after) finish=$(units_block move-finish)
[ -n "$move" ] && [ -n "$standby" ] && [ -n "$during" ] && [ -n "$restart" ] && [ -n "$after" ] &&
  [ -n "$finish" ] || die "doc/hosts.md lacks a block of the move (move-socket ... move-finish)"
new_port=$(echo "$move" | sed -n "s/^ListenStream=$app1_addr:\([0-9]*\)$/\1/p")
[ -n "$new_port" ] || die "the move's drop-in names no address of app1"
# The other hosts of the guide's upstream are not in this test.
upstream_of() { echo "$1" | grep -v '10\.0\.0\.12'; }
drop_in orvo-sealform.socket "$move"
guest_run sh -ec "$standby" >/dev/null || die "the guide's stand-in commands"
# The stand-in must serve, or it would carry nothing when it is needed.
standby_port=$(echo "$standby" | sed -n "s/.*ListenStream=$app1_addr:\([0-9]*\).*/\1/p")
answer=$(in_host web python3 "$here/fcgi_probe.py" $app1_addr "${standby_port:-0}")
[ "${answer#* }" = closed ] && [ "${answer%% *}" -gt 100 ] || fail "the stand-in answered [$answer], not a page"
# The load runs while the socket is restarted. nginx's reloads, before and
# after, are left out of it: a reload closes the clients' idle keep-alive
# connections, which a browser meets by sending the request again and this
# load, which never retries, would count as lost.
web_nginx "$work/nginx" $http "$source_dir" "$(upstream_of "$during")" "access_log off;"
sleep 1 # the old workers finish what they hold
: >"$work/nginx/error.log"
in_host web "$load" $http "$work/ready" 3000 3 >"$work/move.out" 2>&1 &
mover=$!
for ((i = 0; i < 600; i++)); do [ -e "$work/ready" ] && break; sleep 0.05; done
guest_run sh -ec "$restart" || fail "the guide's restart of the socket"
kill -0 $mover 2>/dev/null || fail "the load had ended before the socket's restart ended"
wait $mover
# Each order that met the restart (refused, reset) and went on to the next
# server leaves a line in nginx's error log.
retried=$(grep -c 'upstream' "$work/nginx/error.log")
web_nginx "$work/nginx" $http "$source_dir" "$(upstream_of "$after")" "access_log off;"
sleep 1 # the old workers finish what they hold
guest_run sh -ec "$finish" || fail "the guide's end of the stand-in"
sed 's/^/  load: /' "$work/move.out"
failed=$(sed -n 's/^orders .* failed \([0-9]*\) .*/\1/p' "$work/move.out")
[ "$failed" = 0 ] || { tail -5 "$work/nginx/error.log"; fail "moving the socket to port $new_port under load: ${failed:-?} orders failed"; }
echo "figure: socket moved from port $port to $new_port under load: ${failed:-?} of 3000 orders failed;" \
  "$retried attempts met the restart and went on to the next server"
port=$new_port
answer=$(probe web)
[ "${answer#* }" = closed ] && [ "${answer%% *}" -gt 100 ] || fail "the new address answered [$answer], not a page"
guest_run systemctl is-active -q orvo-sealform-standby.socket && fail "the stand-in is still there"
# The same restart without a stand-in, for comparison: measured, not judged.
: >"$work/nginx/error.log"
in_host web "$load" $http "$work/ready" 3000 3 >"$work/move.out" 2>&1 &
mover=$!
for ((i = 0; i < 600; i++)); do [ -e "$work/ready" ] && break; sleep 0.05; done
guest_run sh -ec "$restart"
wait $mover
echo "figure: the same restart without the stand-in: $(sed -n 's/^orders .* failed \([0-9]*\) .*/\1/p' "$work/move.out")" \
  "of 3000 orders failed"

# The socket unit's own allow-list, without FCGI_WEB_SERVER_ADDRS: printed.
guest_run systemctl stop orvo-sealform@1 orvo-sealform@2 orvo-sealform.socket
printf '[Service]\nUnsetEnvironment=FCGI_WEB_SERVER_ADDRS\n' |
  guest_run sh -c 'cat >/etc/systemd/system/orvo-sealform@.service.d/unset.conf'
printf '[Socket]\nIPAddressAllow=%s\nIPAddressDeny=any\n' $web_addr |
  guest_run sh -c 'cat >/etc/systemd/system/orvo-sealform.socket.d/allow.conf'
guest_run systemctl daemon-reload
guest_run systemctl start orvo-sealform.socket orvo-sealform@1 || fail "the units with IPAddressAllow did not start"
echo "socket unit's IPAddressAllow=$web_addr IPAddressDeny=any alone: web host [$(probe web)]," \
  "unlisted host [$(probe other)]"

# Back to the Unix socket as doc/hosts.md says (this test's own drop-ins
# taken out first), and the host's own nginx with orvokit.conf in front.
guest_run rm /etc/systemd/system/orvo-sealform@.service.d/unset.conf /etc/systemd/system/orvo-sealform.socket.d/allow.conf
back=$(units_block socket-unix)
[ -n "$back" ] || die "doc/hosts.md has no block socket-unix"
guest_run sh -ec "$back" || fail "doc/hosts.md's way back to the Unix socket"
answer=$(guest_run stat -c '%a %U %G' /run/orvokit/sealform.sock 2>&1)
[ "$answer" = "660 root www-data" ] || fail "back on the Unix socket, its file is [$answer]"
answer=$(probe web)
[ "$answer" = "0 refused" ] || fail "back on the Unix socket, the TCP address answered [$answer]"
printf 'server {\n    listen 127.0.0.1:80;\n    include /etc/nginx/snippets/orvokit.conf;\n}\n' |
  guest_run sh -c 'cat >/etc/nginx/sites-enabled/default'
guest_run systemctl start nginx || fail "nginx with orvokit.conf on the host"
answer=$(guest_run curl -sS --max-time 10 -d 'OrderNumber=A1001&OrvoUrl=u' http://127.0.0.1/cgi-bin/SealForm)
[[ "$answer" =~ name=\"OrderHash\"\ value=\"[0-9a-f]{64}\" ]] ||
  fail "back on the Unix socket, nginx's order page: ${answer:0:300}"
answer=$(guest_run curl -sS --max-time 10 http://127.0.0.1/orvokit/sealform/health)
[ "$answer" = "ok $fingerprint" ] || fail "back on the Unix socket, the health answer: [$answer]"
echo "back on the Unix socket: the TCP address refused, nginx with orvokit.conf seals, health [$answer]"

[ $failures = 0 ] && echo "PASS" || { echo "$failures failure(s)"; exit 1; }
