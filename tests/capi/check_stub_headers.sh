#!/usr/bin/env bash
# check_stub_headers.sh CC INCLUDE_DIR GENERATED_INCLUDE_DIR: the headers of another LDAP library
# that this one has no equivalent for (ldap_schema.h, ldif.h) stop a C build
# with a message naming what is missing, and ldap_features.h compiles.
set -euo pipefail
cc=${1:?usage: check_stub_headers.sh CC INCLUDE_DIR}
inc=${2:?}
gen=${3:?}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-stubs-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
for pair in "ldap_schema.h:no schema parser" "ldif.h:no LDIF routines"; do
  header=${pair%%:*}
  words=${pair#*:}
  printf '#include <ldap.h>\n#include <%s>\nint main(void) { return 0; }\n' "$header" >"$tmp/use.c"
  if "$cc" -fsyntax-only -I"$inc" -I"$gen" "$tmp/use.c" >"$tmp/out" 2>&1; then
    echo "a program including <$header> compiled" >&2
    exit 1
  fi
  if ! grep -q "#error.*libquarnldap has $words" "$tmp/out"; then
    echo "<$header> failed without its message:" >&2
    cat "$tmp/out" >&2
    exit 1
  fi
done
printf '#include <ldap_features.h>\n#include <ldap.h>\n#if LDAP_VENDOR_VERSION_MAJOR < 1\n#error no version\n#endif\nint main(void) { return 0; }\n' >"$tmp/features.c"
"$cc" -fsyntax-only -Wall -Werror -I"$inc" -I"$gen" "$tmp/features.c"
echo "ldap_schema.h and ldif.h stop the build with their messages; ldap_features.h compiles"
