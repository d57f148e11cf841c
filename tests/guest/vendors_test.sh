#!/usr/bin/env bash
# Vendors' order-hash libraries (tests/provider/VendorHash.c), each keeping one
# habit on every call (a nonce through OpenSSL, a worker thread, syslog, a
# licence file, a local time stamp), registered in turn as doc/provider.md
# says, in a booted Debian 12 or 13 (GUEST_RELEASE, see guest.sh): the kit set
# up for production as doc/fastcgi.md writes it, nginx in front; and SealForm
# as CGI under lighttpd, ss.txt beside it. With each library:
#   Production: the guide's provider-register commands (the provider's file
#   swapped for the vendor's); then every page through nginx is sealed with
#   the vendor's hash (vendor_hmac.py), orders with empty values and bytes
#   above 127 among them. The library is loaded by the sealing process of
#   its own (orvo-sealer.service, socket-activated on /run/orvokit/sealer.sock
#   by orvo-sealer.socket, user orvokit-sealer), not by the responders, which
#   reach it through ORVO_SEALER=/run/orvokit/sealer.sock. Every active
#   orvo-* service restarted, pages sealed again, then stopped: no unit
#   killed by a signal, none failed, each stopped with result success.
#   CGI: never a signal; a sealed page carries the vendor's hash, never
#   another; the vendors whose habits need only harmless calls (the nonce's
#   getpid and getrandom, the clock's none) seal every order with status 0.
#
#   vendors_test.sh SOURCE_DIR DEB_DIR LICENCE LICENCE_PATH HABIT=LIBRARY...
#
# LICENCE is the licence file that the licence library's guest build reads
# at LICENCE_PATH (fixed when it was built); HABIT is vendor_hmac.py's name
# for the library's hash.
set -uo pipefail
source_dir=$1 deb_dir=$2 licence=$3 licence_path=$4
shift 4
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
[ -f "$licence" ] || die "no licence $licence: build tests/provider"
[ $# -gt 0 ] || die "no vendor library named"
for vendor in "$@"; do
  [ -f "${vendor#*=}" ] || die "no library ${vendor#*=}: build tests/provider"
done
register=$(guide_block provider provider-register)
# The file that the guide registers, for the vendor's.
guide_file=/opt/provider/lib/libProviderHash.so.7
grep -qF "$guide_file" <<<"$register" || die "doc/provider.md's block provider-register does not register $guide_file"
setup=$(guide_block fastcgi production-setup)
[ -n "$setup" ] || die "doc/fastcgi.md has no block production-setup"
guest_boot || die "the guest did not boot"
work=$(mktemp -d)
trap 'guest_stop; rm -rf "$work"' EXIT

# --- The kit for production, nginx in front ---------------------------------
guest_kit "$deb_dir" liborvotools1 orvokit >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "apt-get install of the kit"; }
secret=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 32)
printf '%s\n' "$secret" >"$work/secret.txt"
guest_run mkdir -p /root/shop
guest_copy "$work/secret.txt" /root/shop/secret.txt
guest_run sh -ec "cd /root/shop && $setup" || die "the guide's production-setup commands"
guest_run rm /root/shop/secret.txt
port=$(guest_free_port) cgi_port=$(guest_free_port)
cat >"$work/site" <<CONF
server {
    listen 127.0.0.1:$port;
    include /etc/nginx/snippets/orvokit.conf;
}
CONF
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"

# --- SealForm as CGI under lighttpd ------------------------------------------
# lighttpd runs, in SealForm's place, a few lines that run the installed
# SealForm as lighttpd would (the same folder, environment and input) and
# write down how it ended: its exit status, or 128 + the signal that killed it.
guest_run test -x /usr/lib/cgi-bin/SealForm || die "no /usr/lib/cgi-bin/SealForm"
guest_run sh -ec '
  mkdir -p /srv/vendor-cgi/htdocs /srv/vendor-cgi/cgi-bin /var/lib/vendor-cgi
  chown www-data:www-data /var/lib/vendor-cgi
  cat >/srv/vendor-cgi/cgi-bin/SealForm <<"SCRIPT"
#!/bin/sh
/usr/lib/cgi-bin/SealForm
status=$?
echo "$status" >>/var/lib/vendor-cgi/ends
exit "$status"
SCRIPT
  chmod 755 /srv/vendor-cgi/cgi-bin/SealForm'
printf '%s\n' "$secret" | guest_run orvokit-install-secret /srv/vendor-cgi/cgi-bin >/dev/null ||
  die "orvokit-install-secret /srv/vendor-cgi/cgi-bin"
cat >"$work/lighttpd.conf" <<CONF
server.modules = ("mod_access", "mod_alias", "mod_cgi")
server.document-root = "/srv/vendor-cgi/htdocs"
server.bind = "127.0.0.1"
server.port = $cgi_port
server.username = "www-data"
server.groupname = "www-data"
server.errorlog = "/var/log/lighttpd/vendor-cgi.log"
alias.url = ("/cgi-bin/" => "/srv/vendor-cgi/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
\$HTTP["url"] =~ "(^|/)ss\.txt(/|$)" { url.access-deny = ("") }
CONF
guest_copy "$work/lighttpd.conf" /etc/lighttpd/vendor-cgi.conf
guest_run systemd-run --quiet --unit=vendor-cgi lighttpd -D -f /etc/lighttpd/vendor-cgi.conf ||
  die "lighttpd does not start"

# --- Orders and their hashes ---------------------------------------------------
# An order of the test: its post, and the elements that SealForm hashes (the
# non-empty values but OrvoUrl's, decoded, in posting order).
order_body() { # HABIT N
  printf 'OrderNumber=%s-%s&Amount=%s.50&Note=&Description=caf%%C3%%A9+cr%%C3%%A8me&Name=%%FF%%80&OrvoUrl=https://orvo.example/pay' \
    "$1" "$2" "$2"
}
order_hash() { # HABIT N
  python3 "$source_dir/tests/provider/vendor_hmac.py" "$1" "$secret" "$1-$2" "$2.50" $'caf\xc3\xa9 cr\xc3\xa8me' $'\xff\x80'
}
hash_on() { sed -n 's/.*name="OrderHash" value="\([0-9a-f]*\)".*/\1/p'; }
ready() { # URL: waits, at most 10 s, until it answers
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 2 "$1" && return 0
    sleep 0.1
  done
  return 1
}
ready "http://127.0.0.1:$port/" || die "nginx does not answer"
ready "http://127.0.0.1:$cgi_port/" || die "lighttpd does not answer"

# Orders FROM..TO through nginx: each sealed with HABIT's hash.
seal_through_nginx() { # HABIT FROM TO WHEN
  local habit=$1 n page expected wrong=0
  for ((n = $2; n <= $3; n++)); do
    page=$(curl -sS --max-time 20 --data-binary "$(order_body "$habit" "$n")" "http://127.0.0.1:$port/cgi-bin/SealForm")
    expected=$(order_hash "$habit" "$n")
    if [ "$(hash_on <<<"$page")" != "$expected" ]; then
      wrong=$((wrong + 1))
      [ "$wrong" = 1 ] && echo "  $habit, order $n, $4: [$(sed 's/<[^>]*>//g' <<<"$page" | tr -s ' \n\t' ' ' | cut -c1-400)]"
    fi
  done
  [ "$wrong" = 0 ] || fail "$habit: $wrong of $(($3 - $2 + 1)) orders through nginx $4 not sealed with its hash"
}

# The kit's services that run, and all its units that systemd knows of.
kit_services() { guest_run systemctl list-units --plain --no-legend --type=service --state=active 'orvo-*' | cut -d' ' -f1 | paste -sd' '; }
kit_units() { guest_run systemctl list-units --all --plain --no-legend 'orvo-*' | cut -d' ' -f1 | paste -sd' '; }

# What systemd said of the kit's units since CURSOR: a unit killed by a
# signal or failed.
units_since() { # CURSOR HABIT WHEN
  local said
  said=$(guest_run journalctl -q --no-pager --after-cursor="$1" -u 'orvo-*' | grep -E 'code=(killed|dumped)|Failed with result')
  [ -z "$said" ] || { echo "$said" | sed 's/^/  | /'; fail "$2: $3, a unit of the kit was killed or failed"; }
  said=$(guest_run systemctl list-units --plain --no-legend --state=failed 'orvo-*')
  [ -z "$said" ] || fail "$2: $3, failed units: $said"
}

# --- Each vendor's library in turn -------------------------------------------------
# The kit's units that run as the guide left them, brought back after each library.
kit_as_set_up=$(guest_run systemctl list-units --plain --no-legend --state=active 'orvo-*' | cut -d' ' -f1 | paste -sd' ')
echo "the kit's units as set up: $kit_as_set_up"
arch=$(guest_run dpkg-architecture -qDEB_HOST_MULTIARCH)
name=libOrvoTools.so.1-$arch
guest_run mkdir -p /opt/vendor/lib "$(dirname "$licence_path")"
guest_copy "$licence" "$licence_path"
guest_run chmod 644 "$licence_path"
for vendor in "$@"; do
  habit=${vendor%%=*} library=${vendor#*=}
  file=/opt/vendor/lib/$(basename "$library")
  echo "--- $habit: $file"
  guest_copy "$library" "$file"
  missing=$(guest_run ldd "$file" | grep 'not found')
  [ -z "$missing" ] || fail "$habit: $file needs what the guest lacks: $missing"
  cursor=$(guest_run journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')

  # Registered as the guide says, the services restarted by its commands.
  guest_run sh -ec "${register//"$guide_file"/"$file"}" || fail "$habit: doc/provider.md's provider-register commands"
  [ "$(guest_run readlink -f "/usr/lib/$arch/libOrvoTools.so.1")" = "$file" ] ||
    fail "$habit: libOrvoTools.so.1 does not lead to $file"
  seal_through_nginx "$habit" 1 12 "after the guide's commands"

  # The sealing process holds the library; the responders do not.
  sealer=$(guest_run systemctl show -p MainPID --value orvo-sealer.service 2>/dev/null)
  if [ -n "$sealer" ] && [ "$sealer" != 0 ]; then
    guest_run grep -qF "$file" "/proc/$sealer/maps" || fail "$habit: orvo-sealer.service ($sealer) has not loaded $file"
    user=$(guest_run ps -o user= -p "$sealer")
    [ "$user" = orvokit-sealer ] || fail "$habit: orvo-sealer.service runs as [$user], not orvokit-sealer"
  else
    fail "$habit: no orvo-sealer.service running after the orders"
  fi
  guest_run systemctl is-active -q orvo-sealer.socket || fail "$habit: orvo-sealer.socket is not active"
  guest_run test -S /run/orvokit/sealer.sock || fail "$habit: no socket /run/orvokit/sealer.sock"
  for unit in orvo-sealform@1.service orvo-sealform@2.service; do
    pid=$(guest_run systemctl show -p MainPID --value "$unit")
    [ -n "$pid" ] && [ "$pid" != 0 ] || { fail "$habit: $unit is not running"; continue; }
    guest_run sh -c "tr '\\0' '\\n' </proc/$pid/environ" | grep -qx 'ORVO_SEALER=/run/orvokit/sealer.sock' ||
      fail "$habit: $unit has no ORVO_SEALER=/run/orvokit/sealer.sock"
    ! guest_run grep -qF "$file" "/proc/$pid/maps" || fail "$habit: $unit has loaded $file itself"
  done

  # Every service of the kit restarted, then stopped.
  services=$(kit_services)
  echo "  the kit's services: $services"
  if [ -z "$services" ]; then
    fail "$habit: none of the kit's services runs"
  else
    guest_run systemctl restart $services || fail "$habit: systemctl restart $services"
    seal_through_nginx "$habit" 13 18 "after a restart of the kit's services"
    services=$(kit_services)
    guest_run systemctl stop $services 2>/dev/null || fail "$habit: systemctl stop $services"
    for unit in $services; do
      result=$(guest_run systemctl show -p Result --value "$unit")
      [ "$result" = success ] || fail "$habit: $unit stopped with result $result"
    done
  fi
  units_since "$cursor" "$habit" "restarted and stopped"

  # As CGI: never a signal, never another hash.
  guest_run rm -f /var/lib/vendor-cgi/ends
  sealed=0 other=0
  for ((n = 101; n <= 110; n++)); do
    page=$(curl -sS --max-time 20 --data-binary "$(order_body "$habit" "$n")" "http://127.0.0.1:$cgi_port/cgi-bin/SealForm")
    hash=$(hash_on <<<"$page")
    if [ "$hash" = "$(order_hash "$habit" "$n")" ]; then
      sealed=$((sealed + 1))
    elif [ -n "$hash" ]; then
      other=$((other + 1))
    fi
  done
  ends=$(guest_run cat /var/lib/vendor-cgi/ends | sort | uniq -c | awk '{ printf "%s%s x status %s", sep, $1, $2; sep = ", " }')
  echo "  as CGI: $sealed of 10 sealed with its hash; SealForm ended: $ends"
  [ "$other" = 0 ] || fail "$habit: as CGI, $other pages sealed with another hash"
  [ "$(guest_run cat /var/lib/vendor-cgi/ends | wc -l)" = 10 ] || fail "$habit: as CGI, SealForm did not end 10 times: $ends"
  signalled=$(guest_run cat /var/lib/vendor-cgi/ends | awk '$1 >= 128' | wc -l)
  [ "$signalled" = 0 ] || fail "$habit: as CGI, SealForm was killed by a signal $signalled times ($ends)"
  case $habit in
    nonce | clock)
      [ "$sealed" = 10 ] && [ "$ends" = "10 x status 0" ] ||
        fail "$habit: as CGI, not every order sealed with status 0 ($sealed sealed; $ends)" ;;
  esac

  # Back to the stand-in before the next vendor, every unit of the kit as
  # the guide left it, whatever this library did to them.
  guest_run update-alternatives --remove "$name" "$file" >/dev/null || fail "$habit: update-alternatives --remove"
  guest_run rm -f "$file"
  guest_run systemctl reset-failed $(kit_units)
  guest_run systemctl start $kit_as_set_up || fail "$habit: the kit's units do not start again with the stand-in"
done

guest_run systemctl stop vendor-cgi.service
[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal:"
  guest_run journalctl --no-pager -n 60 -u 'orvo-*'
  exit 1
}
echo "vendors' libraries: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
