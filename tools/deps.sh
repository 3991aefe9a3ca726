#!/usr/bin/env bash
# Checks for what building and testing Quarn needs and installs what is
# missing from Debian's packages (as root), or says what to install.
#
#   tools/deps.sh                    check and install
#   tools/deps.sh --check            only check; exit 1 when something is missing
#   tools/deps.sh [--check] deb-check  what `make deb-check` needs as well
#                                    (lintian, debootstrap): not for make test
set -euo pipefail
check_only=0
extra=()
for arg in "$@"; do
  case $arg in
    --check) check_only=1 ;;
    deb-check) extra=(lintian debootstrap) ;;
    *) echo "usage: $0 [--check] [deb-check]" >&2; exit 2 ;;
  esac
done

# Debian package names; the fixture runs slapd and openssl, the server
# location tests dnsmasq (dnsmasq-base: the program without a system
# service), the fuzz build needs clang with its runtime (libFuzzer), the
# benchmarks libbenchmark-dev, the format check clang-format, the coexistence
# test the system LDAP library and libcurl (found with pkg-config), the
# code-page tests the unpacked locales of locales-all (de_DE, ja_JP.eucjp,
# zh_CN.gb18030).
# The SASL plug-in builds on libsasl2-dev; its tests use Cyrus SASL's client
# mechanisms (libsasl2-modules, libsasl2-modules-gssapi-mit) and a private
# MIT Kerberos KDC (krb5-kdc, krb5-admin-server for kadmin.local, krb5-user
# for kinit).  The search tests compare `quarn search` with the system's
# ldapsearch (ldap-utils) when it is there.  The real-program test (make
# real-programs) unpacks Debian source packages with dpkg-source (dpkg-dev).
packages=(g++ cmake make binutils libssl-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev slapd openssl dnsmasq-base clang libclang-rt-dev clang-format
          libldap-dev libcurl4-openssl-dev pkg-config locales-all
          softhsm2 opensc libengine-pkcs11-openssl
          libsasl2-dev libsasl2-modules libsasl2-modules-gssapi-mit
          krb5-kdc krb5-admin-server krb5-user ldap-utils dpkg-dev)
packages+=("${extra[@]}")

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "deps: everything needed is installed"
  exit 0
fi

echo "deps: missing: ${missing[*]}"
if [[ $check_only == 1 ]]; then
  exit 1
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "deps: run as root, or install them yourself:"
  echo "    sudo apt-get install ${missing[*]}"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# The tests start private servers of their own: keep the package from
# creating a system database and starting a system slapd.
if [[ " ${missing[*]} " == *" slapd "* ]]; then
  echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
fi
# The Kerberos packages ask for a default realm; the tests make their own.
if [[ " ${missing[*]} " == *" krb5-"* ]]; then
  printf '%s\n' "krb5-config krb5-config/default_realm string QUARN.TEST" \
    "krb5-config krb5-config/add_servers_realm string QUARN.TEST" \
    "krb5-config krb5-config/kerberos_servers string" \
    "krb5-config krb5-config/admin_server string" \
    "krb5-admin-server krb5-admin-server/newrealm note" | debconf-set-selections
fi
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"

still=()
for p in "${missing[@]}"; do
  installed "$p" || still+=("$p")
done
if [[ ${#still[@]} -ne 0 ]]; then
  echo "deps: could not install: ${still[*]}" >&2
  exit 1
fi
echo "deps: installed ${missing[*]}"
