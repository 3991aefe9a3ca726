#!/usr/bin/env bash
# The demo behind `make demo`: generates the test PKI, starts a private slapd
# holding it, shows where it listens and what it holds, fetches every kind of
# PKI object through the plug-in (tools/demo-plugin.sh), and stops the server.
# QUARN_BUILD_DIR names the build folder with quarn_slapd (default build/debug).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build/debug}
[[ "$build" = /* ]] || build="$root/$build"
slapd_cmd="$build/tests/fixture/quarn_slapd"
if [[ ! -x "$slapd_cmd" ]]; then
  echo "demo: $slapd_cmd is not built; run 'make demo'" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/quarn-demo-XXXXXX)
cleanup() {
  "$slapd_cmd" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "== Generating the test PKI"
pki=$("$slapd_cmd" pki)
echo "   in $pki:"
for f in "$pki"/*.der; do
  subject=$(openssl x509 -inform DER -in "$f" -noout -subject -nameopt RFC2253 2>/dev/null ||
            openssl crl -inform DER -in "$f" -noout -issuer -nameopt RFC2253 2>/dev/null | sed 's/^issuer=/CRL of /')
  printf '   %-18s %s\n' "$(basename "$f")" "${subject#subject=}"
done

echo
echo "== Starting a private slapd"
"$slapd_cmd" start "$dir" >/dev/null
# shellcheck disable=SC1091
source "$dir/instance.env"
echo "   listening on $URL"
echo "   and on       $LDAPI_URL"
echo "   pid $PID, suffix $SUFFIX, root DN $ROOT_DN"

echo
echo "== What it holds (slapcat)"
ldif=$("$slapd_cmd" slapcat "$dir")
# One line per entry: its DN and the attributes that carry PKI material.
awk '
  /^ / { next }
  /^dn: / { if (dn != "") print_entry(); dn = substr($0, 5); pki = ""; next }
  /^(cACertificate|userCertificate|certificateRevocationList|authorityRevocationList)/ {
    split($0, a, ":"); pki = pki " " a[1]; next }
  /^description: \{(ASN|asn)\}/ { pki = pki " description(" substr($0, 14, 5) "hex)"; next }
  /^jpegPhoto/ { pki = pki " jpegPhoto(not DER)"; next }
  function print_entry() { n++; if (pki != "" || dn !~ /^uid=/) printf "   %s%s\n", dn, (pki != "" ? "  [" substr(pki, 2) "]" : ""); else people++ }
  END { if (dn != "") print_entry(); printf "   ... and %d people entries below ou=People: %d entries in all\n", people, n }
' <<<"$ldif"

echo
QUARN_BUILD_DIR="$build" "$root/tools/demo-plugin.sh" "$dir"

echo
echo "== Stopping it"
"$slapd_cmd" stop "$dir"
echo "   stopped"
