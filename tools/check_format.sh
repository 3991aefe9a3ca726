#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what clang-format 14
# makes of it with the project's .clang-format, and names the files.  With
# --fix it formats them instead (make format).
#
# The formatter is pinned to major version 14 (Debian bookworm's
# clang-format, here and in CI): other versions lay out some constructs
# differently, so a tree formatted by one fails the check of another.
# clang-format-14 is used when installed, else clang-format if it is 14.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly want=14

fix=0
if [[ ${1:-} == --fix ]]; then fix=1; fi

formatter=""
for candidate in clang-format-$want clang-format; do
  command -v "$candidate" >/dev/null || continue
  version=$("$candidate" --version)
  if [[ $version =~ version\ ([0-9]+)\. && ${BASH_REMATCH[1]} == "$want" ]]; then
    formatter=$candidate
    break
  fi
  echo "check_format: $candidate is not clang-format $want: $version" >&2
done
if [[ -z $formatter ]]; then
  echo "check_format: clang-format $want is not installed (Debian: apt-get install clang-format-$want)" >&2
  exit 1
fi

files() { git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h' '*.c'; }

if [[ $fix == 1 ]]; then
  files | xargs -0 -r -n 16 -P "$(nproc)" "$formatter" -i
  exit 0
fi
out=$(files |
  { xargs -0 -r -n 16 -P "$(nproc)" "$formatter" --dry-run -Werror 2>&1 || true; } |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
if [[ -n $out ]]; then
  echo "check_format: not formatted with clang-format $want:" >&2
  sed 's/^/  /' <<<"$out" >&2
  exit 1
fi
echo "check_format: every C and C++ file is formatted (clang-format $want)"
