#!/usr/bin/env bash
# SealForm on two application hosts behind nginx, as the guide's
# doc/hosts.md writes it, with hosts made of network namespaces (netns.sh):
#   web    10.231.0.5   nginx with the guide's upstream and the package's
#                       nginx-orvokit-hosts.conf, in a server of its own and
#                       in the guide's server block (doc/fastcgi.md: listen
#                       443 ssl; server_name shop.example;), and the load client
#   app1   10.231.0.11  spawn-fcgi -a 10.231.0.11 -p 9000, 4 SealForm responders
#   app2   10.231.0.12  the same on its own address
#   other  10.231.0.99  a machine of the same network that is no web server
# The responders admit only the web host (FCGI_WEB_SERVER_ADDRS=10.231.0.5).
# The test checks:
#   a new secret installed on both hosts by the guide's rotation loop, into
#     the folder that the units read: every further page carries it,
#     whichever host answers;
#   the guide's loop that asks every host's health answer through the web
#     host (doc/operations.md) shows each host's fingerprint, the old one
#     before the rotation and the new one after; each host's counters,
#     through the web host, count the pages that nginx's log says it gave;
#     another machine gets neither;
#   the web host's requests are served by both hosts; the other host's
#     connection is closed at once, without a byte, also on a socket bound
#     to :: (where it comes as ::ffff:10.231.0.99), as is an IPv6 peer's;
#   under 2,000 varied orders at 32 connections (GuestLoad), every page byte
#     for byte, no order fails while app1 (a) has its responders killed, or
#     (b) is cut off (its switch port down: its packets are dropped, nothing
#     is refused), and (c) comes back; it prints the longest request in (b)
#     and how soon app1 answers again after (c).
# Every namespace, with its links and processes, is removed at the end, also
# when the test fails.
#
#   hosts_test.sh SOURCE_DIR SEALFORM INSTALL_SECRET GUEST_LOAD
set -uo pipefail
source_dir=$1 sealform=$2 install_secret=$3 load=$4

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: network namespaces need root"; exit 77; }
for tool in ip nginx spawn-fcgi python3 curl openssl; do
  command -v "$tool" >/dev/null || die "no $tool (scripts/packages/hosts.txt)"
done

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/netns.sh"
. "$here/../support/tls.sh"
web_addr=10.231.0.5 app1_addr=10.231.0.11 app2_addr=10.231.0.12 other_addr=10.231.0.99
port=9000 http=8080

work=$(mktemp -d)
chmod 755 "$work" # the responders and nginx's workers run as nobody
netns_switch
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_host web $web_addr
netns_host app1 $app1_addr
netns_host app2 $app2_addr
netns_host other $other_addr

# --- The application hosts ---------------------------------------------------
# Each its own folder as /etc/orvokit (the program copied in, readable by the
# responders' user), its secret installed by orvokit-install-secret, which
# prints its fingerprint to HOST.installed.
"$load" --secret >"$work/new-secret.txt"
# Before the rotation the hosts hold different secrets, so that each host's
# answer through the web host is told from the other's.
printf 'The secret before the rotation!!' >"$work/old-secret-app1.txt"
printf "Another host's secret, before it" >"$work/old-secret-app2.txt"
netns_program "$sealform" "$work/bin"
install_secret_on() { # HOST FILE
  install -d -m 750 -g nogroup "$work/$1" &&
    "$install_secret" -g nogroup "$work/$1" <"$2" >"$work/$1.installed" 2>&1 || die "orvokit-install-secret on $1"
}
installed_fingerprint() { sed -n 's/^orvokit-install-secret: its fingerprint is //p' "$work/$1.installed"; }
# The responders answer health and counters at the paths that the units
# set, and count in one file per host, as the units' do: each process in a
# slot of its own, named by its process id (the units name it by instance).
answers=$(sed -n 's/^Environment=\(ORVO_HEALTH_PATH=.*\)$/\1/p' "$source_dir/systemd/orvo-sealform@.service.in")
[ -n "$answers" ] || die "orvo-sealform@.service sets no ORVO_HEALTH_PATH"
start_responders() { # HOST ADDRESS
  install -d -m 700 -o nobody -g nogroup "$work/$1-counters" || die "the counters' folder on $1"
  in_host "$1" env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$work/bin" FCGI_WEB_SERVER_ADDRS=$web_addr $answers \
    ORVO_COUNTERS="$work/$1-counters/counters" \
    spawn-fcgi -a "$2" -p $port -F 4 -u nobody -g nogroup -d "$work/$1" -P "$work/$1.pids" \
    -- /bin/sh -c 'export ORVO_INSTANCE=$$; exec "$0"' "$work/bin/SealForm" >/dev/null || die "spawn-fcgi on $1"
}
for host in app1 app2; do install_secret_on $host "$work/old-secret-$host.txt"; done
[ "$(installed_fingerprint app1)" != "$(installed_fingerprint app2)" ] || die "the hosts' first secrets have one fingerprint"
start_responders app1 $app1_addr
start_responders app2 $app2_addr

# --- The web host --------------------------------------------------------------
# The guide's upstream block with this network's addresses, and the
# package's locations as they are, also in the guide's own server block
# (doc/fastcgi.md), with the package's file in place of orvokit.conf, as
# doc/hosts.md says, and a certificate for its name.
upstream=$(awk '$0 == "<!-- hosts: upstream -->" { inside = 1; next }
                inside && /^    / { print substr($0, 5); seen = 1; next }
                inside && seen && !/^$/ { exit }' "$source_dir/doc/hosts.md")
[ -n "$upstream" ] || die "doc/hosts.md has no block after <!-- hosts: upstream -->"
grep -q '^    include /etc/nginx/snippets/orvokit-hosts.conf;$' "$source_dir/doc/hosts.md" ||
  die "doc/hosts.md does not include nginx-orvokit-hosts.conf"
mkdir -p "$work/nginx"
echo "$upstream" | sed "s/10\.0\.0\.11:/$app1_addr:/; s/10\.0\.0\.12:/$app2_addr:/" >"$work/nginx/upstream.conf"
grep -q "$app1_addr:$port" "$work/nginx/upstream.conf" && grep -q "$app2_addr:$port" "$work/nginx/upstream.conf" ||
  die "doc/hosts.md's upstream does not name 10.0.0.11:$port and 10.0.0.12:$port"
grep -q "upstream orvokit_sealform_app1 { server $app1_addr:$port; }" "$work/nginx/upstream.conf" &&
  grep -q "upstream orvokit_sealform_app2 { server $app2_addr:$port; }" "$work/nginx/upstream.conf" ||
  die "doc/hosts.md's upstream block has no upstream of each host alone (orvokit_sealform_app1, _app2)"
mkdir -p "$work/tls" && tls_certificate "$work/tls" shop.example || die "a certificate for shop.example"
shop=$(awk '$0 == "<!-- guest: nginx-server -->" { inside = 1; next }
            inside && /^    / { print substr($0, 5); seen = 1; next }
            inside && seen { exit }' "$source_dir/doc/fastcgi.md" |
  sed -e "s|^\( *\)# \.\.\. your certificate.*|\1ssl_certificate $work/tls/shop.example.pem;\n\1ssl_certificate_key $work/tls/shop.example.key;|" \
    -e "s|include /etc/nginx/snippets/orvokit.conf;|include $source_dir/conf/nginx-orvokit-hosts.conf;|")
grep -q '^ *listen 443 ssl;$' <<<"$shop" && grep -q '^ *server_name shop.example;$' <<<"$shop" &&
  grep -q ssl_certificate_key <<<"$shop" && grep -q nginx-orvokit-hosts.conf <<<"$shop" ||
  die "doc/fastcgi.md's nginx-server block is not the one this test serves: [$shop]"
# The log: msec|request time|status|upstreams|their statuses|request.
web_nginx "$work/nginx" $http "$source_dir" "include $work/nginx/upstream.conf;" \
  "log_format hosts '\$msec|\$request_time|\$status|\$upstream_addr|\$upstream_status|\$request_uri';
    access_log $work/nginx/access.log hosts;" "$shop"

# GuestLoad in the web host: ORDERS SPREAD [READY_FILE]; its figures go to
# load.out, its status is the function's.
run_load() {
  in_host web "$load" $http "${3:-$work/ready}" "$1" "$2" >"$work/load.out" 2>&1 &
  load_pid=$!
}
wait_ready() { # the load has answered a tenth of its orders
  local _
  for _ in $(seq 300); do [ -e "$work/ready" ] && return 0; sleep 0.1; done
  return 1
}
finish_load() { # NAME
  wait "$load_pid"
  local status=$?
  sed "s/^/  $1: /" "$work/load.out"
  [ $status = 0 ] || fail "$1: orders failed"
  rm -f "$work/ready"
}
# Requests of the access log from line FIRST on that a host answered.
# The last upstream tried is the one that gave the page.
answered_by() { # FIRST ADDRESS
  tail -n +"$1" "$work/nginx/access.log" |
    awk -F'|' -v host="(^|, )$2:$port\$" '$4 ~ host && $5 ~ /200$/ { n++ } END { print n + 0 }'
}
log_lines() { wc -l <"$work/nginx/access.log" 2>/dev/null || echo 0; }
now() { date +%s.%N; }

# --- The secret on every host ----------------------------------------------
# The guide's loop that asks every host's health answer (doc/operations.md),
# run in the web host with the test's certificate trusted: one line a host,
# "NAME: ok FINGERPRINT".
fingerprints=$(awk '$0 == "<!-- hosts: fingerprints -->" { inside = 1; next }
                    inside && /^    / { print substr($0, 5); seen = 1; next }
                    inside && seen && !/^$/ { exit }' "$source_dir/doc/operations.md")
[ -n "$fingerprints" ] || die "doc/operations.md has no block after <!-- hosts: fingerprints -->"
ask_fingerprints() { in_host web env CURL_CA_BUNDLE="$work/tls/shop.example.pem" bash -c "$fingerprints" 2>&1; }
expected="app1: ok $(installed_fingerprint app1)
app2: ok $(installed_fingerprint app2)"
answer=$(ask_fingerprints)
[ "$answer" = "$expected" ] || fail "before the rotation, the guide's health loop printed [$answer], not [$expected]"
# Sealed with the old secret, no page is the load client's; once the new one
# is installed on both hosts, every page is, from both.
run_load 64 0 "$work/ready-0"; wait "$load_pid"
grep -q "^orders 64 posted 64 failed 64 " "$work/load.out" ||
  fail "with the old secret the pages were not all different: $(head -1 "$work/load.out")"
# The new secret goes in by the guide's own loop (doc/operations.md), its ssh the host's own
# namespace, where the folder that the units read is the host's folder here.
rotate=$(awk '$0 == "<!-- hosts: rotate -->" { inside = 1; next }
              inside && /^    / { print substr($0, 5); seen = 1; next }
              inside && seen && !/^$/ { exit }' "$source_dir/doc/operations.md")
# The folder of the secret: the sealer's working directory, where it reads ss.txt.
units_folder=$(sed -n 's/^WorkingDirectory=//p' "$source_dir/systemd/orvo-sealer.service.in")
ssh() { # root@HOST COMMAND...
  local host=${1#root@}
  shift
  [ "$*" = "orvokit-install-secret $units_folder" ] || {
    echo "the guide's loop runs [$*], not orvokit-install-secret $units_folder" >&2
    return 1
  }
  in_host "$host" "$install_secret" -g nogroup "$work/$host" >"$work/$host.installed" 2>&1
}
[ -n "$rotate" ] || fail "doc/operations.md has no block after <!-- hosts: rotate -->"
cp "$work/new-secret.txt" "$work/secret-from-provider.txt"
(cd "$work" && eval "$rotate") || fail "the guide's rotation loop"
# Each host prints the fingerprint of what it installed, which the guide
# says to compare: the same on both, and the new secret's.
new_fingerprint=$(python3 -c 'import hashlib, hmac, sys
key = open(sys.argv[1], "rb").read(32)
print(hmac.new(key, b"0:,26:orvokit secret fingerprint,", hashlib.sha256).hexdigest()[:16])' "$work/new-secret.txt")
for host in app1 app2; do
  printed=$(sed -n 's/^orvokit-install-secret: its fingerprint is //p' "$work/$host.installed")
  [ "$printed" = "$new_fingerprint" ] ||
    fail "$host printed the fingerprint [$printed], not the new secret's $new_fingerprint"
done
echo "rotation: both hosts printed the fingerprint $new_fingerprint"
answer=$(ask_fingerprints)
[ "$answer" = "app1: ok $new_fingerprint
app2: ok $new_fingerprint" ] || fail "after the rotation, the guide's health loop printed [$answer], not the new fingerprint for each host"
echo "rotation: through the web host, the health answers say:"; echo "$answer" | sed 's/^/  /'
first=$(($(log_lines) + 1))
run_load 200 0 "$work/ready-0"; finish_load "new secret"
for addr in $app1_addr $app2_addr; do
  [ "$(answered_by $first $addr)" -gt 0 ] || fail "new secret: $addr answered no request"
done

# --- Each host's counters through the web host ------------------------------
# Each host counts the order pages that nginx's log says it gave, and no
# other host's; a machine other than the web host gets a refusal.
counters() { # NAME [FROM-HOST ADDRESS]
  in_host "${2:-web}" curl -sS --max-time 10 -w '%{http_code}\n' --cacert "$work/tls/shop.example.pem" \
    --resolve "shop.example:443:${3:-127.0.0.1}" "https://shop.example/orvokit/sealform/hosts/$1/metrics"
}
for host in app1 app2; do
  addr=${host}_addr
  logged=$(awk -F'|' -v host="(^|, )${!addr}:$port\$" '$4 ~ host && $5 ~ /200$/ && $6 == "/cgi-bin/SealForm" { n++ }
    END { print n + 0 }' "$work/nginx/access.log")
  answer=$(counters $host)
  sealed=$(sed -n 's/^orvokit_sealform_orders_sealed_total //p' <<<"$answer")
  if [ "${answer##*$'\n'}" = 200 ] && [ "$sealed" = "$logged" ]; then
    echo "counters: $host sealed $sealed orders, as nginx's log says"
  else
    fail "$host's counters through the web host say [${sealed:-${answer:0:200}}] sealed, nginx's log $logged pages"
  fi
done
answer=$(counters app1 other $web_addr)
[ "${answer##*$'\n'}" = 403 ] || fail "another machine asking app1's counters got [${answer:0:200}], not 403"

# --- Only the web server connects ------------------------------------------
# One FastCGI request, as nginx sends it, straight to app1: the web host gets
# the page, the other host a connection closed at once without a byte.
probe() { # HOST [ADDRESS PORT]: prints the bytes received, then "closed" or "open"
  in_host "$1" python3 "$here/fcgi_probe.py" "${2:-$app1_addr}" "${3:-$port}"
}
answer=$(probe web)
set -- $answer
[ "${2:-}" = closed ] && [ "${1:-0}" -gt 100 ] || fail "the web host's own request got [$answer], not a page"
answer=$(probe other)
[ "$answer" = "0 closed" ] || fail "the unlisted host got [$answer], not a connection closed without a byte"
echo "web host: [$(probe web)] bytes; unlisted host: [$answer]"
# The same on a socket for IPv4 and IPv6 alike (spawn-fcgi -a ::), where an
# IPv4 peer comes as an IPv6 address (::ffff:10.231.0.99): checked all the
# same (libfcgi would let it in).
in_host app2 env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$work/bin" FCGI_WEB_SERVER_ADDRS=$web_addr \
  spawn-fcgi -a :: -p 9001 -F 1 -u nobody -g nogroup -d "$work/app2" -P "$work/app2-any.pids" \
  -- "$work/bin/SealForm" >/dev/null || die "spawn-fcgi -a :: on app2"
answer=$(probe web $app2_addr 9001)
set -- $answer
[ "${2:-}" = closed ] && [ "${1:-0}" -gt 100 ] || fail "on ::, the web host's own request got [$answer], not a page"
answer=$(probe other $app2_addr 9001)
[ "$answer" = "0 closed" ] || fail "on ::, the unlisted host got [$answer], not a connection closed without a byte"
# An IPv6 peer (here app2 itself, from ::1), which the list cannot name.
answer=$(probe app2 ::1 9001)
[ "$answer" = "0 closed" ] || fail "on ::, an IPv6 peer got [$answer], not a connection closed without a byte"
kill $(cat "$work/app2-any.pids")

# --- A host lost under load --------------------------------------------------
# (a) app1's responders killed, then started again.
first=$(($(log_lines) + 1))
run_load 2000 12
wait_ready || fail "(a): the load never got going"
kill -9 $(cat "$work/app1.pids")
sleep 2
start_responders app1 $app1_addr
back=$(now)
finish_load "(a) app1's responders killed and restarted"
# (b) app1 cut off: its port on the switch down, so that the web host's
# packets to it vanish; (c) its port up again.
first_b=$(($(log_lines) + 1))
run_load 2000 16
wait_ready || fail "(b): the load never got going"
ip -n "$switch" link set port-app1 down
down=$(now)
# Its health answer through the web host meanwhile: 504 once nginx's
# connect timeout (1 s) has passed, as hosts.md says.
cut_off=$(counters app1 | tail -n 1)
cut_off_time=$(awk -v since="$down" -v now="$(now)" 'BEGIN { printf "%.2f", now - since }')
sleep 3
ip -n "$switch" link set port-app1 up
up=$(now)
finish_load "(b) app1 cut off, (c) back"

# Figures from nginx's log: msec|request time|status|upstreams|their statuses.
longest=$(tail -n +"$first_b" "$work/nginx/access.log" |
  awk -F'|' -v since="$down" '$1 > since && $6 == "/cgi-bin/SealForm" && $2 > m { m = $2 } END { print m + 0 }')
again() { # FIRST SINCE: seconds from SINCE to app1's first page after it
  tail -n +"$1" "$work/nginx/access.log" |
    awk -F'|' -v since="$2" -v host="(^|, )$app1_addr:$port\$" '$1 > since && $4 ~ host && $5 ~ /200$/ { printf "%.2f", $1 - since; found = 1; exit }
      END { if (!found) print "never" }'
}
retried=$(tail -n +"$first_b" "$work/nginx/access.log" | grep -c ', ')
echo "(a) app1 answers again $(again "$first" "$back") s after its responders are back"
echo "(b) longest request while app1 was cut off: $longest s; $retried requests went to a second host"
echo "(b) app1's health through the web host while cut off: $cut_off after $cut_off_time s"
[ "$cut_off" = 504 ] && awk -v t="$cut_off_time" 'BEGIN { exit !(t >= 0.9 && t < 3) }' ||
  fail "(b): app1's health while cut off got [$cut_off] after $cut_off_time s, not 504 after about 1 s"
echo "(c) app1 answers again $(again "$first_b" "$up") s after its link is back"
[ "$(again "$first_b" "$up")" != never ] || fail "(c): app1 answered nothing after it came back"

[ $failures = 0 ] && echo "PASS" || { echo "$failures failure(s)"; exit 1; }
