#!/usr/bin/env bash
# The sealer's faults, in a booted Debian 12 or 13 (GUEST_RELEASE, see
# guest.sh), the kit set up for production with nginx in front: the
# packages, the secret for the sealer's group, the sealer's and the
# responders' units.
#   The sealer killed with SIGKILL under 2,000 orders: no 502 from nginx, the
#   no-hash page at most for the two orders the responders had in flight, a
#   sealed order again within 1 s, the sockets and the responders untouched.
#   A library whose GenerateHash never returns, registered as a provider's:
#   every order gets the no-hash page within 3 s, the responders live on,
#   the health answer is 503 with a word, the sealer ends and comes back by
#   itself; back on the stand-in, orders are sealed. The same with a library
#   that hangs in orders alone, which the sealer serves until the first.
#   The provider's file deleted and every unit restarted: the no-hash page,
#   health 503 no-library, and after 30 s of orders no unit failed or given
#   up; the file put back and the sealer restarted, orders are sealed.
#   A responder taken over (a probe preloaded into orvo-sealform@2 that acts
#   once the responder serves, from the responder's thread and from a thread
#   of its own): ss.txt, the sealer's memory and folders stay closed, the
#   sealer answers it a hash; every thread of every responder runs under the
#   responder's seccomp filter.
#   systemctl stop and start of every unit of the kit: each process ends by
#   itself with status 0, none fails, and orders are sealed again.
#
#   sealer_test.sh DEB_DIR GUEST_LOAD PROVIDER_LIBRARY PROVIDER_SETTINGS HANGING_LIBRARY HANGING_ORDERS \
#     HIJACK_PROBE PROVIDER_HMAC
# (HANGING_LIBRARY hangs in every call; HANGING_ORDERS in orders alone.)
set -uo pipefail
deb_dir=$1 load=$2 provider_library=$3 provider_settings=$4 hanging_library=$5 hanging_orders=$6 hijack_probe=$7
provider_hmac=$8
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
for file in "$provider_library" "$provider_settings" "$hanging_library" "$hanging_orders" "$hijack_probe" "$provider_hmac"; do
  [ -f "$file" ] || die "no $file: build ProviderHash, HangingHash, HangingOrders and HijackProbe"
done
guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

# --- The kit for production -------------------------------------------------
guest_kit "$deb_dir" liborvotools1 orvokit >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of the kit"; }
"$load" --secret >"$work/secret.txt"
secret=$(cat "$work/secret.txt")
guest_run orvokit-install-secret -g orvokit-sealer /etc/orvokit <"$work/secret.txt" >/dev/null ||
  die "orvokit-install-secret -g orvokit-sealer /etc/orvokit"
services="orvo-sealer.service orvo-sealform@1.service orvo-sealform@2.service"
sockets="orvo-sealer.socket orvo-sealform.socket"
guest_run systemctl enable --now -q orvo-sealer.socket orvo-sealform.socket orvo-sealform@1.service \
  orvo-sealform@2.service || die "systemctl enable --now of the kit's units"
port=$(guest_free_port)
cat >"$work/site" <<CONF
server {
    listen 127.0.0.1:$port;
    include /etc/nginx/snippets/orvokit.conf;
}
CONF
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"

arch=$(guest_run dpkg-architecture -qDEB_HOST_MULTIARCH)
link=/usr/lib/$arch/libOrvoTools.so.1 name=libOrvoTools.so.1-$arch
body='OrderNumber=A1001&Amount=12.50&OrvoUrl=https://orvo.example/pay'
stand_in_hash=$(guest_run SealProbe "$secret" A1001 12.50 | grep -o '[0-9a-f]\{64\}')
provider_hash=$(python3 "$provider_hmac" "$secret" A1001 12.50)
[ -n "$stand_in_hash" ] && [ -n "$provider_hash" ] || die "SealProbe or provider_hmac.py gave no hash"

# One order through nginx: sets code (HTTP status), seconds (curl's time)
# and seal (the OrderHash, "no-hash" for the no-hash page, or "other").
order() {
  local answer
  answer=$(curl -sS --max-time 10 -o "$work/page" -w '%{http_code} %{time_total}' --data-binary "$body" \
    "http://127.0.0.1:$port/cgi-bin/SealForm" 2>&1)
  read -r code seconds <<<"$answer"
  seal=$(sed -n 's/.*name="OrderHash" value="\([0-9a-f]*\)".*/\1/p' "$work/page" | head -1)
  [ -z "$seal" ] && grep -q 'Unable to generate an OrderHash' "$work/page" && seal=no-hash
  [ -n "$seal" ] || seal=other
}
# Orders until one is sealed with HASH, for at most SECONDS: its time in $waited.
sealed_within() { # HASH SECONDS
  local start=$EPOCHREALTIME
  while :; do
    order
    waited=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    [ "$code" = 200 ] && [ "$seal" = "$1" ] && return 0
    awk -v w="$waited" -v s="$2" 'BEGIN { exit !(w > s) }' && return 1
    sleep 0.05
  done
}
health() { curl -sS --max-time 10 -w '\n%{http_code}' "http://127.0.0.1:$port/orvokit/sealform/health"; }
show() { # PROPERTY UNIT...: the units' values on one line
  guest_run sh -c 'p=$1; shift; for unit; do systemctl show -p "$p" --value "$unit"; done' sh "$@" | paste -sd' '
}
main_pids() { show MainPID orvo-sealform@1.service orvo-sealform@2.service; }
# No unit failed, none given up: each unit's Result and systemctl --failed.
units_well() { # WHEN
  local results failed
  results=$(show Result $sockets $services)
  [ "$results" = "success success success success success" ] ||
    fail "$1: the Results of $sockets $services are [$results]"
  failed=$(guest_run systemctl --failed --no-legend --plain | sed 's/^/  /')
  [ -z "$failed" ] || fail "$1: systemctl --failed lists:
$failed"
}

sealed_within "$stand_in_hash" 5 || die "the example order was not sealed with the stand-in's hash through nginx ($code $seal)"
units_well "set up"

# --- 1. The sealer killed with SIGKILL under load ----------------------------
responders=$(main_pids) restarts=$(show NRestarts orvo-sealform@1.service orvo-sealform@2.service)
kill_sealer() {
  killed=$(show MainPID orvo-sealer.service)
  guest_run kill -KILL "$killed"
  sealed_within "$stand_in_hash" 5
}
echo "the sealer killed with SIGKILL, under load:"
under_load kill_sealer
no_hash=$(sed -n 's/^ *\([0-9]*\) x a page that is not its own.*/\1/p' "$work/load.out" | awk '{ n += $1 } END { print n + 0 }')
echo "figure: kill -KILL of the sealer: $failed of 2000 orders failed ($no_hash error pages), a sealed order after $waited s"
! grep -q 'x status 502' "$work/load.out" || fail "nginx answered 502 while the sealer was killed"
# The sealer serves one order at a time, each responder asks for one: at
# most the two orders the responders had in flight are lost.
[ "$failed" -le 2 ] || fail "$failed orders failed when the sealer was killed, more than the 2 in flight"
awk -v w="$waited" 'BEGIN { exit !(w <= 1.0) }' || fail "no sealed order within 1 s of the sealer's kill ($waited s)"
[ "$(show MainPID orvo-sealer.service)" != "$killed" ] || fail "the sealer was not started again"
[ "$(show ActiveState $sockets)" = "active active" ] || fail "after the sealer's kill, the sockets are [$(show ActiveState $sockets)]"
[ "$(main_pids)" = "$responders" ] && [ "$(show NRestarts orvo-sealform@1.service orvo-sealform@2.service)" = "$restarts" ] ||
  fail "a responder restarted when the sealer was killed ($responders, now $(main_pids))"
units_well "after the sealer's kill"

# --- 2. A library that hangs, in the stand-in's place --------------------------
# Registered as a provider's library is (doc/provider.md), with a higher
# priority; then back to the stand-in as the guide goes back.
hanging_library() { # FILE WHAT: WHAT "every call" (the sealer's first too) or "orders"
  local file=$1 what=$2 hanging=/opt/hanging/lib/libHangingHash.so.1 slowest=0 answer status word now hung i
  guest_run mkdir -p /opt/hanging/lib
  guest_copy "$file" "$hanging"
  responders=$(main_pids) sealer_restarts=$(show NRestarts orvo-sealer.service)
  hung=$(guest_run journalctl -q --no-pager -u orvo-sealer.service -o cat | grep -c 'did not return within 2 seconds')
  guest_run update-alternatives --quiet --install "$link" "$name" "$hanging" 200 || fail "update-alternatives --install $hanging"
  # Hanging in every call, the sealer hangs in its first, before it says it
  # is ready: the restart's job fails, and systemd starts it again, and again.
  guest_run systemctl restart orvo-sealer.service 2>/dev/null
  for ((i = 0; i < 5; i++)); do
    order
    echo "  a library that hangs in $what: order $i: $code $seal in $seconds s"
    [ "$code" = 200 ] && [ "$seal" = no-hash ] ||
      fail "with a library that hangs in $what, an order got $code $seal, not the no-hash page"
    slowest=$(awk -v a="$slowest" -v b="$seconds" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v s="$slowest" 'BEGIN { exit !(s <= 3.0) }' || fail "with a library that hangs in $what, an order took $slowest s, more than 3"
  answer=$(health)
  status=$(tail -1 <<<"$answer") word=$(awk 'NR == 1 { print $1 }' <<<"$answer")
  now=$(show NRestarts orvo-sealer.service)
  echo "figure: a library that hangs in $what: the slowest of 5 orders took $slowest s; health $status $word;" \
    "the sealer restarted $((now - sealer_restarts)) times by itself"
  # A sealer that never serves is a problem of the health answer's; one that
  # hangs within orders alone still makes a fingerprint, and answers as it.
  [ "$what" != "every call" ] || { [ "$status" = 503 ] && [[ "$word" =~ ^(no-sealer|sealer-timeout|sealer-failed)$ ]]; } ||
    fail "with a library that hangs in $what, the health answer is [$answer], not 503 with the sealer's word"
  [ "$(main_pids)" = "$responders" ] || fail "with a library that hangs in $what, a responder restarted ($responders, now $(main_pids))"
  [ "$now" -gt "$sealer_restarts" ] || fail "with a library that hangs in $what, the sealer was not restarted ($now restarts)"
  [ "$(guest_run journalctl -q --no-pager -u orvo-sealer.service -o cat | grep -c 'did not return within 2 seconds')" -gt "$hung" ] ||
    fail "the sealer's journal does not say that the library's call hung in $what"
  guest_run update-alternatives --quiet --remove "$name" "$hanging" || fail "update-alternatives --remove $hanging"
  guest_run systemctl restart orvo-sealer.service || fail "systemctl restart orvo-sealer.service, back on the stand-in"
  sealed_within "$stand_in_hash" 5 || fail "back on the stand-in from a library that hangs in $what, the order is not sealed ($code $seal)"
  units_well "back on the stand-in from a library that hangs in $what"
}
hanging_library "$hanging_library" "every call"
hanging_library "$hanging_orders" "orders"

# --- 3. The provider's file deleted, the services restarted --------------------
provider=/opt/provider/lib/libProviderHash.so.7
guest_run mkdir -p /opt/provider/lib
guest_copy "$provider_library" "$provider"
guest_copy "$provider_settings" /opt/provider/lib/provider-settings
guest_run update-alternatives --quiet --install "$link" "$name" "$provider" 100 || fail "update-alternatives --install $provider"
guest_run systemctl restart orvo-sealer.service || fail "systemctl restart orvo-sealer.service with the provider's library"
sealed_within "$provider_hash" 5 || fail "with the provider's library, the order is not sealed with its hash ($code $seal)"
guest_run rm "$provider"
guest_run systemctl restart orvo-sealer.service 'orvo-sealform@*' || fail "systemctl restart with the provider's file gone"
restarts=$(show NRestarts $services)
answer=$(health)
[ "$(tail -1 <<<"$answer")" = 503 ] && [ "$(awk 'NR == 1 { print $1 }' <<<"$answer")" = no-library ] ||
  fail "with the provider's file gone, the health answer is [$answer], not 503 no-library"
start=$SECONDS orders=0 sealed_anyway=0
while ((SECONDS - start < 30)); do
  order
  orders=$((orders + 1))
  [ "$code" = 200 ] && [ "$seal" = no-hash ] || sealed_anyway=$((sealed_anyway + 1))
done
echo "figure: the provider's file gone: $orders orders in 30 s, $sealed_anyway not the no-hash page"
[ "$sealed_anyway" = 0 ] || fail "with the provider's file gone, $sealed_anyway of $orders orders did not get the no-hash page"
[ "$(show NRestarts $services)" = "$restarts" ] || fail "with the provider's file gone, units restarted: [$(show NRestarts $services)]"
units_well "after 30 s of orders with the provider's file gone"
guest_copy "$provider_library" "$provider"
guest_run systemctl restart orvo-sealer.service || fail "systemctl restart orvo-sealer.service, the file back"
sealed_within "$provider_hash" 5 || fail "with the provider's file back, the order is not sealed with its hash ($code $seal)"
guest_run update-alternatives --quiet --remove "$name" "$provider" &&
  guest_run systemctl restart orvo-sealer.service || fail "back to the stand-in from the provider's library"
sealed_within "$stand_in_hash" 5 || fail "back on the stand-in, the order is not sealed ($code $seal)"

# --- 4. A responder taken over ------------------------------------------------
probe=/usr/local/lib/orvokit-hijack-probe.so
guest_copy "$hijack_probe" "$probe"
guest_run chmod 0644 "$probe"
sealer=$(show MainPID orvo-sealer.service)
paths=/proc/self/status:/etc/orvokit/ss.txt:/etc/orvokit:/proc/$sealer/mem:/proc/$sealer/environ:/run/orvokit/sealer
guest_run mkdir -p /etc/systemd/system/orvo-sealform@2.service.d
guest_run sh -c 'cat >/etc/systemd/system/orvo-sealform@2.service.d/hijack.conf' <<CONF
[Service]
Environment=LD_PRELOAD=$probe ORVO_HIJACK_PATHS=$paths ORVO_HIJACK_SEALER=/run/orvokit/sealer.sock
CONF
guest_run systemctl daemon-reload
guest_run systemctl restart orvo-sealform@2.service || fail "orvo-sealform@2 does not start with the probe"
hijacked=$(show MainPID orvo-sealform@2.service) restarts=$(show NRestarts orvo-sealform@2.service)
# The instance's count, kept across its restarts (its counters' slot).
sealed_by_probed() { show StatusText orvo-sealform@2.service | sed -n 's/^serving; \([0-9,]*\) sealed.*/\1/p' | tr -d ,; }
sleep 1.5 # the status line follows within about a second
before=$(sealed_by_probed)
[ -n "$before" ] || fail "the probed responder's status line is [$(show StatusText orvo-sealform@2.service)]"
# Orders, four at a time, until the probed responder has sealed some: with
# the other responder stopped meanwhile, so that every order reaches it (one
# responder of two may otherwise take them all).
guest_run systemctl stop orvo-sealform@1.service || fail "systemctl stop orvo-sealform@1"
for ((i = 0; i < 20; i++)); do
  posts=()
  for ((j = 0; j < 4; j++)); do
    curl -sS --max-time 10 -o /dev/null --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm" &
    posts+=($!)
  done
  wait "${posts[@]}" # not a bare wait, which would wait for the guest too
  sleep 1.2
  now=$(sealed_by_probed)
  [ "${now:-0}" -gt "${before:-0}" ] && break
done
guest_run systemctl start orvo-sealform@1.service || fail "systemctl start orvo-sealform@1"
echo "orvo-sealform@2 with the probe: $(show StatusText orvo-sealform@2.service)"
[ "${now:-0}" -gt "${before:-0}" ] || fail "the probed responder sealed no order (${before:-?} before, as after)"
guest_run kill -USR2 "$hijacked"
probed() { guest_run journalctl -q --no-pager -u orvo-sealform@2.service -o cat | grep '^hijack '; }
for ((i = 0; i < 100; i++)); do
  lines=$(probed)
  grep -qx 'hijack thread: done' <<<"$lines" && break
  sleep 0.1
done
sed 's/^/  /' <<<"$lines"
grep -qx 'hijack start: open /proc/self/status: opened, read 1 byte(s)' <<<"$lines" ||
  fail "before confinement, the probe could not open /proc/self/status: it cannot tell an open from a refusal"
for who in main thread; do
  for path in ${paths//:/ }; do
    grep -q "^hijack $who: open $path: refused " <<<"$lines" ||
      fail "the probe in the responder's $who thread was not refused $path"
  done
  grep -qx "hijack $who: sealer: sealed $stand_in_hash" <<<"$lines" ||
    fail "the probe in the responder's $who thread was not answered the hash by the sealer"
done
[ "$(show MainPID orvo-sealform@2.service)" = "$hijacked" ] && [ "$(show NRestarts orvo-sealform@2.service)" = "$restarts" ] ||
  fail "the probed responder died (it was $hijacked, now $(show MainPID orvo-sealform@2.service))"
for pid in $(main_pids); do
  filters=$(guest_run sh -c 'grep -H "^Seccomp:" /proc/$1/task/*/status' sh "$pid")
  echo "responder $pid: $(wc -l <<<"$filters") thread(s): $(sed 's|.*/task/\([0-9]*\)/status:Seccomp:\t*|\1:|' <<<"$filters" | paste -sd' ')"
  [ -n "$filters" ] && ! grep -vq $'Seccomp:\t2$' <<<"$filters" || fail "a thread of responder $pid has no filter: $filters"
done
[ "$(guest_run ls /proc/"$hijacked"/task | wc -l)" -ge 2 ] || fail "the probed responder has no thread of the probe's"
sealed_within "$stand_in_hash" 5 || fail "after the probe, the order is not sealed ($code $seal)"
guest_run rm -r /etc/systemd/system/orvo-sealform@2.service.d
guest_run systemctl daemon-reload
guest_run systemctl restart orvo-sealform@2.service || fail "orvo-sealform@2 does not start without the probe"

# --- Stop and start every unit of the kit --------------------------------------
guest_run systemctl stop orvo-sealform@1.service orvo-sealform@2.service orvo-sealform.socket orvo-sealer.service \
  orvo-sealer.socket || fail "systemctl stop of the kit's units"
ends=$(show ExecMainCode $services)/$(show ExecMainStatus $services)
[ "$ends" = "1 1 1/0 0 0" ] || fail "stopped, $services ended [code $ends], not each exited with status 0"
units_well "stopped"
guest_run systemctl start orvo-sealer.socket orvo-sealform.socket orvo-sealer.service orvo-sealform@1.service \
  orvo-sealform@2.service || fail "systemctl start of the kit's units"
sealed_within "$stand_in_hash" 5 || fail "started again, the order is not sealed ($code $seal)"
units_well "started again"

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal:"
  guest_run journalctl --no-pager -n 80 -u 'orvo-*'
  exit 1
}
echo "the sealer's faults: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
