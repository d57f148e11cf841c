#!/usr/bin/env bash
# The package's web-server configurations as a sysadmin enables them, in a
# booted Debian of GUEST_RELEASE (tests/guest/guest.sh), one fresh guest each:
#   Apache with CGI          /etc/apache2/conf-available/orvokit.conf, then
#                            apt-get remove with Apache stopped: not a word
#                            about it, and Apache still starts and serves
#   Apache with FastCGI      /etc/apache2/conf-available/orvokit-fastcgi.conf,
#                            then apt-get remove: Apache still serves; then
#                            apt-get install: it seals again, no other command
#   lighttpd with FastCGI    /etc/lighttpd/conf-available/50-orvokit-fastcgi.conf,
#                            and the trial file 50-orvokit-trial.conf, then
#                            apt-get remove: lighttpd still starts and serves
# After the remove, where CGI is on, ss.txt answers what doc/operations.md
# says: 500, never its bytes, and 404 once the secret is taken away.
# The package is installed and the secret and the socket units set up with
# the guide's own commands (doc/fastcgi.md's block production-setup, as
# production_test.sh takes it); the FastCGI set-ups go to those units. The
# commands that enable a file are those of its own top comment, which the
# guide gives as they are (tests/docs/snippets_test.py). Each set-up must seal the README's example
# order with the README's hash, refuse ss.txt, and, with the secret gone,
# answer the no-secret page and write one line about it to its error log
# (ORVO_LOG_ERRORS, which the files turn on), where a visitor's GET before it
# wrote nothing.
#   webservers_test.sh SOURCE_DIR DEB_DIR    (the folder of the kit's packages)
set -euo pipefail
source_dir="$1" deb_dir="$2"
[ "$(id -u)" = 0 ] || { echo "not root: a guest cannot be booted"; exit 77; }
[ -d "$deb_dir" ] || { echo "no folder of packages $deb_dir" >&2; exit 1; }
. "$source_dir/tests/guest/guest.sh"

SECRET=0123456789abcdef0123456789abcdef
HASH=3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The README's example order, from the README's own text.
body=$(sed -n "s/^    body='\(.*\)'$/\1/p" "$source_dir/README.md" | head -n 1)
[ -n "$body" ] || { echo "the README holds no example body='...'" >&2; exit 1; }

# A code block of the guide's doc/fastcgi.md right after the line <!-- guest: NAME -->.
guide_block() {
  awk -v mark="<!-- guest: $1 -->" '
    $0 == mark { inside = 1; next }
    inside && /^    / { print substr($0, 5); seen = 1; next }
    inside && /^$/ { next }
    inside && seen { exit }
  ' "$source_dir/doc/fastcgi.md"
}
setup=$(guide_block production-setup)
[ -n "$setup" ] || { echo "doc/fastcgi.md has no block production-setup" >&2; exit 1; }

# The "#   command" lines at the top of a shipped file: how it is enabled.
enabling_commands() {
  sed -n '/^#/!q; s/^#   //p' "$1"
}

# Boots a guest with the kit installed (the sandbox too, for the trial
# files), the secret and the units set up as the guide says, and the same
# secret in /usr/lib/cgi-bin for CGI.
boot_with_package() {
  guest_boot
  guest_kit "$deb_dir" liborvotools1 orvokit orvokit-sandbox >/dev/null 2>&1
  guest_run mkdir -p /root/shop
  printf '%s\n' "$SECRET" | guest_run sh -c 'cat >/root/shop/secret.txt'
  guest_run sh -ec "cd /root/shop && $setup" >/dev/null 2>&1
  UNIT_SECRET=/etc/orvokit/ss.txt
  printf '%s\n' "$SECRET" | guest_run orvokit-install-secret /usr/lib/cgi-bin >/dev/null
}

# Runs a shipped file's enabling commands in the guest.
enable_file() {
  local command
  while IFS= read -r command; do
    guest_run sh -c "$command" </dev/null >/dev/null || fail "$1: '$command' failed"
  done < <(enabling_commands "$source_dir/$1")
}

# After apt-get remove the server's configuration still passes its check and
# reloads, the shop's own page answers, and the sealing address answers an
# error (never a page): Debian keeps the package's files in /etc, and the
# package disables Apache's and lighttpd's. With "stopped", the server is
# installed but stopped during the remove, which must not try to reload it
# ("apache2.service is not active, cannot reload."), and is started after.
removed_still_serves() { # NAME PORT CHECK-COMMAND SERVICE [stopped]
  local name=$1 port=$2 check=$3 service=$4 stopped=${5:-} answer status log noise action=reload
  guest_run sh -c 'echo "the shop" >/var/www/html/shop.html'
  [ -z "$stopped" ] || guest_run systemctl stop "$service"
  log=$(guest_run apt-get remove -y -q orvokit 2>&1) || fail "$name: apt-get remove: $log"
  noise=$(grep -E 'cannot reload|invoke-rc\.d|apache2_' <<<"$log" || true)
  [ -z "$noise" ] || fail "$name: apt-get remove with $service ${stopped:-running} printed: $noise"
  guest_run sh -c "$check" >/dev/null 2>&1 || fail "$name: after apt-get remove, '$check' fails: $(guest_run sh -c "$check" 2>&1 | tail -n 3)"
  [ -z "$stopped" ] || action=start
  guest_run systemctl "$action" "$service" || fail "$name: after apt-get remove, systemctl $action $service fails"
  wait_for_port "$port"
  answer=$(curl -s --max-time 20 "http://127.0.0.1:$port/shop.html" || true)
  [ "$answer" = "the shop" ] || fail "$name: after apt-get remove, the shop's page got: ${answer:0:200}"
  answer=$(curl -s --max-time 20 -w '\n%{http_code}' -d "$body" "http://127.0.0.1:$port/cgi-bin/SealForm" || true)
  status=${answer##*$'\n'}
  [[ "$status" =~ ^[45][0-9][0-9]$ ]] && [[ "$answer" != *OrderHash* ]] ||
    fail "$name: after apt-get remove, /cgi-bin/SealForm got $status: ${answer:0:200}"
  echo "$name: after apt-get remove${stopped:+ with $service stopped}, '$check' and a $action pass, the shop's page" \
    "answers, /cgi-bin/SealForm $status"
}

# Where CGI stays on after the remove, the secret that the guests install
# beside the program is no longer refused by name: the server tries to run
# it and answers 500 (doc/operations.md), never its bytes; with the secret
# taken away, 404 (lighttpd's cache of file facts may take a second to see it).
secret_after_remove() { # NAME PORT
  local name=$1 url="http://127.0.0.1:$2" path answer status
  for path in /cgi-bin/ss.txt /cgi-bin/%73s.txt /cgi-bin/./ss.txt; do
    answer=$(curl -s --path-as-is --max-time 20 -w '\n%{http_code}' "$url$path" || true)
    status=${answer##*$'\n'}
    [ "$status" = 500 ] && [[ "$answer" != *"$SECRET"* ]] || fail "$name: after apt-get remove, $path got $status: ${answer:0:200}"
  done
  guest_run rm /usr/lib/cgi-bin/ss.txt
  for _ in $(seq 50); do
    status=$(curl -s --max-time 20 -o /dev/null -w '%{http_code}' "$url/cgi-bin/ss.txt" || true)
    [ "$status" = 404 ] && break
    sleep 0.1
  done
  [ "$status" = 404 ] || fail "$name: after apt-get remove, with the secret taken away, /cgi-bin/ss.txt got $status"
  echo "$name: after apt-get remove, /cgi-bin/ss.txt answers 500, and 404 once the secret is taken away"
}

# A server just started takes a moment to listen.
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
}

# What every set-up must do, on 127.0.0.1:PORT, with the error log LOG.
check_server() {
  local name="$1" port="$2" log="$3" secret="$4" url answer
  url="http://127.0.0.1:$port"
  wait_for_port "$port"
  answer=$(curl -s --max-time 20 -w '\n%{http_code} %{content_type}' -d "$body" "$url/cgi-bin/SealForm" || true)
  case "$answer" in
    *"value=\"$HASH\""*) ;;
    *) fail "$name: the README's order did not come back sealed with $HASH: $answer" ;;
  esac
  [ "${answer##*$'\n'}" = "200 text/html; charset=utf-8" ] ||
    fail "$name: the sealed form came with [${answer##*$'\n'}]"
  local path status
  for path in /cgi-bin/ss.txt /cgi-bin/%73s.txt /cgi-bin/./ss.txt /cgi-bin/SealForm/../ss.txt /ss.txt; do
    answer=$(curl -s --path-as-is --max-time 20 -w '\n%{http_code}' "$url$path" || true)
    status=${answer##*$'\n'}
    [ "$status" = 403 ] || [ "$status" = 404 ] || fail "$name: $path got $status"
    [[ "$answer" != *"$SECRET"* ]] || fail "$name: $path served the secret"
  done
  # Only SealForm's own path runs it: not a longer name.
  answer=$(curl -s --max-time 20 -w '\n%{http_code}' -d "$body" "$url/cgi-bin/SealFormX" || true)
  status=${answer##*$'\n'}
  { [ "$status" = 404 ] || [ "$status" = 403 ]; } && [[ "$answer" != *ERROR* ]] ||
    fail "$name: /cgi-bin/SealFormX got $status: ${answer:0:200}"
  # A visitor's GET (no length, as any crawler's) writes nothing to the log.
  answer=$(curl -s --max-time 20 "$url/cgi-bin/SealForm" || true)
  [[ "$answer" == *"No Content-Length header was found."* ]] || fail "$name: a GET got: $answer"
  # The secret gone: the page stays the visitor's no-secret page, and the
  # server's error log says which file and why, in one line.
  guest_run mv "$secret" "$secret.away"
  answer=$(curl -s --max-time 20 -w '\n%{http_code}' -d "$body" "$url/cgi-bin/SealForm" || true)
  [[ "$answer" == *"You must store your SharedSecret in local file ss.txt."*$'\n'200 ]] ||
    fail "$name: without ss.txt: $answer"
  local line=""
  for _ in $(seq 50); do
    line=$(guest_run grep -h 'SealForm: .*No such file or directory' "$log" 2>/dev/null | tail -n 1 || true)
    [ -z "$line" ] || break
    sleep 0.1
  done
  [ -n "$line" ] || fail "$name: no line about the missing secret in $log: $(guest_run tail -n 5 "$log" 2>&1)"
  [[ "$line" != *"$SECRET"* ]] || fail "$name: the error log holds the secret"
  [ "$(guest_run grep -c 'SealForm: ' "$log" 2>/dev/null)" = 1 ] ||
    fail "$name: not one SealForm line in $log: $(guest_run grep 'SealForm: ' "$log" 2>&1 | head -n 5)"
  guest_run mv "$secret.away" "$secret"
  echo "$name: checked; its error log says: ${line:0:200}"
}

# The shipped FastCGI files' monitoring locations: the health answer and the
# counters reach SealForm's responders from 127.0.0.1; from another address
# (127.0.0.2, DENIED=yes) the server refuses them. Apache's "Require local"
# counts all of 127.0.0.0/8 as this host, so it is asked from 127.0.0.1 alone.
# Nothing beneath those paths reaches a responder, even from 127.0.0.1, and
# beneath SealForm's own path only its order page does, with its label.
# PROGRAM (default sealform) names the sandbox's answers instead, which the
# trial files pass.
check_monitoring() { # NAME PORT DENIED [PROGRAM]
  local name="$1" url="http://127.0.0.1:$2" program="${4:-sealform}" answer before=$failures path counted
  counted=orvokit_sealform_orders_sealed_total
  [ "$program" = sealform ] || counted='orvokit_sandbox_verdicts_total{verdict="accepted"}'
  answer=$(curl -s --max-time 20 -w '\n%{http_code}' "$url/orvokit/$program/health" || true)
  [[ "$answer" =~ ^ok\ [0-9a-f]{16}$'\n\n'200$ ]] || fail "$name: the health answer from 127.0.0.1: ${answer:0:200}"
  answer=$(curl -s --max-time 20 "$url/orvokit/$program/metrics" || true)
  [[ "$answer" == *$'\n'"$counted "[1-9]* ]] ||
    fail "$name: the counters from 127.0.0.1: ${answer:0:200}"
  if [ "$3" = yes ]; then
    answer=$(curl -s --interface 127.0.0.2 --max-time 20 -w '\n%{http_code}' "$url/orvokit/$program/health" || true)
    [ "${answer##*$'\n'}" = 403 ] || fail "$name: the health answer from 127.0.0.2 got: ${answer:0:200}"
  fi
  for path in "/orvokit/$program/health/x" "/orvokit/$program/health/" "/orvokit/$program/metrics/" \
    "/orvokit/$program/metrics/x/y"; do
    answer=$(curl -s --path-as-is --max-time 20 -w '\n%{http_code}' "$url$path" || true)
    [[ "${answer##*$'\n'}" =~ ^40[34]$ ]] || fail "$name: $path got ${answer##*$'\n'}: ${answer:0:200}"
  done
  path=/cgi-bin/SealForm/orvokit/sealform/health
  answer=$(curl -s --max-time 20 -w '\n%{http_code} %{content_type}' "$url$path" || true)
  [[ "${answer##*$'\n'}" =~ ^40[34]\  ]] || [ "${answer##*$'\n'}" = "200 text/html; charset=utf-8" ] ||
    fail "$name: $path got ${answer##*$'\n'}: ${answer:0:200}"
  [ "$failures" = "$before" ] &&
    echo "$name: $program's health and counters answer this host$([ "$3" = yes ] && echo ', not 127.0.0.2'), nothing beneath them"
}

# Apache on a free loopback port instead of *:80 (the guest shares the host's network).
apache_on() {
  guest_run sed -i "s/^Listen 80\$/Listen 127.0.0.1:$1/" /etc/apache2/ports.conf
}

port=$(guest_free_port)
boot_with_package
apache_on "$port"
enable_file demo/apache2-orvokit.conf
guest_run systemctl start apache2
check_server "Apache CGI" "$port" /var/log/apache2/error.log /usr/lib/cgi-bin/ss.txt
removed_still_serves "Apache CGI" "$port" "apache2ctl configtest" apache2 stopped
secret_after_remove "Apache CGI" "$port"
guest_stop

port=$(guest_free_port)
boot_with_package
apache_on "$port"
enable_file conf/apache2-orvokit-fastcgi.conf
guest_run systemctl start apache2
check_server "Apache FastCGI" "$port" /var/log/apache2/error.log "$UNIT_SECRET"
check_monitoring "Apache FastCGI" "$port" no
removed_still_serves "Apache FastCGI" "$port" "apache2ctl configtest" apache2
# Installed again, the package enables again what its remove disabled, its
# units and Apache's file: the shop seals with no other command.
guest_run sh -c 'apt-get install -y -q /tmp/kit/*.deb' >/dev/null 2>&1 || fail "Apache FastCGI: apt-get install again"
guest_run a2query -q -c orvokit-fastcgi || fail "Apache FastCGI: installed again, orvokit-fastcgi is not enabled again"
answer=$(curl -s --max-time 20 -d "$body" "http://127.0.0.1:$port/cgi-bin/SealForm" || true)
[[ "$answer" == *"value=\"$HASH\""* ]] || fail "Apache FastCGI: installed again, the order was not sealed: ${answer:0:200}"
echo "Apache FastCGI: installed again, the order is sealed with no other command"
guest_stop

port=$(guest_free_port)
boot_with_package
# lighttpd on 127.0.0.1 alone: Debian's use-ipv6.pl would add [::]:PORT.
guest_run sed -i -e "s/^server.port *= *80\$/server.port = $port\nserver.bind = \"127.0.0.1\"/" \
  -e '/use-ipv6.pl/d' /etc/lighttpd/lighttpd.conf
enable_file conf/lighttpd-orvokit-fastcgi.conf
guest_run systemctl start lighttpd
check_server "lighttpd FastCGI" "$port" /var/log/lighttpd/error.log "$UNIT_SECRET"
check_monitoring "lighttpd FastCGI" "$port" yes
# The trial file beside it: the sandbox at /orvo-sandbox, on its own unit.
printf '%s\n' "$SECRET" | guest_run orvokit-install-secret /etc/orvokit-sandbox >/dev/null ||
  fail "orvokit-install-secret /etc/orvokit-sandbox"
guest_run systemctl enable --now -q orvo-sandbox.socket orvo-sandbox@1.service || fail "the sandbox's units"
enable_file conf/lighttpd-orvokit-trial.conf
guest_run systemctl restart lighttpd || fail "lighttpd with the trial file"
wait_for_port "$port"
sealed="OrderNumber=A1001&Amount=12.50&OrderHash=$HASH"
answer=$(curl -s --max-time 20 -w '\n%{http_code}' -d "$sealed" "http://127.0.0.1:$port/orvo-sandbox" || true)
[[ "$answer" == *"OrderHash is valid"*$'\n'200 ]] || fail "lighttpd trial: the sandbox answered: ${answer:0:300}"
echo "lighttpd trial: the sandbox at /orvo-sandbox answered ${answer##*$'\n'}"
check_monitoring "lighttpd trial" "$port" yes sandbox
removed_still_serves "lighttpd FastCGI" "$port" "lighttpd -tt -f /etc/lighttpd/lighttpd.conf" lighttpd
# A shop that ran SealForm as CGI had lighttpd's cgi on, which the remove leaves.
guest_run lighty-enable-mod cgi >/dev/null || fail "lighty-enable-mod cgi"
guest_run systemctl restart lighttpd || fail "lighttpd with cgi on"
wait_for_port "$port"
secret_after_remove "lighttpd" "$port"
guest_stop

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all checks passed"
