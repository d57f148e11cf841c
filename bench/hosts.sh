#!/usr/bin/env bash
# Throughput across hosts, for bench.py: SealForm on one application host
# and on two behind nginx, the hosts made of network namespaces as the hosts
# test makes them (tests/hosts/netns.sh; they share this machine's cores, so
# this shows what the upstream costs and that both hosts serve, not what a
# second machine gains). Each application host runs PROCESSES responders with
# spawn-fcgi; the web host runs two nginx, one with an upstream of app1 alone,
# one of both, each with the package's nginx-orvokit-hosts.conf. Both must
# answer ORDER with exactly PAGE; then wrk posts to each in turn, ROUNDS
# times, its output in OUT/one-N.txt and OUT/two-N.txt. Needs root.
#
#   hosts.sh SEALFORM SECRET ORDER PAGE LUA PROCESSES ROUNDS SECONDS OUT
set -uo pipefail
sealform=$1 secret=$2 order=$3 page=$4 lua=$5 processes=$6 rounds=$7 seconds=$8 out=$9
here="$(cd "$(dirname "$0")" && pwd)"
die() { echo "hosts.sh: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"

. "$here/../tests/hosts/netns.sh"
work=$(mktemp -d)
chmod 755 "$work"
netns_switch
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_host web 10.231.0.5
netns_host app1 10.231.0.11
netns_host app2 10.231.0.12

netns_program "$sealform" "$work"
for host in app1 app2; do
  install -d -m 750 -g nogroup "$work/$host"
  install -m 640 -g nogroup "$secret" "$work/$host/ss.txt"
done
in_host app1 env LD_LIBRARY_PATH="$work" spawn-fcgi -a 10.231.0.11 -p 9000 -F "$processes" -u nobody -g nogroup -d "$work/app1" \
  -- "$work/SealForm" >/dev/null || die "spawn-fcgi on app1"
in_host app2 env LD_LIBRARY_PATH="$work" spawn-fcgi -a 10.231.0.12 -p 9000 -F "$processes" -u nobody -g nogroup -d "$work/app2" \
  -- "$work/SealForm" >/dev/null || die "spawn-fcgi on app2"

start_nginx() { # NAME PORT SERVER...
  local name=$1 port=$2 servers="" address
  shift 2
  for address in "$@"; do servers+="server $address:9000 max_fails=1 fail_timeout=5s; "; done
  mkdir -p "$work/$name/temp" && chown nobody:nogroup "$work/$name/temp"
  cat >"$work/$name/nginx.conf" <<CONF
user nobody nogroup;
worker_processes 1;
pid $work/$name/nginx.pid;
events { worker_connections 1024; }
http {
    access_log off;
    error_log $work/$name/error.log;
    client_body_temp_path $work/$name/temp/body;
    fastcgi_temp_path $work/$name/temp/fastcgi;
    proxy_temp_path $work/$name/temp/proxy;
    uwsgi_temp_path $work/$name/temp/uwsgi;
    scgi_temp_path $work/$name/temp/scgi;
    upstream orvokit_sealform { $servers}
    server {
        listen 127.0.0.1:$port;
        include $here/../conf/nginx-orvokit-hosts.conf;
    }
}
CONF
  in_host web nginx -p "$work/$name" -e "$work/$name/error.log" -c "$work/$name/nginx.conf" || die "nginx $name"
}
start_nginx one 8081 10.231.0.11
start_nginx two 8082 10.231.0.11 10.231.0.12

url() { echo "http://127.0.0.1:$1/cgi-bin/SealForm"; }
for port in 8081 8082 8082; do # twice through two hosts: each answers once
  in_host web curl -sS --max-time 10 -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary "@$order" -o "$work/answer" "$(url $port)" || die "curl through port $port"
  cmp -s "$work/answer" "$page" || die "port $port answered a page that is not the order's"
done
mkdir -p "$out"
for ((i = 1; i <= rounds; i++)); do
  in_host web wrk -t1 -c4 -d"${seconds}s" -s "$lua" "$(url 8081)" >"$out/one-$i.txt" || die "wrk one"
  in_host web wrk -t1 -c4 -d"${seconds}s" -s "$lua" "$(url 8082)" >"$out/two-$i.txt" || die "wrk two"
done
