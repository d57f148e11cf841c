# shellcheck shell=bash
# Hosts for the tests made of network namespaces, joined by a switch (a
# bridge in a namespace of its own) on 10.231.0.0/24, a subnet that exists
# only inside them: nothing reaches or is reached from any other network.
# Source it from a bash test script that defines die:
#
#   . tests/hosts/netns.sh
#   netns_switch               make the switch; from then on netns_cleanup
#                              runs on EXIT (a script that sets its own EXIT
#                              trap calls it there)
#   netns_host NAME ADDRESS    a host NAME (namespace $ns-NAME) on the switch,
#                              its switch port port-NAME
#   in_host NAME CMD [ARG...]  run CMD in host NAME
#   netns_program PROGRAM FOLDER
#                              copy PROGRAM into FOLDER with the libOrvoTools
#                              it loads, for responders that run as nobody
#                              (run the copy with LD_LIBRARY_PATH=FOLDER)
#   web_nginx FOLDER PORT SOURCE_DIR UPSTREAM LOGGING [SERVERS]
#                              nginx in host web on 127.0.0.1:PORT, its files
#                              in FOLDER, serving the shipped
#                              conf/nginx-orvokit-hosts.conf with UPSTREAM (the
#                              upstream block's lines) and LOGGING (access-log
#                              lines), and SERVERS (more server blocks) beside
#                              it; called again with the same FOLDER,
#                              it rewrites the file and reloads that nginx
#   netns_cleanup              kill every process left in the namespaces,
#                              then remove them, links and all. Idempotent.

# Names of this run alone, so that two runs never meet.
ns=orvoh$$
switch=$ns-switch
netns_made=()

netns_cleanup() {
  local name pid
  for name in "${netns_made[@]}"; do
    for pid in $(ip netns pids "$name" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for name in "${netns_made[@]}"; do ip netns del "$name" 2>/dev/null; done
  netns_made=()
}

netns_switch() {
  trap netns_cleanup EXIT
  ip netns add "$switch" && netns_made+=("$switch") || die "ip netns add"
  ip -n "$switch" link add br0 type bridge && ip -n "$switch" link set br0 up || die "the switch's bridge"
}

netns_host() { # NAME ADDRESS
  ip netns add "$ns-$1" && netns_made+=("$ns-$1") &&
    ip -n "$ns-$1" link set lo up &&
    ip -n "$switch" link add "port-$1" type veth peer name eth0 netns "$ns-$1" &&
    ip -n "$switch" link set "port-$1" master br0 up &&
    ip -n "$ns-$1" addr add "$2/24" dev eth0 &&
    ip -n "$ns-$1" link set eth0 up || die "host $1"
}

in_host() { local host=$1; shift; ip netns exec "$ns-$host" "$@"; }

# A build's programs find libOrvoTools in the build folder, which nobody may
# not reach (a clone in root's home, mode 0700 on Debian): the copy takes the
# library along.
netns_program() { # PROGRAM FOLDER
  local library="" dir origin
  # The web programs open libOrvoTools.so.1 by name, the one their run path
  # names ($ORIGIN-relative in a build tree); a linked program, the one the
  # loader lists.
  library=$(ldd "$1" | awk '$1 ~ /^libOrvoTools\./ { print $3 }')
  if [ -z "$library" ]; then
    origin=$(dirname "$(readlink -f "$1")")
    for dir in $(readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' | tr ':' ' '); do
      dir=${dir//\$ORIGIN/$origin}
      if [ -e "$dir/libOrvoTools.so.1" ]; then library="$dir/libOrvoTools.so.1"; break; fi
    done
  fi
  install -d -m 755 "$2" && install -m 755 "$1" "$2/" &&
    { [ -z "$library" ] || install -m 644 "$library" "$2/libOrvoTools.so.1"; } || die "a copy of $1 for nobody"
}

web_nginx() { # FOLDER PORT SOURCE_DIR UPSTREAM LOGGING [SERVERS]
  local folder=$1
  mkdir -p "$folder/temp" && chown nobody:nogroup "$folder/temp" || die "nginx's folder"
  cat >"$folder/nginx.conf" <<CONF
user nobody nogroup;
worker_processes 1;
pid $folder/nginx.pid;
events { worker_connections 512; }
http {
    $5
    error_log $folder/error.log;
    client_body_temp_path $folder/temp/body;
    fastcgi_temp_path $folder/temp/fastcgi;
    proxy_temp_path $folder/temp/proxy;
    uwsgi_temp_path $folder/temp/uwsgi;
    scgi_temp_path $folder/temp/scgi;
    $4
    server {
        listen 127.0.0.1:$2;
        include $3/conf/nginx-orvokit-hosts.conf;
    }
    ${6:-}
}
CONF
  if [ -s "$folder/nginx.pid" ]; then
    # A reload: the new workers take the new upstream, the old ones finish
    # the requests they hold, so nothing in flight is cut.
    in_host web nginx -p "$folder" -e "$folder/error.log" -c "$folder/nginx.conf" -s reload || die "nginx's reload"
  else
    in_host web nginx -p "$folder" -e "$folder/error.log" -c "$folder/nginx.conf" || die "nginx in the web host"
  fi
}
