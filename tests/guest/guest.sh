#!/usr/bin/env bash
# A booted Debian for the tests: systemd as PID 1 in a throw-away root, with
# systemd-nspawn, of the release in GUEST_RELEASE (bookworm for Debian 12,
# trixie for Debian 13; the machine's own when unset). Source it from a bash
# test script:
#
#   . tests/guest/guest.sh
#   guest_boot [--no-landlock]   boot a fresh copy of the cached root (built
#                                first if missing); sets GUEST_ROOT (the root
#                                folder on the host), GUEST_PID (the guest's
#                                systemd, as the host sees it), GUEST_LOG (its
#                                console) and GUEST_BOOT_SECONDS. With
#                                --no-landlock the guest's seccomp list answers
#                                Landlock with EPERM, as container runtimes
#                                older than Landlock do.
#   guest_run CMD [ARG...]       run CMD inside (nsenter into every namespace,
#                                as root, no seccomp filter); stdin, stdout,
#                                stderr and the exit status pass through.
#   guest_unit CMD [ARG...]      the same, but run by the guest's systemd
#                                (systemd-run --wait --pipe), so with the
#                                guest's seccomp filter, as a unit would be.
#   guest_copy HOSTFILE GUESTPATH  copy a file in (made or replaced, mode kept).
#   guest_kit DIR PACKAGE...     install the kit's packages PACKAGE... (liborvotools1
#                                orvokit, say) from DIR, the folder of one build
#                                (scripts/package), with one apt-get install, as
#                                a sysadmin would from the archive; apt's output
#                                on stdout, its status returned. The files go to
#                                the guest's /tmp/kit.
#   guest_stop                   power the guest off and remove everything it
#                                left: processes, cgroups, the root. Idempotent;
#                                guest_boot has it run on EXIT, INT and TERM,
#                                so a failing test cleans up too. A script
#                                that sets its own EXIT trap calls it there.
#   under_load CMD [ARG...]      run GuestLoad ($load) against nginx on
#                                127.0.0.1:$port, do CMD once a tenth of the
#                                orders are answered, print the load's figures
#                                and what nginx logged, and leave the number of
#                                failed orders in $failed (files in $work; the
#                                script defines fail). The orders are spread
#                                over $load_spread seconds when set (GuestLoad's
#                                default, 6, when not), for a CMD that takes
#                                longer; CMD's own time is in $took.
#                                $load_options, when set, go first on
#                                GuestLoad's command line (--either).
#   guide_block FILE NAME        print the guide's block NAME: the code block
#                                (indented by four spaces) right after a line
#                                `<!-- guest: NAME -->` in $source_dir/doc/FILE.md,
#                                so that a test runs the guide's own commands.
#   guest_free_port              print a free TCP port on 127.0.0.1: the guest
#                                shares the host's network, so its servers
#                                must listen on ports nobody else holds.
#   GUEST_NETNS=NAME guest_boot  boot the guest in the network namespace NAME
#                                (ip netns) rather than the host's network.
#
#   (scripts/debian-roots.sh, sourced here: release_sources RELEASE FOLDER,
#   run_mmdebstrap ARG...)
#
# Run directly, it builds (or finds) the cached root and prints its path:
#   tests/guest/guest.sh root
#
# The root: mmdebstrap --variant=minbase with the packages in GUEST_PACKAGES,
# from the machine's own Debian sources in either form (one-line
# /etc/apt/sources.list, as Debian's installer writes it, or deb822 files in
# /etc/apt/sources.list.d/, as container images carry them) with the
# machine's release name swapped for the guest's, so that no mirror is named
# here; cached as /var/cache/orvokit-guest/root-RELEASE-HASH.tar where HASH
# covers the package list and the recipe, so a changed list builds a new root. nginx,
# Apache and lighttpd are installed but disabled: the guest shares the host's
# port 80, and each test starts the server it needs on a port of its own.
# Host packages: scripts/packages/guest.txt. Needs root.

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/debian-roots.sh"

guide_block() { # FILE NAME
  awk -v mark="<!-- guest: $2 -->" '
    $0 == mark { inside = 1; next }
    inside && /^    / { print substr($0, 5); seen = 1; next }
    inside && /^$/ { if (seen) blank = blank "\n"; next }
    inside && seen { exit }
  ' "$source_dir/doc/$1.md"
}
GUEST_CACHE=${GUEST_CACHE:-/var/cache/orvokit-guest}
GUEST_RELEASE=${GUEST_RELEASE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
GUEST_PACKAGES="systemd,systemd-sysv,dbus,init-system-helpers,procps,nginx-light,apache2,lighttpd,curl,libsqlite3-0,ca-certificates"
# autopkgtest runs the packages' own tests in a guest (dpkg-dev unpacks the
# source package there), and the library's tests build a program against it:
# the compiler, pkg-config and CMake are in the root so that no run downloads them.
GUEST_PACKAGES+=",autopkgtest,dpkg-dev,gcc,libc6-dev,pkgconf,cmake,make"
# The previous release (1.0.0, Debian 12 only) depends on libfcgi, and the
# upgrade test installs it first in a guest that reaches no archive.
[ "$GUEST_RELEASE" = bookworm ] && GUEST_PACKAGES+=,libfcgi0ldbl
# Disable the web servers (and Apache's cache cleaner) so no guest binds port
# 80, and let the guest boot without a console login prompt.
GUEST_HOOK='systemctl --root="$1" disable nginx.service apache2.service lighttpd.service apache-htcacheclean.service && systemctl --root="$1" mask console-getty.service getty@.service systemd-timesyncd.service'
GUEST_LANDLOCK_CALLS="landlock_create_ruleset landlock_add_rule landlock_restrict_self"

guest_root_tar() {
  local key
  key=$(printf '%s\n%s\n' "$GUEST_PACKAGES" "$GUEST_HOOK" | sha256sum | cut -c1-16)
  echo "$GUEST_CACHE/root-$GUEST_RELEASE-$key.tar"
}

# Build the root once; concurrent test scripts wait for the first one's build.
guest_build_root() {
  local tar
  tar=$(guest_root_tar)
  # A root that is there is whole (moved into place once built): no wait
  # for the lock, which another release's or list's build may hold.
  [ -s "$tar" ] && { echo "$tar"; return 0; }
  mkdir -p "$GUEST_CACHE"
  (
    flock 9
    [ -s "$tar" ] && exit 0
    echo "guest: building $tar (once)" >&2
    local start=$SECONDS sources
    sources=$(mktemp -d)
    trap 'rm -rf "$sources"' EXIT
    mapfile -t files < <(release_sources "$GUEST_RELEASE" "$sources") && [ "${#files[@]}" -gt 0 ] || exit 1
    run_mmdebstrap --quiet --variant=minbase --include="$GUEST_PACKAGES" \
      --customize-hook="$GUEST_HOOK" \
      --format=tar "$GUEST_RELEASE" "$tar.part" "${files[@]}" >&2 || { rm -f "$tar.part"; exit 1; }
    mv "$tar.part" "$tar"
    echo "guest: root built in $((SECONDS - start)) s" >&2
  ) 9>"$GUEST_CACHE/lock" || return 1
  echo "$tar"
}

under_load() {
  local ready="$work/ready" out="$work/load.out"
  rm -f "$ready"
  "$load" ${load_options:-} "$port" "$ready" ${load_spread:+2000 "$load_spread"} >"$out" 2>&1 &
  local pid=$! i start
  for ((i = 0; i < 600; i++)); do [ -e "$ready" ] && break; sleep 0.05; done
  start=$EPOCHREALTIME
  "$@"
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  kill -0 "$pid" 2>/dev/null || fail "the load had ended before what was done under it ($*) ended"
  wait "$pid"
  sed 's/^/  /' "$out"
  # What nginx saw of the failures (a reset connection, a closed stream).
  guest_run sh -c 'cat /var/log/nginx/error.log; : >/var/log/nginx/error.log' | sed -n 's/^/  nginx: /p' | head -5
  failed=$(sed -n 's/^orders .* failed \([0-9]*\) .*/\1/p' "$out")
  [ -n "$failed" ] || { fail "GuestLoad said nothing"; failed=9999; }
}

guest_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

guest_boot() {
  # The caller's set -e must not cut a loop short or leave a half-made guest.
  local -
  set +e
  local filter=(--system-call-filter="$GUEST_LANDLOCK_CALLS")
  # systemd 252's nspawn (Debian 12) knows no Landlock and refuses it by
  # itself; 257's (Debian 13) allows it, so the calls are taken out of its
  # list by name, which answers them with EPERM all the same.
  [ "${1:-}" = --no-landlock ] && filter=(--system-call-filter="~$GUEST_LANDLOCK_CALLS")
  local tar
  tar=$(guest_build_root) || return 1
  trap guest_stop EXIT
  trap 'guest_stop; exit 130' INT
  trap 'guest_stop; exit 143' TERM
  GUEST_DIR=$(mktemp -d /var/tmp/orvokit-guest.XXXXXX)
  GUEST_ROOT=$GUEST_DIR/root
  GUEST_LOG=$GUEST_DIR/boot.log
  mkdir "$GUEST_ROOT"
  tar --numeric-owner --xattrs -xpf "$tar" -C "$GUEST_ROOT" || return 1
  # A cgroup of its own in both hierarchies, or nspawn puts its payload and
  # supervisor at the top of the host's tree, shared by parallel guests.
  GUEST_CGROUP=orvokit-guest-$$-${GUEST_DIR##*.}
  local h
  for h in systemd unified; do mkdir "/sys/fs/cgroup/$h/$GUEST_CGROUP" || return 1; done
  local start=$EPOCHREALTIME
  (
    for h in systemd unified; do echo "$BASHPID" >"/sys/fs/cgroup/$h/$GUEST_CGROUP/cgroup.procs"; done
    netns=()
    # nsenter, not ip netns exec, which would mount a /sys without cgroups.
    [ -n "${GUEST_NETNS:-}" ] && netns=(nsenter --net="/run/netns/$GUEST_NETNS")
    # A machine name of its own: nspawn names what it leaves in /run after
    # it (systemd 257's unix-export folder) by it, and refuses to boot where
    # one of that name is left from a guest killed before.
    exec "${netns[@]}" systemd-nspawn -q -D "$GUEST_ROOT" -M "$GUEST_CGROUP" -b --console=pipe --register=no --keep-unit \
      "${filter[@]}" </dev/null >"$GUEST_LOG" 2>&1
  ) &
  GUEST_NSPAWN=$!
  GUEST_PID=
  local i
  for ((i = 0; i < 300; i++)); do
    GUEST_PID=$(pgrep -P "$GUEST_NSPAWN" -x systemd) && break
    kill -0 "$GUEST_NSPAWN" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$GUEST_PID" ]; then
    echo "guest: systemd did not start; console:" >&2; cat "$GUEST_LOG" >&2
    return 1
  fi
  local state
  for ((i = 0; i < 600; i++)); do
    state=$(guest_run systemctl is-system-running 2>/dev/null)
    case $state in running|degraded) break ;; esac
    sleep 0.1
  done
  case $state in
    running|degraded) ;;
    *) echo "guest: boot did not finish ($state); console:" >&2; cat "$GUEST_LOG" >&2; return 1 ;;
  esac
  GUEST_BOOT_SECONDS=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  local landlock="Landlock allowed"
  [ "${1:-}" = --no-landlock ] && landlock="Landlock refused"
  echo "guest: booted in $GUEST_BOOT_SECONDS s ($state), $landlock" >&2
}

guest_run() {
  # The guest's root and working folder as well (-r -w): entering its mount
  # namespace alone leaves a caller that runs in a chroot (a build root, a
  # stock root for trying the kit) at the machine's own root.
  nsenter -t "$GUEST_PID" -a -r -w -- "$@"
}

guest_unit() {
  guest_run systemd-run --quiet --wait --pipe --collect -- "$@"
}

guest_copy() {
  local mode
  mode=$(stat -c %a "$1")
  guest_run sh -c 'cat >"$1" && chmod "$2" "$1"' sh "$2" "$mode" <"$1"
}

guest_kit() {
  local dir=$1 package debs=() found
  shift
  guest_run mkdir -p /tmp/kit || return 1
  for package in "$@"; do
    # orvokit_*, not orvokit-sandbox_*: the name ends at the underscore.
    found=("$dir/${package}"_*.deb)
    [ "${#found[@]}" = 1 ] && [ -f "${found[0]}" ] ||
      { echo "guest_kit: not one ${package}_*.deb in $dir: ${found[*]}" >&2; return 1; }
    guest_copy "${found[0]}" "/tmp/kit/${found[0]##*/}" || return 1
    debs+=("/tmp/kit/${found[0]##*/}")
  done
  guest_run apt-get install -y -q "${debs[@]}"
}

guest_stop() {
  local -
  set +e
  [ -n "${GUEST_DIR:-}" ] || return 0
  if [ -n "${GUEST_NSPAWN:-}" ] && kill -0 "$GUEST_NSPAWN" 2>/dev/null; then
    [ -n "${GUEST_PID:-}" ] && guest_run systemctl poweroff --no-block >/dev/null 2>&1
    local i
    for ((i = 0; i < 100; i++)); do
      kill -0 "$GUEST_NSPAWN" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$GUEST_NSPAWN" 2>/dev/null
  fi
  # Whatever is left in the guest's cgroups (a hung guest): killed, then the
  # cgroups removed depth-first.
  local h pids
  for h in systemd unified; do
    [ -d "/sys/fs/cgroup/$h/$GUEST_CGROUP" ] || continue
    pids=$(find "/sys/fs/cgroup/$h/$GUEST_CGROUP" -name cgroup.procs -exec cat {} + 2>/dev/null)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  done
  wait "$GUEST_NSPAWN" 2>/dev/null
  for h in systemd unified; do
    [ -d "/sys/fs/cgroup/$h/$GUEST_CGROUP" ] &&
      find "/sys/fs/cgroup/$h/$GUEST_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf --one-file-system "$GUEST_DIR"
  GUEST_DIR= GUEST_PID= GUEST_NSPAWN=
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    root) guest_build_root ;;
    *) echo "usage: $0 root   (or source it: see the top of this file)" >&2; exit 2 ;;
  esac
fi
