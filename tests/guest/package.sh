#!/usr/bin/env bash
# Builds and checks the package for one Debian release as a user of that
# release would: with that release's compiler, libraries, dpkg and lintian
# (tests/install/package_test.sh), and leaves the .deb in OUT_DIR.
#   package.sh SOURCE_DIR RELEASE OUT_DIR
# On a machine of RELEASE it runs here; for another release it runs in a root
# of that release (chroot), made once with mmdebstrap from the machine's own
# Debian sources (guest.sh's guest_sources) with the packages that
# scripts/packages/{build,package,install}.txt name, and cached as
# /var/cache/orvokit-guest/build-RELEASE-HASH/. Needs root for that.
set -euo pipefail
source_dir=$(cd "$1" && pwd) release=$2 out=$3
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/orvokit_*.deb

if [ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = "$release" ]; then
  exec bash "$source_dir/tests/install/package_test.sh" "$source_dir" 1 "$out"
fi

[ "$(id -u)" = 0 ] || { echo "package.sh: a root of $release needs root"; exit 77; }
GUEST_RELEASE=$release
. "$here/guest.sh"
lists=("$source_dir"/scripts/packages/{build,package,install}.txt)
packages=$(sed -e 's/#.*//' "${lists[@]}" | xargs -n1 | sort -u | paste -sd,)
key=$(printf '%s\n' "$release" "$packages" | sha256sum | cut -c1-16)
root="$GUEST_CACHE/build-$release-$key"
mkdir -p "$GUEST_CACHE"
(
  flock 9
  [ -d "$root" ] && exit 0
  echo "package.sh: building $root (once)" >&2
  start=$SECONDS
  sources=$(mktemp -d)
  trap 'rm -rf "$sources" "$root.part"' EXIT
  mapfile -t files < <(release_sources "$release" "$sources") && [ "${#files[@]}" -gt 0 ] || exit 1
  run_mmdebstrap --quiet --variant=apt --include="$packages" "$release" "$root.part" "${files[@]}" >&2
  mv "$root.part" "$root"
  echo "package.sh: root built in $((SECONDS - start)) s" >&2
) 9>"$GUEST_CACHE/build-$release.lock"

# The source read-only and OUT_DIR in the root, in a mount namespace of this
# run alone, so that nothing stays mounted when it ends.
exec unshare --mount --propagation private bash -euc '
  root=$1 source_dir=$2 out=$3
  mkdir -p "$root/src" "$root/out"
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount --bind -o ro "$source_dir" "$root/src"
  mount --bind "$out" "$root/out"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash /src/tests/install/package_test.sh /src 1 /out
' package.sh "$root" "$source_dir" "$out"
