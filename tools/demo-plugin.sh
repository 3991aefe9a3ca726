#!/usr/bin/env bash
# The plug-in part of `make demo`: every retrieval through libquarn.so, the
# way a PKI toolkit makes them, against a private slapd holding the test PKI
# -- first with the plug-in's built-in LDAP library, then with libquarnldap.so
# named as an external LDAP driver.
#
#   tools/demo-plugin.sh            starts (and stops) its own fixture server
#   tools/demo-plugin.sh DIR        uses the running fixture server of DIR
#                                   (quarn_slapd start DIR), leaves it running
#
# QUARN_BUILD_DIR names the build folder (default build/debug) holding
# tools/quarn, quarn/libquarn.so, src/libquarnldap.so and quarn_slapd.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build/debug}
[[ "$build" = /* ]] || build="$root/$build"
quarn="$build/tools/quarn"
slapd_cmd="$build/tests/fixture/quarn_slapd"
driver="$build/src/libquarnldap.so"
for f in "$quarn" "$slapd_cmd" "$driver"; do
  if [[ ! -e "$f" ]]; then
    echo "demo: $f is not built; run 'make demo'" >&2
    exit 1
  fi
done

if [[ $# -ge 1 ]]; then
  dir=$1
else
  dir=$(mktemp -d /tmp/quarn-plugin-demo-XXXXXX)
  cleanup() {
    "$slapd_cmd" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
  }
  trap cleanup EXIT
  "$slapd_cmd" start "$dir" >/dev/null
fi
# shellcheck disable=SC1091
source "$dir/instance.env"
pki=$("$slapd_cmd" pki)

issuing="cn=Quarn Issuing CA,ou=PKI,$SUFFIX"
root_ca="cn=Quarn Root CA,ou=PKI,$SUFFIX"
dp_url="$URL/cn=Quarn%20Issuing%20CA,ou=PKI,$SUFFIX?certificateRevocationList;binary"

status=0
show() {
  local title=$1
  shift
  echo
  echo "-- $title"
  echo "   \$ quarn $*"
  if ! "$quarn" "$@" 2>&1 | sed 's/^/   /'; then
    status=1
  fi
}

run_all() {
  show "CA certificates of the issuing CA" ca-certs -H "$URL" "$@" "$issuing"
  show "User certificates below the issuing CA" user-certs -H "$URL" "$@" "$issuing"
  show "CRLs of the issuing CA, their signatures verified" crls --verify -H "$URL" "$@" "$issuing"
  show "A monitoring check of the issuing CA's CRL" check-crl -w 24 -H "$URL" "$@" "$issuing"
  show "ARLs (then CRLs) of the root CA" arls -H "$URL" "$@" "$root_ca"
  show "Revocation lists at a distribution-point URL" url "$@" "$dp_url"
  show "Revocation lists at the distribution point of alice.der" \
    cdp -H "$URL" "$@" "$pki/alice.der"
  show "Connection test" check -H "$URL" "$@"
}

echo "== The Quarn plug-in against $URL (built-in LDAP library)"
run_all
echo
echo "== The same through the external LDAP driver $driver"
run_all --driver "$driver"
echo
echo "== A cached second retrieval"
cache_dir=$(mktemp -d /tmp/quarn-demo-cache-XXXXXX)
show "First retrieval: from the directory, kept in $cache_dir/lists" \
  crls -H "$URL" --cache-dir "$cache_dir/lists" "$issuing"
# A paused server answers nothing: what comes back now comes from the cache.
kill -STOP "$PID"
show "Second retrieval with slapd paused: from the cache folder, the directory is not asked" \
  crls -H "$URL" --timeout 3 --cache-dir "$cache_dir/lists" "$issuing"
kill -CONT "$PID"
show "What the cache folder holds" cache list --cache-dir "$cache_dir/lists"
show "Emptying it" cache clear --cache-dir "$cache_dir/lists"
rm -rf "$cache_dir"
echo
if [[ $status -eq 0 ]]; then
  echo "== Every retrieval worked"
else
  echo "== Some retrievals failed (see above)"
fi
exit $status
