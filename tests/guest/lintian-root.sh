# A small root of a Debian release for checking that release's packages with
# its own tools: lintian (with dpkg-dev and binutils), man-db for the manual
# pages, SQLite's library, which OrvoSandbox loads, and Python, which asks
# the unpacked OrvoSealer for a hash (tests/install/sealer_check.py).
# Sourced, not run.
# Made once with mmdebstrap from the machine's own Debian sources and kept in
# /var/cache/orvokit-guest/lintian-RELEASE-KEY. Needs root.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/debian-roots.sh"

lintian_root_packages=lintian,dpkg-dev,man-db,libsqlite3-0,python3

# Prints the root's path, made first if need be.
lintian_root() { # release
  local release=$1 cache=${GUEST_CACHE:-/var/cache/orvokit-guest} key root
  key=$(printf '%s\n' "$release" "$lintian_root_packages" | sha256sum | cut -c1-16)
  root="$cache/lintian-$release-$key"
  mkdir -p "$cache"
  (
    flock 9
    [ -d "$root" ] && exit 0
    echo "lintian-root: making the $release root that checks the packages (once)" >&2
    start=$SECONDS
    sources=$(mktemp -d)
    trap 'rm -rf "$sources" "$root.part"' EXIT
    mapfile -t files < <(release_sources "$release" "$sources") && [ "${#files[@]}" -gt 0 ] || exit 1
    run_mmdebstrap --quiet --variant=apt --include="$lintian_root_packages" \
      --customize-hook='chroot "$1" apt-get clean' "$release" "$root.part" "${files[@]}" >&2
    mv "$root.part" "$root"
    echo "lintian-root: root made in $((SECONDS - start)) s" >&2
  ) 9>"$cache/lintian-$release.lock" || return 1
  echo "$root"
}

# Runs a command in the release's root, with the source tree read-only at
# /src and DEB_DIR read-only at /debs, in a mount namespace of this run alone
# (nothing stays mounted, and the root is not written but for its empty
# mount points).
in_lintian_root() { # release source-dir deb-dir command...
  local root
  root=$(lintian_root "$1") || return 1
  unshare --mount --propagation private bash -euc '
    root=$1 source_dir=$2 debs=$3
    shift 3
    mkdir -p "$root/src" "$root/debs"
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount --bind -o ro "$source_dir" "$root/src"
    mount --bind -o ro "$debs" "$root/debs"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 "$@"
  ' lintian-root "$root" "$2" "$3" "${@:4}"
}
