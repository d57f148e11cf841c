# lintian and the hardening checks on one build's packages: sourced, not run,
# after checks.sh (its fail). The lintian that runs is the caller's: that of
# the release the packages were built for.

# lintian --pedantic on the build's .changes (the source package and every
# binary package) reports nothing, from errors down to pedantic hints, but
# what the packages' overrides explain. Among its hints are the binaries
# built without Debian's hardening flags: without fortified calls, full RELRO
# and bindnow, or PIE. lintian does not look for the stack protector: each of
# the named files, the programs that face the web and the library, must call
# its check.
lint_packages() { # changes-file tree file...
  local changes="$1" tree="$2" report status=0 file
  shift 2
  # Its advice against running as root aside: the checks run as root.
  report=$(lintian --pedantic --fail-on error,warning,info,pedantic "$changes" 2>&1) || status=$?
  report=$(grep -vx 'running with root privileges is not recommended!' <<<"$report" || true)
  grep -qE 'hardening-' <<<"$report" &&
    fail "lintian finds binaries built without hardening: $(grep -E 'hardening-' <<<"$report")"
  [ "$status" = 0 ] && [ -z "$report" ] || fail "lintian --pedantic (status $status): $report"
  for file in "$@"; do
    # Read whole first: grep -q stops at the match, and under pipefail a
    # readelf still writing then fails with SIGPIPE, a miss that is none.
    grep -q ' __stack_chk_fail' <<<"$(readelf --dyn-syms --wide "$tree/$file")" ||
      fail "$file is built without the stack protector"
  done
}
