#!/usr/bin/env bash
# The shipped Prometheus files as Prometheus' own checker reads them: the
# scrape job with its rule file beside it, as the guide says to install
# them, and the alert rules against series that a shop's host gives
# (tests/web/prometheus-orvokit-rules.test.yml). The job scrapes the path
# that the units and the web-server files give the counters, from the guide's
# own server block.
#   prometheus_test.sh SOURCE_DIR
set -euo pipefail
source="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v promtool >/dev/null || fail "no promtool (Debian's prometheus, scripts/install-deps web)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$source/conf/prometheus-orvokit.yml" "$source/conf/prometheus-orvokit-rules.yml" \
  "$source/tests/web/prometheus-orvokit-rules.test.yml" "$work/"
cd "$work"
promtool check config prometheus-orvokit.yml || fail "promtool check config"
promtool check rules prometheus-orvokit-rules.yml || fail "promtool check rules"
promtool test rules prometheus-orvokit-rules.test.yml || fail "promtool test rules"

path=$(sed -n 's/^ *metrics_path: *//p' prometheus-orvokit.yml)
[ "$path" = /orvokit/sealform/metrics ] || fail "the scrape job's metrics_path is [$path]"
grep -q "ORVO_METRICS_PATH=$path\\b" "$source/systemd/orvo-sealform@.service.in" ||
  fail "orvo-sealform@.service does not set ORVO_METRICS_PATH=$path"
for conf in nginx-orvokit.conf apache2-orvokit-fastcgi.conf lighttpd-orvokit-fastcgi.conf; do
  grep -q "$path\\|/orvokit/sealform/(health|metrics)" "$source/conf/$conf" || fail "conf/$conf has no location for $path"
done
# The job asks the guide's own server block (doc/fastcgi.md's nginx-server:
# its port, TLS and name) on this host's address, where the location answers.
server=$(awk '$0 == "<!-- guest: nginx-server -->" { inside = 1; next }
              inside && /^    / { print; seen = 1; next }
              inside && seen { exit }' "$source/doc/fastcgi.md")
listen=$(sed -n 's/^ *listen \([0-9]*\) ssl;$/\1/p' <<<"$server")
name=$(sed -n 's/^ *server_name \([^ ;]*\);$/\1/p' <<<"$server")
[ -n "$listen" ] && [ -n "$name" ] || fail "doc/fastcgi.md's nginx-server block has no 'listen PORT ssl;' and 'server_name NAME;'"
grep -qx '    scheme: https' prometheus-orvokit.yml || fail "the scrape job does not ask with TLS, as the server block listens"
grep -qx "      server_name: $name" prometheus-orvokit.yml || fail "the scrape job does not name $name, the server block's name"
grep -qF "targets: [\"127.0.0.1:$listen\"]" prometheus-orvokit.yml ||
  fail "the scrape job's target is not 127.0.0.1:$listen, the server block's port on this host"
# The guide's settings are the unit's, line for line.
while IFS= read -r line; do
  grep -qxF "${line#    }" "$source/systemd/orvo-sealform@.service.in" ||
    fail "doc/monitoring.md shows a setting that orvo-sealform@.service does not hold: ${line#    }"
done < <(grep '^    Environment=' "$source/doc/monitoring.md")
echo "prometheus_test: the scrape job, the rules and their tests pass"
