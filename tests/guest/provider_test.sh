#!/usr/bin/env bash
# Going live with the provider's library as doc/provider.md says, in a booted
# Debian 12 or 13 (GUEST_RELEASE, see guest.sh), the kit set up for
# production as doc/fastcgi.md writes it, nginx in front, and the trial
# sandbox beside it. The test provider's library (tests/provider) stands for
# the real one.
#   Before: the pages are sealed with the stand-in, and the health header,
#   the counters, the status line and SealProbe --library say so; the shipped
#   alert OrvokitSealsWithStandIn fires in a Prometheus on the host.
#   The switch (the guide's own commands) under load: no order fails, every
#   page is sealed with one library or the other (GuestLoad --either), the
#   stand-in's first, the provider's last.
#   After: only the provider's pages; the sandbox, restarted, accepts the
#   provider's seal; all four name the provider's file; the alert stops.
#   An upgrade of the kit keeps the provider's library, and so do apt-get
#   remove and purge of the kit: its file and alternative stay.
#
#   provider_test.sh SOURCE_DIR DEB_DIR GUEST_LOAD PROVIDER_LIBRARY PROVIDER_SETTINGS
#
# PROVIDER_SETTINGS is the settings file that the provider's library reads
# beside its own file: it goes beside the library in the guest.
set -uo pipefail
source_dir=$1 deb_dir=$2 load=$3 provider_library=$4 provider_settings=$5
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
[ -f "$provider_library" ] && [ -f "$provider_settings" ] || die "no $provider_library or $provider_settings: build ProviderHash"
register=$(guide_block provider provider-register)
in_use=$(guide_block provider provider-in-use)
[ -n "$register" ] && [ -n "$in_use" ] || die "doc/provider.md has no block provider-register or provider-in-use"
guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

# --- The kit for production, the sandbox beside it -------------------------
guest_kit "$deb_dir" liborvotools1 orvokit orvokit-sandbox >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of the kit"; }
setup=$(guide_block fastcgi production-setup)
"$load" --secret >"$work/secret.txt"
guest_run mkdir -p /root/shop
guest_copy "$work/secret.txt" /root/shop/secret.txt
guest_run sh -ec "cd /root/shop && $setup" || die "the guide's production-setup commands"
printf %s "$(cat "$work/secret.txt")" | guest_run orvokit-install-secret /etc/orvokit-sandbox >/dev/null ||
  die "orvokit-install-secret /etc/orvokit-sandbox"
guest_run systemctl enable --now -q orvo-sandbox.socket orvo-sandbox@1.service || die "the sandbox's units"

port=$(guest_free_port) trial_port=$(guest_free_port) tls_port=$(guest_free_port)
# The guide's server block on a free port, for the shipped scrape job.
. "$here/../support/tls.sh"
tls_certificate "$work" shop.example || die "a certificate for shop.example"
guest_copy "$work/shop.example.pem" /etc/nginx/shop.example.pem
guest_copy "$work/shop.example.key" /etc/nginx/shop.example.key
server_block=$(guide_block fastcgi nginx-server |
  sed -e "s/^\( *listen \)443 ssl;$/\1127.0.0.1:$tls_port ssl;/" \
    -e 's|^\( *\)# \.\.\. your certificate.*|\1ssl_certificate /etc/nginx/shop.example.pem;\n\1ssl_certificate_key /etc/nginx/shop.example.key;|')
grep -q "listen 127.0.0.1:$tls_port ssl;" <<<"$server_block" || die "doc/fastcgi.md's nginx-server block has no 'listen 443 ssl;'"
cat >"$work/site" <<CONF
server {
    listen 127.0.0.1:$port;
    include /etc/nginx/snippets/orvokit.conf;
}
$server_block
server {
    listen 127.0.0.1:$trial_port;
    include /etc/nginx/snippets/orvokit-trial.conf;
}
CONF
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"

# Debian's Prometheus on the host, with the shipped scrape job and rules as
# production_test.sh runs them; the alerts' minute is 2 s here, so that the
# test sees OrvokitSealsWithStandIn fire and stop within a few evaluations.
prom=$work/prometheus prom_port=$(guest_free_port)
mkdir -p "$prom"
sed 's/^\( *for: \)1m$/\12s/' "$source_dir/conf/prometheus-orvokit-rules.yml" >"$prom/prometheus-orvokit-rules.yml"
sed -e "s/\"127.0.0.1:443\"/\"127.0.0.1:$tls_port\"/" -e 's/_interval: 15s/_interval: 1s/' \
  -e "s|^\( *\)server_name: shop.example$|&\n\1ca_file: $work/shop.example.pem|" \
  "$source_dir/conf/prometheus-orvokit.yml" >"$prom/prometheus.yml"
grep -q "127.0.0.1:$tls_port" "$prom/prometheus.yml" && grep -q ca_file "$prom/prometheus.yml" ||
  die "the shipped scrape job has no target 127.0.0.1:443 or no server_name shop.example"
prometheus --config.file="$prom/prometheus.yml" --storage.tsdb.path="$prom/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$prom/log" 2>&1 &
prom_pid=$!
trap 'kill $prom_pid 2>/dev/null; wait $prom_pid 2>/dev/null; guest_stop; rm -rf "$work"' EXIT
stand_in_alert() { # waits, at most 20 s, until the alert's state is $1 (nothing: gone)
  local i state
  for ((i = 0; i < 40; i++)); do
    state=$(curl -sS --max-time 5 "http://127.0.0.1:$prom_port/api/v1/alerts" | python3 -c 'import json, sys
print(" ".join(a["state"] for a in json.load(sys.stdin)["data"]["alerts"] if a["labels"]["alertname"] == "OrvokitSealsWithStandIn"))' 2>/dev/null)
    [ "$state" = "$1" ] && break
    sleep 0.5
  done
  echo "Prometheus' alert OrvokitSealsWithStandIn: [${state:-none}]"
  [ "$state" = "$1" ]
}

# --- Which library seals ----------------------------------------------------
arch=$(guest_run dpkg-architecture -qDEB_HOST_MULTIARCH)
stand_in=$(guest_run readlink -f "/usr/lib/$arch/libOrvoTools.so.1")
[[ "$stand_in" == "/usr/lib/$arch/orvokit/libOrvoTools.so.1."* ]] || die "libOrvoTools.so.1 leads to [$stand_in], not the stand-in"
provider=/opt/provider/lib/libProviderHash.so.7
body='OrderNumber=A1001&Amount=12.50&OrvoUrl=https://orvo.example/pay'
secret=$(cat "$work/secret.txt")
provider_hash() { python3 "$source_dir/tests/provider/provider_hmac.py" "$secret" "$@"; }
stand_in_hash=3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3 # the README's
readme_hash() { curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm" |
  sed -n 's/.*name="OrderHash" value="\([0-9a-f]*\)".*/\1/p'; }
# The guide's commands that show the library in use (the health answer asked
# through this test's port), and the counters: each names KIND and FILE.
expect_library() { # KIND FILE
  local kind=$1 file=$2 yes=no shown expected metric identity device inode
  [ "$kind" = stand-in ] && yes=yes
  sleep 1.5 # the STATUS= line follows within about a second
  shown=$(guest_run sh -c "$(sed "s|http://127.0.0.1/|http://127.0.0.1:$port/|" <<<"$in_use")" 2>&1 | tr -d '\r' | sed 's/^ *//')
  echo "doc/provider.md provider-in-use:"; echo "$shown" | sed 's/^/  | /'
  read -r device inode < <(guest_run stat -c '%Hd:%Ld %i' "$file")
  identity="device $device, inode $inode"
  expected="Library:  $file
Identity:  $identity
Stand-in:  $yes
Orvokit-Library: $kind $file ($identity)"
  [ "$(head -4 <<<"$shown")" = "$expected" ] || fail "SealProbe --library and the health answer do not say $kind $file"
  [ "$(grep -c "^Status: \"serving; .*; $kind library $file\"$" <<<"$shown")" = 2 ] ||
    fail "the status lines of both responders do not end with $kind library $file"
  metric=$(curl -sS --max-time 10 "http://127.0.0.1:$port/orvokit/sealform/metrics" | grep '^orvokit_sealform_library_info')
  [ "$metric" = "orvokit_sealform_library_info{path=\"$file\",device=\"$device\",inode=\"$inode\",stand_in=\"$yes\"} 1" ] ||
    fail "the counters say [$metric], not $file ($identity) stand_in=$yes"
}

echo "before:"
[ "$(readme_hash)" = "$stand_in_hash" ] || fail "the README's order is not sealed with the stand-in's hash: [$(readme_hash)]"
expect_library stand-in "$stand_in"
stand_in_alert firing || fail "sealing with the stand-in, OrvokitSealsWithStandIn does not fire"

# --- The switch, as the guide says, under load --------------------------------
guest_run mkdir -p /opt/provider/lib
guest_copy "$provider_library" "$provider"
guest_copy "$provider_settings" "$(dirname "$provider")/provider-settings"
echo "doc/provider.md provider-register:"; echo "$register" | sed 's/^/  | /'
switch() { guest_run sh -ec "$register" || fail "doc/provider.md's provider-register commands"; }
echo "the switch, under load:"
load_options=--either under_load switch
[ "$failed" = 0 ] || fail "$failed orders failed while the sealer switched library"
read -r by_stand_in by_provider first last < <(sed -n 's/^sealed stand-in \([0-9]*\) provider \([0-9]*\) first \([a-z-]*\) last \([a-z-]*\)$/\1 \2 \3 \4/p' "$work/load.out")
[ "${by_stand_in:-0}" -gt 0 ] && [ "${by_provider:-0}" -gt 0 ] && [ "$first" = stand-in ] && [ "$last" = provider ] ||
  fail "under the switch, not the stand-in's pages first and the provider's last"
echo "figure: switch: $failed failed, ${by_stand_in:-?} sealed by the stand-in, ${by_provider:-?} by the provider; took $took s"

# --- After ----------------------------------------------------------------------
echo "after:"
"$load" --either "$port" "$work/ready" 200 1 >"$work/after.out" 2>&1
sed 's/^/  /' "$work/after.out"
grep -qx 'sealed stand-in 0 provider 200 first provider last provider' "$work/after.out" ||
  fail "after the switch, not every page is sealed with the provider's hash"
readme=$(provider_hash A1001 12.50)
[ "$(readme_hash)" = "$readme" ] || fail "the README's order is sealed [$(readme_hash)], not with the provider's $readme"
expect_library provider "$provider"
guest_run systemctl restart orvo-sandbox@1.service
sandbox() { # ORDER-NUMBER HASH: the sandbox's status
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}' \
    --data-binary "OrderNumber=$1&Amount=9.99&OrderHash=$2" "http://127.0.0.1:$trial_port/orvo-sandbox"
}
verdict=$(sandbox P7001 "$(provider_hash P7001 9.99)")
[ "$verdict" = 200 ] || fail "the sandbox answered $verdict to an order with the provider's seal"
# The stand-in's seal of another order, from the stand-in's own folder.
stand_in_seal=$(guest_run env LD_LIBRARY_PATH="/usr/lib/$arch/orvokit" SealProbe "$secret" P7002 9.99 | grep -o '[0-9a-f]\{64\}')
verdict=$(sandbox P7002 "$stand_in_seal")
[ "$verdict" = 422 ] || fail "the sandbox answered $verdict, not 422, to an order with the stand-in's seal"
stand_in_alert "" || fail "sealing with the provider's library, OrvokitSealsWithStandIn still fires"

# --- An upgrade of the kit, then remove and purge, keep the provider's ----------
version=$(guest_run dpkg-query -W -f '${Version}' orvokit)
guest_run mkdir -p /tmp/kit-next
for package in liborvotools1 orvokit orvokit-sandbox; do
  rm -rf "$work/next"
  dpkg-deb -R "$deb_dir/${package}_$version"_*.deb "$work/next" || die "unpacking $package $version"
  sed -i -e "s/^Version: .*/Version: $version+guest1/" -e "s/(= $version)/(= $version+guest1)/g" "$work/next/DEBIAN/control"
  dpkg-deb -b "$work/next" "$work/${package}_next.deb" >/dev/null || die "repacking $package"
  guest_copy "$work/${package}_next.deb" "/tmp/kit-next/${package}_next.deb"
done
main_pids() { guest_run systemctl show -p MainPID --value orvo-sealform@1.service orvo-sealform@2.service | paste -sd' '; }
pids_before=$(main_pids)
guest_run sh -c 'apt-get install -y -q /tmp/kit-next/*.deb' >"$work/upgrade.log" 2>&1 ||
  { cat "$work/upgrade.log"; fail "apt-get install of the upgrade"; }
installed=$(guest_run dpkg-query -W -f '${Version} ' liborvotools1 orvokit orvokit-sandbox)
[ "$installed" = "$version+guest1 $version+guest1 $version+guest1 " ] || fail "the upgrade is not installed: [$installed]"
# What follows holds for responders that loaded the library after the upgrade.
for pid in $pids_before; do
  [[ " $(main_pids) " != *" $pid "* ]] || fail "responder $pid was not restarted by the upgrade ($(main_pids))"
done
echo "after the upgrade to $version+guest1:"
[ "$(readme_hash)" = "$readme" ] || fail "after the upgrade, the README's order is sealed [$(readme_hash)], not with the provider's"
expect_library provider "$provider"

name=libOrvoTools.so.1-$arch
kept() { # WHEN
  local query
  query=$(guest_run update-alternatives --query "$name" 2>&1)
  grep -qx "Value: $provider" <<<"$query" && grep -qx "Alternative: $provider" <<<"$query" ||
    fail "after $1, update-alternatives --query $name says: $query"
  [ "$(guest_run readlink -f "/usr/lib/$arch/libOrvoTools.so.1")" = "$provider" ] ||
    fail "after $1, libOrvoTools.so.1 leads to [$(guest_run readlink -f "/usr/lib/$arch/libOrvoTools.so.1")]"
  guest_run cmp -s "$provider" - <"$provider_library" || fail "after $1, $provider is not the provider's file"
  echo "after $1: $(grep -E '^(Value|Alternative):' <<<"$query" | paste -sd' ')"
}
for command in remove purge; do
  guest_run apt-get "$command" -y -q orvokit orvokit-sandbox liborvotools1 >"$work/$command.log" 2>&1 ||
    { cat "$work/$command.log"; fail "apt-get $command"; }
  kept "apt-get $command"
done

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal:"
  guest_run journalctl --no-pager -n 60 -u 'orvo-*'
  exit 1
}
echo "provider's library: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
