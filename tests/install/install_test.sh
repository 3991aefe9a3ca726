#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER "C_FLAGS": installs the
# build into a scratch DESTDIR, checks the layout, builds a small C program
# against the installed files with pkg-config (shared and static) and with
# the CMake package (shared and static), and runs each, and the installed
# quarn command, against a fixture slapd.
set -euo pipefail
build=$(cd "${1:?usage: install_test.sh BUILD SRC CC FLAGS}" && pwd)
src=$(cd "${2:?}" && pwd)
cc=${3:?}
flags=${4:-}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-install-XXXXXX")
server=$tmp/slapd
cleanup() {
  QUARN_BUILD_DIR=$build "$src/tests/support/slapd.sh" stop "$server" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

root=$tmp/root
DESTDIR=$root cmake --install "$build" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
base=$root$prefix
pc=$(find "$base" -name quarnldap.pc)
[[ -n "$pc" ]] || fail "no quarnldap.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# Layout: headers in their own folder, never a top-level ldap.h; the
# versioned shared library and its links; the static library; the plug-in.
for f in include/quarn/ldap.h include/quarn/lber.h include/quarn/quarn_version.h \
         include/quarn/ldap_features.h include/quarn/ldap_schema.h include/quarn/ldif.h bin/quarn \
         share/man/man1/quarn.1 share/man/man3/libquarnldap.3 share/man/man5/zotldap.conf.5 \
         share/quarn/codeset/aliases share/quarn/codeset/ISO88591 share/quarn/codeset/GB18030; do
  [[ -e "$base/$f" ]] || fail "missing $f"
done
[[ ! -e "$base/include/ldap.h" ]] || fail "ldap.h installed outside include/quarn"
version=$(sed -n 's/^#define QUARN_VERSION "\(.*\)"/\1/p' "$base/include/quarn/quarn_version.h")
major=${version%%.*}
for f in "libquarnldap.so.$version" "libquarnldap.so.$major" libquarnldap.so libquarnldap.a \
         quarn/libquarn.so cmake/QuarnLDAP/QuarnLDAPConfig.cmake; do
  [[ -e "$libdir/$f" ]] || fail "missing $libdir/$f"
done
soname=$(readelf -d "$libdir/libquarnldap.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ $soname == "libquarnldap.so.$major" ]] || fail "soname $soname"
grep -q "^Version: $version\$" "$pc" || fail "pkg-config version is not $version"

# No installed file carries a path of the build tree: not in the loaded
# parts of a program or library (its debug sections aside: a debug build
# keeps its compile folder there), not in its run-time search path, not in
# any other file.  A compiled-in build path would make an installation load
# code from wherever the packager built it.
while IFS= read -r -d '' f; do
  magic=$(head -c 7 "$f" | od -An -c | tr -d ' ')
  if [[ $magic == 177ELF* || $magic == '!<arch>' ]]; then
    # (No grep -q at the end of a pipe: with pipefail its early exit would
    # count as a failure of the pipe.)
    hits=$(readelf -d "$f" 2>/dev/null | grep -F -- "$build" || true)
    [[ -z $hits ]] || fail "$f has a run-time path into the build tree: $hits"
    strip --strip-debug -o "$tmp/stripped" "$f" 2>/dev/null || cp "$f" "$tmp/stripped"
    hits=$(strings -a "$tmp/stripped" | grep -F -- "$build" || true)
    [[ -z $hits ]] || fail "$f carries the build tree path: $(head -3 <<<"$hits")"
  elif grep -qF -- "$build" "$f"; then
    fail "$f names the build tree"
  fi
done < <(find "$root" -type f -print0)

QUARN_BUILD_DIR=$build "$src/tests/support/slapd.sh" start "$server" >/dev/null
# shellcheck disable=SC1091
. "$server/instance.env"
carol="cn=Carol Cole,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com"
vendor=$(sed -n 's/^#define QUARN_VENDOR_VERSION \(.*\)/\1/p' "$base/include/quarn/quarn_version.h")
want=$(printf 'vendor Quarn %s\nsearch: 0\ncn: Carol Cole\ncompare: 6\nunbind: 0' "$vendor")

# quarnldap.pc finds its prefix from its own folder: below DESTDIR its paths
# are those of the staged tree, without any sysroot setting.
export PKG_CONFIG_PATH=$libdir/pkgconfig
unset PKG_CONFIG_SYSROOT_DIR
cflags=$(pkg-config --cflags quarnldap)
libs=$(pkg-config --libs quarnldap)
static_libs=$(pkg-config --static --libs quarnldap)
[[ $cflags == *"/include/quarn"* ]] || fail "pkg-config --cflags: $cflags"
at() { (cd "$1" 2>/dev/null && pwd); }
[[ $(at "$(pkg-config --variable=includedir quarnldap)") == "$base/include" ]] ||
  fail "pkg-config includedir: $(pkg-config --variable=includedir quarnldap)"
[[ $(at "$(pkg-config --variable=libdir quarnldap)") == "$libdir" ]] ||
  fail "pkg-config libdir: $(pkg-config --variable=libdir quarnldap)"
grep -q '^prefix=${pcfiledir}/' "$pc" || fail "quarnldap.pc names no prefix relative to itself"
# An installation made elsewhere with --prefix names that folder.
moved=$tmp/moved
cmake --install "$build" --prefix "$moved" >"$tmp/install-moved.log" ||
  { cat "$tmp/install-moved.log"; fail "install --prefix failed"; }
moved_prefix=$(PKG_CONFIG_PATH=$(dirname "$(find "$moved" -name quarnldap.pc)") \
  pkg-config --variable=prefix quarnldap)
[[ $(at "$moved_prefix") == "$moved" ]] || fail "moved installation's prefix: $moved_prefix"
[[ $static_libs == *-lstdc++* ]] || fail "pkg-config --static lists no C++ runtime: $static_libs"
# shellcheck disable=SC2086
$cc $flags "$src/tests/install/consumer/consumer.c" $cflags $libs -o "$tmp/by-pkgconfig"
# shellcheck disable=SC2086
$cc $flags "$src/tests/install/consumer/consumer.c" $cflags ${static_libs/-lquarnldap/-l:libquarnldap.a} \
  -o "$tmp/by-pkgconfig-static"

cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$base" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "CMake consumer configure"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log"; fail "CMake consumer build"; }

for prog in "$tmp/by-pkgconfig" "$tmp/by-pkgconfig-static" "$tmp/consumer/by-cmake" \
            "$tmp/consumer/by-cmake-static"; do
  got=$(LD_LIBRARY_PATH=$libdir "$prog" "$URL" "$carol") || fail "$prog failed: $got"
  [[ $got == "$want" ]] || fail "$prog printed:"$'\n'"$got"
done
if ldd "$tmp/by-pkgconfig-static" | grep -q libquarnldap; then
  fail "the static consumer loads libquarnldap.so"
fi

# The installed command finds its libraries and the plug-in where they were
# installed, without any search path set.
out=$("$base/bin/quarn" --version)
[[ $out == "quarn $version "* ]] || fail "quarn --version: $out"
out=$("$base/bin/quarn" check -H "$URL") || fail "quarn check: $out"
[[ $out == "connection ok" ]] || fail "quarn check: $out"
# The SASL plug-in comes from the installed plug-in folder (the dynamic
# linker says which file it opened); once it is gone, the error names the
# path that was tried, and nothing of the build tree is loaded instead.
if [[ -e "$libdir/quarn/libquarnsasl.so" ]]; then
  printf '%s' secret >"$tmp/pw"
  chmod 600 "$tmp/pw"
  sasl=(search -H "$URL" -b "$SUFFIX" -s base -Y PLAIN -U nobody -X u:nobody -y "$tmp/pw")
  out=$(LD_DEBUG=files "$base/bin/quarn" "${sasl[@]}" 2>&1) || true
  loaded=$(grep 'file=' <<<"$out" || true)
  grep -qF "file=$libdir/quarn/libquarnsasl.so" <<<"$loaded" ||
    fail "quarn did not load the installed SASL plug-in:"$'\n'"$(grep -i sasl <<<"$out" | head -5)"
  ! grep -qF -- "$build" <<<"$loaded" || fail "quarn loaded a file of the build tree"
  mv "$libdir/quarn/libquarnsasl.so" "$tmp/moved-sasl.so"
  status=0
  out=$("$base/bin/quarn" "${sasl[@]}" 2>&1) || status=$?
  [[ $status == 193 ]] || fail "without the SASL plug-in quarn exited $status: $out"
  grep -qF "$libdir/quarn/libquarnsasl.so" <<<"$out" || fail "the error names no path: $out"
  mv "$tmp/moved-sasl.so" "$libdir/quarn/libquarnsasl.so"
fi
echo "install_test: installed $version under $prefix; 4 consumers and the quarn command ran"
