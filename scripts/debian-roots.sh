# Debian roots made from the machine's own Debian sources: sourced by
# scripts/package (the clean roots that build the packages) and by the
# tests' booted guests (tests/guest/guest.sh).

# The machine's Debian sources as files for mmdebstrap, with its release's
# name (in a suite: bookworm, bookworm-updates, bookworm-security) swapped for
# RELEASE's; entries of other suites (another vendor's) are left out.
release_sources() { # RELEASE FOLDER
  local host file
  host=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ -n "$host" ] || { echo "debian-roots: /etc/os-release names no release" >&2; return 1; }
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v host="$host" -v release="$1" '$1 == "deb" {
        n = split($0, word, /[ \t]+/); hit = 0; line = ""
        for (i = 1; i <= n; i++) {
          if (word[i] == host || index(word[i], host "-") == 1) { word[i] = release substr(word[i], length(host) + 1); hit = 1 }
          line = line (i > 1 ? " " : "") word[i]
        }
        if (hit) print line
      }' "$file"
  done >"$2/machine.list"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v host="$host" -v release="$1" 'BEGIN { RS = ""; ORS = "\n\n" } {
        n = split($0, line, "\n"); hit = 0; text = ""
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^Suites:/) {
            m = split(line[i], word, /[ \t]+/); line[i] = "Suites:"
            for (j = 2; j <= m; j++) {
              if (word[j] == host || index(word[j], host "-") == 1) { word[j] = release substr(word[j], length(host) + 1); hit = 1 }
              line[i] = line[i] " " word[j]
            }
          }
          if (line[i] ~ /^Enabled:[ \t]*no/) { hit = 0; break }
          text = text line[i] "\n"
        }
        if (hit) print text
      }' "$file"
  done >"$2/machine.sources"
  local found=0
  for file in "$2/machine.list" "$2/machine.sources"; do
    [ -s "$file" ] && { echo "$file"; found=1; }
  done
  [ "$found" = 1 ] || { echo "debian-roots: no Debian sources for $host in /etc/apt" >&2; return 1; }
}

# mmdebstrap with no descriptor open but the standard three. It has apt's
# hooks write to a descriptor by number through /bin/sh, and dash reads only
# one digit there: descriptors inherited from the caller (ctest's, the lock's)
# push that number past 9 on Debian 13's mmdebstrap, and every download then
# fails with "Bad fd number".
run_mmdebstrap() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] && eval "exec $fd>&-"
    done
    exec mmdebstrap "$@"
  )
}

