#!/usr/bin/env bash
# The check behind `make deb-check`: builds the Debian packages (`make deb`),
# runs lintian on them (tools/deb_lint.sh: any error or warning but the
# tolerated missing copyright file fails), installs them into a fresh
# minimal Debian root made with debootstrap, their
# dependencies coming from the machine's own Debian mirror, and runs the
# command there.  Needs root (debootstrap, chroot, mount) and the mirror; it
# is not run by `make test`.
#
#   tools/deb_check.sh             make deb, then check the packages
#   tools/deb_check.sh --no-build  check the packages already in build/deb
#
# The minimal root is made once and kept as a tarball under
# $BUILD_ROOT/deb-check/; every run unpacks a new copy of it, so each install
# starts from a root that never saw the packages.  Variables:
#   BUILD_ROOT          build folder (default build)
#   JOBS                parallel build jobs for make deb
#   DEB_CHECK_SUITE     Debian release of the root (default bookworm)
#   DEB_CHECK_MIRROR    mirror URL (default: the one /etc/apt uses for it)
#   DEB_CHECK_COMPILE   1 (default) also installs gcc in the root and builds
#                       and runs a C program against libquarnldap-dev; 0 not
#   DEB_CHECK_KEEP      1 keeps the unpacked root after a passing run
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src"

build_root=${BUILD_ROOT:-build}
suite=${DEB_CHECK_SUITE:-bookworm}
compile=${DEB_CHECK_COMPILE:-1}
keep=${DEB_CHECK_KEEP:-0}
build=1
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    *) echo "usage: $0 [--no-build]" >&2; exit 2 ;;
  esac
done

deb_dir=$build_root/deb
if [[ $build_root == /* ]]; then work=$build_root/deb-check; else work=$src/$build_root/deb-check; fi
root=$work/root
tarball=$work/$suite-minbase.tar
started=$SECONDS

say() { echo "deb-check: $*"; }
die() { echo "deb-check: $*" >&2; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
  die "needs root (debootstrap, chroot and mount); run it as root"
fi
for tool in chroot mount umount unshare tar dpkg-deb readelf; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap ||
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap; }
fi

# ---- The mirror: the first one /etc/apt names for the suite -----------------
find_mirror() {
  local f
  shopt -s nullglob
  # deb822 files: a stanza with Types: deb, the suite among Suites and main
  # among Components.
  for f in /etc/apt/sources.list.d/*.sources; do
    awk -v suite="$suite" '
      function check() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") &&
            (" " comps " ") ~ / main / && enabled != "no" && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = comps = uris = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { check(); next }
      { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
      key == "types:" { types = $0 }
      key == "suites:" { suites = $0 }
      key == "components:" { comps = $0 }
      key == "uris:" { uris = $0 }
      key == "enabled:" { enabled = tolower($0) }
      END { if (!found) check() }' "$f"
  done
  # One-line files: deb [options] URI SUITE COMPONENTS...
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
      awk -v suite="$suite" '$1 == "deb" && $3 == suite { for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit } }'
  done
}
mirror=${DEB_CHECK_MIRROR:-$(find_mirror | head -n 1)}
[[ -n $mirror ]] || die "/etc/apt names no mirror for $suite main; set DEB_CHECK_MIRROR"
mirror=${mirror%/}

# How apt on this machine reaches the mirror (a proxy, release files past
# their date): the root's apt gets the same settings, debootstrap the proxy.
apt_settings=$(apt-config dump 2>/dev/null |
  grep -E '^Acquire::(https?|ftp)::Proxy |^Acquire::Check-Valid-Until |^Acquire::Check-Date ' || true)
if [[ -z ${http_proxy:-} ]]; then
  proxy=$(apt-config dump 2>/dev/null | sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p' | head -n 1)
  [[ -n $proxy && $proxy != DIRECT ]] && export http_proxy=$proxy
fi

# ---- Mounts, and undoing them whatever happens ----------------------------------
mounts_below() {  # the mount points under $1, deepest first
  awk -v top="$1" '$2 == top || index($2, top "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
unmount_all() {
  local m
  for m in $(mounts_below "$1"); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  [[ -z $(mounts_below "$1") ]]
}
remove_tree() {  # never crosses into a mount that is still there
  [[ -e $1 ]] || return 0
  unmount_all "$1" || die "mounts under $1 remain; not removing it"
  rm -rf --one-file-system "$1"
}
cleanup() {
  local rc=$?
  [[ -d $work ]] && { unmount_all "$work" || echo "deb-check: could not unmount everything under $work" >&2; }
  if [[ $rc -eq 0 && $keep != 1 ]]; then
    remove_tree "$root" || true
  elif [[ -d $root ]]; then
    echo "deb-check: the root is kept for a look: $root" >&2
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- The packages --------------------------------------------------------------
if [[ $build == 1 ]]; then
  say "make deb"
  t=$SECONDS
  make --no-print-directory deb BUILD_ROOT="$build_root" ${JOBS:+JOBS=$JOBS}
  build_time=$((SECONDS - t))
fi
version=$(sed -n 's/^project(quarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "no version in CMakeLists.txt"
arch=$(dpkg --print-architecture)
packages=("libquarnldap${version%%.*}" libquarnldap-dev quarn-plugin quarn)
# The SASL plug-in's package is made where Cyrus SASL's headers were found.
[[ -f $deb_dir/quarn-sasl_${version}_${arch}.deb ]] && packages+=(quarn-sasl)
debs=()
for p in "${packages[@]}"; do
  f=$deb_dir/${p}_${version}_${arch}.deb
  [[ -f $f ]] || die "$f is missing (run make deb)"
  debs+=("$f")
done

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "  ok   $*"; }
fail() { failed=$((failed + 1)); echo "  FAIL $*"; }

say "lintian"
if lint=$(BUILD_ROOT=$build_root "$src/tools/deb_lint.sh" "$deb_dir" 2>&1); then
  pass "${lint##*$'\n'}"
  grep '^deb-lint: tolerated' <<<"$lint" | sed 's/^deb-lint: /       /' || true
else
  echo "$lint" | sed 's/^/       /'
  fail "lintian reports errors or warnings"
fi

# What dpkg-deb shows without installing anything.
say "the packages"
printf '  %-40s %10s %14s\n' file bytes installed-KiB
for f in "${debs[@]}"; do
  printf '  %-40s %10s %14s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$(dpkg-deb -f "$f" Installed-Size)"
done
scratch=$work/contents
remove_tree "$scratch"
mkdir -p "$scratch"
unstripped=()
for f in "${debs[@]}"; do
  d=$scratch/$(basename "$f" .deb)
  dpkg-deb -x "$f" "$d"
  dpkg-deb -e "$f" "$d/DEBIAN"
  while IFS= read -r -d '' elf; do
    if [[ $(head -c 4 "$elf" | od -An -c | tr -d ' ') == 177ELF ]] &&
       [[ $(readelf -S "$elf" 2>/dev/null) == *" .symtab "* ]]; then
      unstripped+=("${elf#"$d"}")
    fi
  done < <(find "$d" -path "$d/DEBIAN" -prune -o -type f -print0)
done
if [[ ${#unstripped[@]} -eq 0 ]]; then
  pass "programs and libraries are stripped"
else
  fail "not stripped: ${unstripped[*]}"
fi
runtime_ctl=$scratch/${packages[0]}_${version}_${arch}/DEBIAN
if grep -qx "libquarnldap ${version%%.*} ${packages[0]} (>= $version)" "$runtime_ctl/shlibs" 2>/dev/null; then
  pass "${packages[0]} has a shlibs file: $(cat "$runtime_ctl/shlibs")"
else
  fail "${packages[0]} has no shlibs line 'libquarnldap ${version%%.*} ${packages[0]} (>= $version)'"
fi
if grep -qs ldconfig "$runtime_ctl/postinst" "$runtime_ctl/triggers"; then
  pass "${packages[0]} updates the loader cache (ldconfig)"
else
  fail "${packages[0]} does not run ldconfig"
fi
remove_tree "$scratch"

# ---- The fresh root --------------------------------------------------------------
mkdir -p "$work"
if [[ -f $tarball && "$(cat "$tarball.source" 2>/dev/null)" != "$suite $mirror" ]]; then
  rm -f "$tarball" "$tarball.source"
fi
if [[ ! -f $tarball ]]; then
  say "debootstrap --variant=minbase $suite from $mirror (once; kept in $tarball)"
  t=$SECONDS
  fresh=$work/bootstrap
  remove_tree "$fresh"
  debootstrap --variant=minbase "$suite" "$fresh" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; die "debootstrap failed (log: $work/debootstrap.log)"; }
  unmount_all "$fresh" || die "debootstrap left mounts under $fresh"
  # A fresh system holds no downloaded packages.
  rm -f "$fresh"/var/cache/apt/archives/*.deb
  tar -C "$fresh" --numeric-owner -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  echo "$suite $mirror" > "$tarball.source"
  remove_tree "$fresh"
  say "minimal root made in $((SECONDS - t)) s"
fi

remove_tree "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xf "$tarball"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
echo "deb $mirror $suite main" > "$root/etc/apt/sources.list"
if [[ -n $apt_settings ]]; then
  printf '%s\n' "$apt_settings" > "$root/etc/apt/apt.conf.d/99quarn-deb-check"
fi
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
for node in null zero full random urandom tty; do
  if [[ ! -c $root/dev/$node ]]; then
    rm -f "$root/dev/$node"
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  fi
done
mkdir -p "$root/tmp/quarn-debs"
cp "${debs[@]}" "$root/tmp/quarn-debs/"

in_root() {  # a command in the root with a clean environment
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

say "apt-get install ./*.deb in a fresh $suite root"
t=$SECONDS
extra=(pkgconf)
[[ $compile == 1 ]] && extra+=(gcc libc6-dev)
in_root apt-get update -q > "$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; die "apt-get update failed in the root"; }
if in_root sh -c "cd /tmp/quarn-debs && apt-get install -y -q --no-install-recommends ./*.deb" \
     > "$work/apt.log" 2>&1; then
  pass "apt-get install ./*.deb ($((SECONDS - t)) s)"
else
  tail -n 30 "$work/apt.log"
  fail "apt-get install ./*.deb (log: $work/apt.log)"
  exit 1
fi
echo "  fetched from the mirror for them:" \
  "$(sed -n 's/^Get:[0-9]* http[^ ]* [^ ]* [^ ]* \([^ ]*\) [^ ]* \([^ ]*\) \[\(.*\)\]$/\1 \2 (\3)/p' "$work/apt.log" | paste -sd, -)"

for p in "${packages[@]}"; do
  status=$(in_root dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null || true)
  if [[ $status == "install ok installed $version" ]]; then
    pass "$p $version installed"
  else
    fail "$p: '$status'"
  fi
done

if out=$(in_root quarn --version 2>&1) &&
   [[ $out == "quarn $version (Quarn LDAP library $version,"* ]]; then
  pass "quarn --version: $out"
else
  fail "quarn --version: '$out'"
fi
if out=$(in_root quarn --help 2>&1) && [[ $out == "Usage: quarn SUBCOMMAND"* ]] &&
   grep -q '^  check ' <<<"$out"; then
  pass "quarn --help ($(wc -l <<<"$out") lines)"
else
  fail "quarn --help: '$(head -n 3 <<<"$out")'"
fi
# No server: a network namespace of our own, where nothing listens.  The
# installed plug-in is loaded and reports "server down" (81).
rc=0
out=$(unshare --net chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin quarn check -H ldap://127.0.0.1:389 2>&1) || rc=$?
if [[ $rc == 81 && $out == "quarn: check failed: "*"(server ldap://127.0.0.1:389)" ]]; then
  pass "quarn check against no server: exit 81, $out"
else
  fail "quarn check against no server: exit $rc, '$out' (expected 81)"
fi
rc=0
out=$(in_root quarn frobnicate 2>&1) || rc=$?
if [[ $rc == 2 ]]; then
  pass "quarn frobnicate: usage error, exit 2"
else
  fail "quarn frobnicate: exit $rc (expected 2): '$out'"
fi
soname=libquarnldap.so.${version%%.*}
# (The cache is read whole before grep looks: grep -q stopping early would
# make ldconfig fail on a closed pipe.)
cache=$(in_root ldconfig -p)
if grep -q "^[[:space:]]*$soname " <<<"$cache"; then
  pass "the loader cache knows $soname"
else
  fail "the loader cache lacks $soname"
fi

# The development package on the fresh root: pkg-config, and (with
# DEB_CHECK_COMPILE=1) a C program built and run against it.
t=$SECONDS
if in_root apt-get install -y -q --no-install-recommends "${extra[@]}" >> "$work/apt.log" 2>&1; then
  echo "  installed ${extra[*]} for the development package ($((SECONDS - t)) s)"
  out=$(in_root pkg-config --modversion quarnldap 2>&1 || true)
  flags=$(in_root pkg-config --cflags --libs quarnldap 2>&1 || true)
  if [[ $out == "$version" && $flags == *-I/usr/include/quarn* && $flags == *-lquarnldap* ]]; then
    pass "pkg-config quarnldap: $out, $flags"
  else
    fail "pkg-config quarnldap: '$out' '$flags'"
  fi
  if [[ $compile == 1 ]]; then
    cat > "$root/tmp/quarn-debs/probe.c" <<'EOF'
#include <ldap.h>
#include <stdio.h>

int main(void) {
  LDAPAPIInfo info;
  LDAP *ld = NULL;
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  if (ldap_get_option(NULL, LDAP_OPT_API_INFO, &info) != LDAP_OPT_SUCCESS) return 1;
  printf("%s %d\n", info.ldapai_vendor_name, info.ldapai_vendor_version);
  if (ldap_initialize(&ld, "ldap://127.0.0.1:389") != LDAP_SUCCESS) return 1;
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
EOF
    rc=0
    out=$(in_root sh -c 'cd /tmp/quarn-debs && cc -Wall -Werror -o probe probe.c $(pkg-config --cflags --libs quarnldap) && ./probe' 2>&1) || rc=$?
    if [[ $rc == 0 && $out == *" ${version//./}" ]]; then
      pass "a C program built with pkg-config against the installed package runs: $out"
    else
      fail "C program against the installed package: exit $rc, '$out'"
    fi
  fi
else
  tail -n 20 "$work/apt.log"
  fail "apt-get install ${extra[*]}"
fi

# Removing them leaves nothing behind.
if in_root apt-get purge -y -q "${packages[@]}" >> "$work/apt.log" 2>&1 &&
   [[ ! -e $root/usr/bin/quarn && ! -e $root/usr/lib/$(uname -m)-linux-gnu/quarn && ! -e $root/usr/lib/$(uname -m)-linux-gnu/$soname &&
      ! -e $root/usr/include/quarn && ! -e $root/usr/share/quarn && ! -e $root/usr/share/doc/quarn ]] &&
   cache=$(in_root ldconfig -p) && ! grep -q libquarnldap <<<"$cache"; then
  pass "apt-get purge removes them, the loader cache included"
else
  fail "apt-get purge left files or cache entries behind"
fi

say "${build_time:+make deb ${build_time} s, }whole check $((SECONDS - started)) s"
echo "deb-check: $passed passed, $failed failed"
[[ $failed == 0 ]]
