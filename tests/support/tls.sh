# shellcheck shell=bash
# A certificate for the site name of the guide's server block (doc/fastcgi.md:
# listen 443 ssl; server_name shop.example;), for tests that serve that block
# as it is and ask it by that name. Needs openssl.
#
#   . tests/support/tls.sh
#   tls_certificate FOLDER NAME   make FOLDER/NAME.key and FOLDER/NAME.pem,
#                                 self-signed, so that the .pem is also what
#                                 a client is told to trust (curl's
#                                 CURL_CA_BUNDLE, Prometheus' ca_file)

tls_certificate() { # FOLDER NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$2" -addext "subjectAltName=DNS:$2" -keyout "$1/$2.key" -out "$1/$2.pem" 2>/dev/null
}
