#!/usr/bin/env bash
# check_exports.sh LIBRARY: fails when the dynamic symbol table of LIBRARY
# defines a name that is not ldap_* or ber_*.
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY}
syms=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//')
bad=$(printf '%s\n' "$syms" | grep -Ev '^(ldap_|ber_|$)' || true)
count=$(printf '%s\n' "$syms" | grep -Ec '^(ldap_|ber_)' || true)
if [[ -n "$bad" ]]; then
  echo "$lib exports names outside the LDAP C API:" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
echo "$lib exports $count ldap_/ber_ names and nothing else"
