#!/usr/bin/env bash
# check_exports.sh LIBRARY NODE: fails when the dynamic symbol table of
# LIBRARY defines a name that is not ldap_* or ber_*, when one of them is not
# under the version node NODE, or when the library refers to one of its own
# ldap_/ber_ names through a relocation (a call that another LDAP library in
# the same process could take over).
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY NODE}
node=${2:?usage: check_exports.sh LIBRARY NODE}
# NAME@@NODE for every defined name; the node itself shows as an absolute
# symbol of its own.
syms=$(nm -D --defined-only --with-symbol-versions "$lib" | awk 'NF >= 3 && $2 != "A" { print $3 }')
names=$(printf '%s\n' "$syms" | sed 's/@.*//')
bad=$(printf '%s\n' "$names" | grep -Ev '^(ldap_|ber_|$)' || true)
if [[ -n "$bad" ]]; then
  echo "$lib exports names outside the LDAP C API:" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
unversioned=$(printf '%s\n' "$syms" | grep -v "@@$node\$" | grep . || true)
if [[ -n "$unversioned" ]]; then
  echo "$lib exports names outside the version node $node:" >&2
  printf '  %s\n' "$unversioned" >&2
  exit 1
fi
own=$(readelf -rW "$lib" | awk '{ print $5 }' | grep -E '^(ldap_|ber_)' || true)
if [[ -n "$own" ]]; then
  echo "$lib reaches its own functions through relocations:" >&2
  printf '  %s\n' $own >&2
  exit 1
fi
count=$(printf '%s\n' "$names" | grep -c . || true)
echo "$lib exports $count ldap_/ber_ names under $node and nothing else"
