#!/usr/bin/env bash
# real_programs_test.sh BUILD_DIR SOURCE_DIR CACHE_DIR "LINK_FLAGS"
#
# Real LDAP programs nobody on the project wrote, built from their Debian
# source packages twice: against the installed libquarnldap (the build
# installed into a scratch prefix) and against the system's libldap, then run
# side by side on one fixture slapd with TLS; their output must agree.
#
#   curl (its LDAP support only, lib/ldap.c in both builds): searches, binary
#     values, errors, ldaps with a CA file, a CA that does not match
#   monitoring-plugins' check_ldap: plain, StartTLS (-T), ldaps (-S), entry
#     thresholds, failures
#
# Source packages come through apt-get source with a private list of deb-src
# lines (the system's own lists are not touched) and are unpacked under
# CACHE_DIR, where the builds against the system library are kept too.  A
# run without them fetches them (a minute or two with the builds); when they
# cannot be had (no mirror in reach), or QUARN_REAL_PROGRAMS=0 says not to
# fetch, the test is skipped (exit 77) with the reason.  Later runs build the
# two programs against libquarnldap only.
#
# LINK_FLAGS go to the link of the programs built against libquarnldap (the
# sanitizer runtime of a sanitized build: the installed library carries the
# build's sanitizers).
set -euo pipefail
build=$(cd "${1:?usage: real_programs_test.sh BUILD SRC CACHE FLAGS}" && pwd)
src=$(cd "${2:?}" && pwd)
cache=${3:?}
link_flags=${4:-}
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
# A sanitized library brings its runtime into the programs built here and
# into their configure checks; their own leaks are not this test's business.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"

skip() { echo "real_programs_test: SKIPPED: $*"; exit 77; }
fail() { echo "real_programs_test: $*" >&2; exit 1; }
say() { echo "real_programs_test: $*"; }

packages=(curl monitoring-plugins)
have_sources() {
  [[ -f $cache/src/COMPLETE ]]
}

# ---- Sources -------------------------------------------------------------

# deb-src lines for the archives the system installs from: every "deb" entry
# of its lists, as a source entry, in a list of our own.
write_source_list() {
  local out=$1 f
  : >"$out"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?/deb-src /p' "$f" >>"$out"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { types = uris = suites = comps = ""
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^Types:/) types = substr($i, 7)
             if ($i ~ /^URIs:/) uris = substr($i, 6)
             if ($i ~ /^Suites:/) suites = substr($i, 8)
             if ($i ~ /^Components:/) comps = substr($i, 12)
           }
           if (types !~ /deb/) next
           n = split(uris, u, " "); m = split(suites, s, " ")
           for (a = 1; a <= n; a++) for (b = 1; b <= m; b++)
             print "deb-src " u[a] " " s[b] " " comps }' "$f" >>"$out"
  done
}

fetch_sources() {
  command -v apt-get >/dev/null || skip "no apt-get to fetch the source packages"
  command -v dpkg-source >/dev/null || skip "no dpkg-source (package dpkg-dev) to unpack them"
  local apt=$cache/apt
  rm -rf "$apt" "$cache/src"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/get" "$cache/src"
  write_source_list "$apt/sources.list"
  [[ -s $apt/sources.list ]] || skip "the system lists no Debian archive to take sources from"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
              -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
              -o "Acquire::Retries=1" -o "Acquire::http::Timeout=30" -q)
  say "fetching the sources of ${packages[*]}"
  apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 || true
  if ! (cd "$apt/get" && apt-get "${opts[@]}" source --download-only "${packages[@]}") \
      >"$apt/source.log" 2>&1; then
    skip "the source packages cannot be had ($(tail -1 "$apt/source.log"))"
  fi
  local dsc
  for dsc in "$apt"/get/*.dsc; do
    (cd "$cache/src" && dpkg-source -x --no-check "$dsc" >/dev/null 2>&1) ||
      fail "cannot unpack $dsc"
  done
  touch "$cache/src/COMPLETE"
}

if ! have_sources; then
  [[ ${QUARN_REAL_PROGRAMS:-} != 0 ]] ||
    skip "QUARN_REAL_PROGRAMS=0: the sources of ${packages[*]} are not fetched"
  fetch_sources
fi
curl_src=$(find "$cache/src" -maxdepth 1 -type d -name 'curl-*' | head -1)
mp_src=$(find "$cache/src" -maxdepth 1 -type d -name 'monitoring-plugins-*' | head -1)
[[ -n $curl_src && -n $mp_src ]] || fail "the cache $cache/src lacks an unpacked source tree"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-real-programs-XXXXXX")
server=$tmp/slapd
cleanup() {
  QUARN_BUILD_DIR=$build "$src/tests/support/slapd.sh" stop "$server" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- Builds ----------------------------------------------------------------

# Only the LDAP parts of curl: every other protocol and library left out.
curl_options=(--disable-shared --enable-static --without-ssl --without-zlib --without-brotli
  --without-zstd --without-libpsl --without-librtmp --without-libidn2 --without-nghttp2
  --without-libssh2 --without-libssh --without-libgsasl --disable-http --disable-ftp
  --disable-file --disable-dict --disable-gopher --disable-imap --disable-pop3 --disable-rtsp
  --disable-smb --disable-smtp --disable-telnet --disable-tftp --disable-mqtt --disable-manual
  --disable-docs --disable-ntlm --disable-cookies --disable-alt-svc --disable-hsts
  --disable-unix-sockets --disable-threaded-resolver --disable-proxy --enable-ldap
  --enable-ldaps --disable-dependency-tracking
  # The same curl code on both libraries: the one for LDAP C libraries in
  # general, not the one that needs the other library's own functions.
  ac_cv_func_ldap_init_fd=no)
mp_options=(--disable-dependency-tracking --without-openssl --without-gnutls --without-mysql
  --without-pgsql --without-radius --without-ipv6)

# build_curl DIR [configure arguments...]: src/curl in DIR.
build_curl() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && "$curl_src/configure" "${curl_options[@]}" "$@" >configure.log 2>&1) ||
    fail "curl configure in $dir failed: $(tail -5 "$dir/config.log")"
  (make -C "$dir/lib" -j"$jobs" && make -C "$dir/src" -j"$jobs") >"$dir/make.log" 2>&1 ||
    fail "curl build in $dir failed:"$'\n'"$(grep -E 'error|Error' "$dir/make.log" | head -20)"
}

# build_check_ldap DIR [configure arguments...]: plugins/check_ldap in DIR
# (a copy of the source tree: the package builds in its own folder).
build_check_ldap() {
  local dir=$1
  shift
  rm -rf "$dir"
  cp -a "$mp_src" "$dir"
  (cd "$dir" && ./configure "${mp_options[@]}" "$@" >configure.log 2>&1) ||
    fail "monitoring-plugins configure in $dir failed: $(tail -5 "$dir/config.log")"
  (make -C "$dir/gl" -j"$jobs" && make -C "$dir/lib" -j"$jobs" && make -C "$dir/plugins" check_ldap) \
    >"$dir/make.log" 2>&1 ||
    fail "check_ldap build in $dir failed:"$'\n'"$(grep -E 'error|Error' "$dir/make.log" | head -20)"
}

start=$SECONDS
peer=$cache/peer
if [[ ! -f $peer/COMPLETE ]]; then
  say "building curl and check_ldap against the system's libldap (kept in $peer)"
  rm -rf "$peer"
  build_curl "$peer/curl"
  build_check_ldap "$peer/check_ldap"
  touch "$peer/COMPLETE"
fi

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  fail "install failed: $(tail -5 "$tmp/install.log")"
libdir=$(dirname "$(find "$prefix" -name 'libquarnldap.so' | head -1)")
inc=$prefix/include/quarn
# check_ldap's configure and Makefile name -lldap -llber: in a folder ahead
# of the system's, both are a linker script naming libquarnldap.
shim=$tmp/shim
mkdir -p "$shim"
echo "INPUT(-lquarnldap)" >"$shim/libldap.so"
echo "INPUT(-lquarnldap)" >"$shim/liblber.so"
ours_ld="-L$shim -L$libdir -Wl,-rpath,$libdir $link_flags"
say "building curl and check_ldap against libquarnldap"
build_curl "$tmp/curl" --with-ldap-lib=quarnldap --with-lber-lib=quarnldap CPPFLAGS="-I$inc" \
  LDFLAGS="$ours_ld"
build_check_ldap "$tmp/check_ldap" CPPFLAGS="-I$inc" LDFLAGS="$ours_ld"
grep -q '^#define HAVE_LDAP_START_TLS_S 1' "$tmp/check_ldap/config.h" ||
  fail "check_ldap's configure found no ldap_start_tls_s in libquarnldap"
for prog in "$tmp/curl/src/curl" "$tmp/check_ldap/plugins/check_ldap"; do
  if ldd "$prog" | grep -q 'libldap'; then fail "$prog loads the system's libldap"; fi
  ldd "$prog" | grep -q 'libquarnldap' || fail "$prog does not load libquarnldap"
done
say "built in $((SECONDS - start)) s"

# ---- The comparison ----------------------------------------------------------

QUARN_BUILD_DIR=$build "$src/tests/support/slapd.sh" start "$server" --tls >/dev/null
# shellcheck disable=SC1091
. "$server/instance.env"
other_ca=$(dirname "$TLS_CA")/other-ca.pem

# Time figures of check_ldap and the libraries' texts after curl's own
# words differ by nature; everything else must be equal.
normalize() {
  sed -E -e 's/[0-9]+\.[0-9]+ seconds/N seconds/' -e 's/time=[0-9.]+s/time=Ns/' \
    -e 's/^(curl: \([0-9]+\) LDAP (local|remote)).*/\1/' \
    -e 's/^(curl: \([0-9]+\) [^:]*:).*/\1/'
}

# run_both NAME PEER-PROGRAM OURS-PROGRAM ARGS...: each program's exit status
# and normalized output, compared.  Both libraries take the CA file of
# programs that name none from LDAPTLS_CACERT: $tls_ca (default the test CA).
cases=0
run_both() {
  local name=$1 peer_prog=$2 ours_prog=$3
  shift 3
  local peer_out ours_out peer_rc=0 ours_rc=0 ca=${tls_ca:-$TLS_CA}
  peer_out=$(env LDAPTLS_CACERT="$ca" "$peer_prog" "$@" 2>&1) || peer_rc=$?
  ours_out=$(env LDAPTLS_CACERT="$ca" LD_LIBRARY_PATH="$libdir/quarn" \
    "$ours_prog" "$@" 2>&1) || ours_rc=$?
  peer_out=$(normalize <<<"$peer_out")
  ours_out=$(normalize <<<"$ours_out")
  cases=$((cases + 1))
  if [[ $peer_rc != "$ours_rc" || $peer_out != "$ours_out" ]]; then
    echo "--- $name: the system library's build (exit $peer_rc):" >&2
    echo "$peer_out" >&2
    echo "--- libquarnldap's build (exit $ours_rc):" >&2
    echo "$ours_out" >&2
    fail "$name differs"
  fi
  say "$name: exit $ours_rc, $(wc -l <<<"$ours_out") lines alike"
}

base=dc=example,dc=com
issuing="cn=Quarn%20Issuing%20CA,ou=PKI,$base"
host=127.0.0.1
curl_case() {
  local name=$1
  shift
  run_both "curl $name" "$peer/curl/src/curl" "$tmp/curl/src/curl" -s -S "$@"
}
curl_case "one level, two attributes, a filter" \
  "ldap://$host:$PORT/ou=People,$base?cn,mail?one?(uid=user0*)"
curl_case "subtree, every attribute" "ldap://$host:$PORT/$issuing??sub?(cn=Carol*)"
curl_case "binary values" "ldap://$host:$PORT/cn=Quarn%20Root%20CA,ou=PKI,$base?cACertificate;binary"
curl_case "no such entry" "ldap://$host:$PORT/cn=Nobody,$base"
curl_case "a refused bind" --user "cn=Manager,$base:wrong" "ldap://$host:$PORT/$base?dc?base"
curl_case "a bad filter" "ldap://$host:$PORT/$base??sub?(cn=x"
curl_case "text after the filter" "ldap://$host:$PORT/$base??sub?(uid=user01)(cn=x)"
curl_case "ldaps, the test CA" --cacert "$TLS_CA" "ldaps://$host:$LDAPS_PORT/ou=People,$base?uid?one"
curl_case "ldaps, another CA" --cacert "$other_ca" "ldaps://$host:$LDAPS_PORT/$base?dc?base"
curl_case "a server that is down" "ldap://$host:1/$base"

check_case() {
  local name=$1
  shift
  run_both "check_ldap $name" "$peer/check_ldap/plugins/check_ldap" \
    "$tmp/check_ldap/plugins/check_ldap" -H "$host" "$@"
}
check_case "version 3" -p "$PORT" -b "$base" -3
check_case "StartTLS" -p "$PORT" -b "$base" -3 -T
check_case "StartTLS from version 2" -p "$PORT" -b "$base" -2 -T
check_case "ldaps" -p "$LDAPS_PORT" -b "$base" -3 -S
check_case "entry thresholds" -p "$PORT" -b "ou=People,$base" -3 -a "(uid=*)" -W 10 -C 60
check_case "a missing base" -p "$PORT" -b "dc=nowhere" -3
check_case "a refused bind" -p "$PORT" -b "$base" -3 -D "cn=Manager,$base" -P wrong
check_case "a server that is down" -p 1 -b "$base" -3
tls_ca=$other_ca check_case "StartTLS, another CA" -p "$PORT" -b "$base" -3 -T
say "$cases cases alike in $((SECONDS - start)) s"
