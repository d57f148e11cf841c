#!/usr/bin/env bash
# The signed apt repository as doc/repository.md writes it, in a booted
# Debian 12 or 13 (GUEST_RELEASE, see guest.sh): the release's packages
# published with scripts/publish and served by an nginx of the test's own on
# this machine (the guide's location block), a guest that knows no other
# repository adds it as the guide says (key, sources file), installs
# orvokit with apt-get, and seals behind its nginx (doc/fastcgi.md). Then:
#   a file of another build under a name already published is refused;
#   a Release file changed after signing makes apt-get update fail with
#   apt's signature error, and nothing of it is used;
#   a higher version published, apt-get update && apt-get upgrade under
#   orders through nginx (GuestLoad): no order fails, the new version is
#   installed and the responders run its program.
#
#   repository_test.sh SOURCE_DIR DEB_DIR GUEST_LOAD    (DEB_DIR: the folder of the kit's packages)
#
# The guide's text is taken as production_test.sh takes it: the code block
# after a line `<!-- guest: NAME -->` in doc/FILE.md.
set -uo pipefail
source_dir=$1 deb_dir=$2 load=$3
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/guest.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: a guest needs root"; exit 77; }
[ -d "$deb_dir" ] || die "no folder of packages $deb_dir"
source_dir=$(cd "$source_dir" && pwd) deb_dir=$(cd "$deb_dir" && pwd)
for tool in apt-ftparchive gpg nginx; do
  command -v "$tool" >/dev/null || { echo "no $tool (scripts/packages/publish.txt, web.txt)"; exit 77; }
done
publish=$source_dir/scripts/publish
work=$(mktemp -d)
# nginx's workers (nobody) read the repository through this folder.
chmod 0755 "$work"
repo=$work/repo keys=$work/keys
trap 'GNUPGHOME=$keys gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$work"' EXIT

# --- Publish and serve, on this machine ------------------------------------
# Folders named as one names them from where one stands: relative.
(cd "$work" && "$publish" --key-dir keys repo "$deb_dir") >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log"; die "scripts/publish of $deb_dir"; }
sed 's/^/  /' "$work/publish.log"
version=$(dpkg-deb -f "$deb_dir"/orvokit_*.deb Version)
case $version in *+deb12) suite=bookworm ;; *+deb13) suite=trixie ;; *) die "orvokit's version $version names no release" ;; esac
[ "$suite" = "$GUEST_RELEASE" ] || die "$deb_dir holds packages for $suite, the guest is $GUEST_RELEASE"

# The guide's location block with the test's folder for /srv/orvokit-repo/
# (the folder is all that differs from a build machine's).
location=$(guide_block repository repository-location)
grep -q 'alias /srv/orvokit-repo/;' <<<"$location" || die "doc/repository.md's location block has no alias /srv/orvokit-repo/: [$location]"
repo_port=$(guest_free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
    include /etc/nginx/mime.types;
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$repo_port;
$(sed -e "s|/srv/orvokit-repo/|$repo/|" -e 's/^/        /' <<<"$location")
    }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" || die "the repository's nginx does not start"
# gpg left its agent running for the key folder: it goes with the folder.
cleanup() {
  kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  GNUPGHOME=$keys gpgconf --kill gpg-agent 2>/dev/null
  sleep 0.2
  guest_stop
  rm -rf "$work"
}
trap cleanup EXIT
url=http://127.0.0.1:$repo_port/orvokit-repo
status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$url/dists/$suite/InRelease")
[ "$status" = 200 ] || die "the repository's nginx answers $status for $url/dists/$suite/InRelease"

# --- The next build: the installed packages with a higher version ----------
# Its version ends in the release's +debNN as a new build's does, which
# scripts/publish files by. SealForm gets a byte more, so that the
# responders show which program they run; its line in md5sums follows.
next_version=${version%+deb*}.1+${version##*+}
next=$work/next
mkdir -p "$next"
for package in liborvotools1 orvokit; do
  rm -rf "$work/tree"
  dpkg-deb -R "$deb_dir/${package}_${version}"_*.deb "$work/tree" || die "unpacking $package $version"
  sed -i -e "s/^Version: .*/Version: $next_version/" -e "s/(= $version)/(= $next_version)/g" "$work/tree/DEBIAN/control"
  program=$(cd "$work/tree" && find . -name SealForm -type f -perm -u+x | sed 's|^\./||')
  if [ -n "$program" ]; then
    echo >>"$work/tree/$program"
    sed -i "s|^[0-9a-f]*  $program\$|$(cd "$work/tree" && md5sum "$program")|" "$work/tree/DEBIAN/md5sums"
    new_program=$(sha256sum <"$work/tree/$program" | cut -d' ' -f1) sealform=$program
  fi
  arch=$(dpkg-deb -f "$deb_dir/${package}_${version}"_*.deb Architecture)
  dpkg-deb -b "$work/tree" "$next/${package}_${next_version}_$arch.deb" >/dev/null || die "repacking $package"
done
[ -n "${new_program:-}" ] || die "no SealForm in orvokit $version"

# Another build's orvokit under the published name, beside the next build's
# library: refused as a whole, the published file as it was, nothing copied.
mkdir -p "$work/other"
cp "$next/liborvotools1_${next_version}_$arch.deb" "$work/other/"
published=$(sha256sum <"$repo/pool/$suite/orvokit_${version}_$arch.deb")
rm -rf "$work/tree"
dpkg-deb -R "$deb_dir/orvokit_${version}_$arch.deb" "$work/tree"
echo >>"$work/tree/$sealform"
dpkg-deb -b "$work/tree" "$work/other/orvokit_${version}_$arch.deb" >/dev/null || die "repacking the other build"
answer=$("$publish" --key-dir "$keys" "$repo" "$work/other" 2>&1)
status=$?
[ $status != 0 ] && [[ "$answer" == *"orvokit_${version}_$arch.deb is there already from another build"* ]] ||
  fail "scripts/publish of another file under a published name: status $status, [$answer]"
[ "$(sha256sum <"$repo/pool/$suite/orvokit_${version}_$arch.deb")" = "$published" ] ||
  fail "a refused scripts/publish changed the published file"
[ ! -e "$repo/pool/$suite/liborvotools1_${next_version}_$arch.deb" ] ||
  fail "a refused scripts/publish copied the package beside the refused one"
echo "another build under a published name: status $status, $answer"

# --- The guest: this repository alone ---------------------------------------
guest_boot || die "the guest did not boot"
trap cleanup EXIT
# Debian's sources set aside, so that apt-get upgrade concerns the kit alone
# and the guest downloads nothing but the kit (its root holds the rest).
guest_run sh -ec 'mkdir /root/debian-sources
  mv /etc/apt/sources.list /etc/apt/sources.list.d/* /root/debian-sources/ 2>/dev/null || true
  rm -rf /var/lib/apt/lists/*' || die "setting the guest's Debian sources aside"
# A sysadmin answers apt-get upgrade's question with yes; here apt does.
printf 'APT::Get::Assume-Yes "true";\n' >"$work/yes"
guest_copy "$work/yes" /etc/apt/apt.conf.d/90answer-yes

key=$(guide_block repository repository-key)
[ -n "$key" ] || die "doc/repository.md has no block repository-key"
guest_run mkdir -p /root/repo
guest_copy "$repo/orvokit-archive-keyring.gpg" /root/repo/orvokit-archive-keyring.gpg
guest_run sh -exc "cd /root/repo && $key" || die "the guide's repository-key command"
# The sources file as the guide writes it, but for two words: the guide
# names Debian 12 and an example server, the guest may be Debian 13 and the
# repository is this test's nginx.
sources=$(guide_block repository repository-sources)
grep -qx 'URIs: https://repo.shop.example/orvokit-repo' <<<"$sources" && grep -qx 'Suites: bookworm' <<<"$sources" ||
  die "doc/repository.md's sources block has no URIs or Suites line to fill in: [$sources]"
sed -e "s|^URIs: .*|URIs: $url|" -e "s|^Suites: .*|Suites: $suite|" <<<"$sources" >"$work/orvokit.sources"
guest_copy "$work/orvokit.sources" /etc/apt/sources.list.d/orvokit.sources
install=$(guide_block repository repository-install)
[ -n "$install" ] || die "doc/repository.md has no block repository-install"
guest_run sh -exc "export DEBIAN_FRONTEND=noninteractive; $install" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; die "the guide's repository-install commands"; }
installed=$(guest_run dpkg-query -W -f '${Version} ' liborvotools1 orvokit)
[ "$installed" = "$version $version " ] || fail "from the repository, liborvotools1 and orvokit are [$installed], not $version"
fetched=$(grep -c '^Get:' "$work/apt.log")
grep '^Get:' "$work/apt.log" | grep -v "$url" && fail "the guest fetched from elsewhere than the repository"
echo "installed from the repository: liborvotools1 and orvokit $version ($fetched files fetched)"

# Sealing behind nginx, as production_test.sh sets it up from doc/fastcgi.md.
setup=$(guide_block fastcgi production-setup)
[ -n "$setup" ] || die "doc/fastcgi.md has no block production-setup"
"$load" --secret >"$work/secret.txt"
guest_run mkdir -p /root/shop
guest_copy "$work/secret.txt" /root/shop/secret.txt
guest_run sh -ec "cd /root/shop && $setup" || die "the guide's production-setup commands"
guest_run rm /root/shop/secret.txt
include=$(guide_block fastcgi nginx-server | grep -E '^\s*include /etc/nginx/snippets/' | sed 's/^ *//')
[ "$include" = "include /etc/nginx/snippets/orvokit.conf;" ] ||
  die "doc/fastcgi.md's nginx-server block has no include of nginx-orvokit.conf: [$include]"
port=$(guest_free_port)
cat >"$work/site" <<CONF
server {
    listen 127.0.0.1:$port;
    $include
}
CONF
guest_copy "$work/site" /etc/nginx/sites-enabled/default
guest_run sh -c 'nginx -t -q && systemctl start nginx' || die "nginx does not start"
body='OrderNumber=A1001&Amount=12.50&OrvoUrl=https://orvo.example/pay'
page=$(curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
grep -q 'value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"' <<<"$page" ||
  fail "the README's example order was not sealed through nginx: $page"

# --- A Release file changed after signing -----------------------------------
# The next build published, then one checksum in the signed Release changed
# (in InRelease and Release alike): apt must refuse the whole index.
"$publish" --key-dir "$keys" "$repo" "$next" >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log"; die "scripts/publish of $next"; }
cp "$repo/dists/$suite/InRelease" "$work/InRelease.signed"
for file in InRelease Release; do
  python3 - "$repo/dists/$suite/$file" <<'PY' || die "changing a checksum in $file"
import re, sys
path = sys.argv[1]
text = open(path).read()
# The first SHA256 line: its first hex digit turned into another.
head, sep, rest = text.partition("SHA256:\n ")
if not sep:
    sys.exit(1)
rest = ("1" if rest[0] != "1" else "2") + rest[1:]
open(path, "w").write(head + sep + rest)
PY
done
cmp -s "$repo/dists/$suite/InRelease" "$work/InRelease.signed" && die "InRelease was not changed"
# The guide's upgrade commands, as a host runs them, stop at apt-get update.
upgrade_commands=$(guide_block repository repository-upgrade)
[ -n "$upgrade_commands" ] || die "doc/repository.md has no block repository-upgrade"
answer=$(guest_run sh -xc "export DEBIAN_FRONTEND=noninteractive; $upgrade_commands" 2>&1)
status=$?
echo "the guide's upgrade commands with the changed Release: status $status"; sed 's/^/  | /' <<<"$answer"
[ $status != 0 ] || fail "the guide's upgrade commands succeeded with a changed Release"
grep -q 'An error occurred during the signature verification' <<<"$answer" ||
  fail "apt-get update of a changed Release did not give apt's signature error"
grep -q '^+ apt-get upgrade' <<<"$answer" && fail "apt-get upgrade ran after apt-get update had refused the Release"
candidate=$(guest_run apt-cache policy orvokit | sed -n 's/^ *Candidate: //p')
[ "$candidate" = "$version" ] || fail "after the refused update, orvokit's candidate is [$candidate], not $version"
installed=$(guest_run dpkg-query -W -f '${Version} ' liborvotools1 orvokit)
[ "$installed" = "$version $version " ] || fail "after the refused update, the kit is [$installed]"
# The same files published again, which must be allowed, and so signed
# anew: a copy of the signed files would carry an older date than the
# changed ones, and apt, asking only for what changed since, would take none
# of it; a second later, for the same reason.
sleep 1
"$publish" --key-dir "$keys" "$repo" "$next" >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log"; die "scripts/publish of $next again"; }

# --- The upgrade, as the guide says, under load -----------------------------
main_pid() { guest_run systemctl show -p MainPID --value "orvo-sealform@$1.service"; }
pids_before="$(main_pid 1) $(main_pid 2)"
upgrade() {
  guest_run sh -exc "export DEBIAN_FRONTEND=noninteractive; $upgrade_commands" >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "the guide's repository-upgrade commands"; }
}
echo "apt-get update && apt-get upgrade to $next_version, under load:"
# Two packages through apt take longer than the orders' default 6 s.
load_spread=30 under_load upgrade
[ "$failed" = 0 ] || fail "$failed orders failed during the upgrade"
installed=$(guest_run dpkg-query -W -f '${Version} ' liborvotools1 orvokit)
[ "$installed" = "$next_version $next_version " ] || fail "the upgrade is not installed: [$installed]"
grep '^Get:' "$work/upgrade.log" | grep -v "$url" && fail "the upgrade fetched from elsewhere than the repository"
pids_after="$(main_pid 1) $(main_pid 2)"
for pid in $pids_after; do
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] && [[ " $pids_before " != *" $pid "* ]] ||
    { fail "responder $pid was not started by the upgrade ($pids_before -> $pids_after)"; continue; }
  running=$(guest_run sha256sum "/proc/$pid/exe" | cut -d' ' -f1)
  [ "$running" = "$new_program" ] || fail "responder $pid runs a SealForm of sha256 $running, not the new one's"
done
page=$(curl -sS --max-time 10 --data-binary "$body" "http://127.0.0.1:$port/cgi-bin/SealForm")
grep -q 'value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"' <<<"$page" ||
  fail "after the upgrade, the README's example order was not sealed through nginx: $page"
echo "figure: upgrade: $failed failed; responders $pids_before -> $pids_after; apt-get took $took s"

[ "$failures" = 0 ] || {
  echo "$failures checks failed; the guest's journal and nginx's error logs:"
  guest_run journalctl --no-pager -n 40 -u 'orvo-*'
  guest_run tail -n 20 /var/log/nginx/error.log
  tail -n 20 "$work/nginx/error.log"
  exit 1
}
echo "repository: all checks passed (guest booted in $GUEST_BOOT_SECONDS s)"
