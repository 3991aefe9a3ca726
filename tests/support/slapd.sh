#!/usr/bin/env bash
# A fixture slapd for scripts, the same server the tests start.
#
#   tests/support/slapd.sh start DIR [--ipv6] [--bare] [--tls]
#       starts a private slapd with its data in DIR (created), on a free port
#       of 127.0.0.1 and on the socket DIR/ldapi, and leaves it running;
#       prints DIR/instance.env (PORT, PID, URL, LDAPI_URL, ROOT_DN, SUFFIX,
#       PKI_DIR).  --bare: only the suffix entry, no PKI data.  --tls:
#       StartTLS and ldaps too, with the test server certificate (adds
#       TLS_CA, LDAPS_PORT, LDAPS_URL).
#   tests/support/slapd.sh stop DIR
#       stops that server by the PID recorded in DIR.
#   tests/support/slapd.sh slapcat DIR
#       prints what the server of DIR holds.
#
# Needs a built quarn_slapd: QUARN_BUILD_DIR names the build folder
# (default build/debug, then build/asan).  The root password is
# QUARN_TEST_ROOTPW, or the fixture's default.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for b in "${QUARN_BUILD_DIR:-}" "$root/build/debug" "$root/build/asan"; do
  [[ -n "$b" && -x "$b/tests/fixture/quarn_slapd" ]] && { exec "$b/tests/fixture/quarn_slapd" "$@"; }
done
echo "slapd.sh: no quarn_slapd built; run 'make build' (or set QUARN_BUILD_DIR)" >&2
exit 1
