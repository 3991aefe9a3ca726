#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what clang-format makes
# of it with the project's .clang-format, and names the files.  To format:
#   git ls-files '*.cc' '*.h' '*.c' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check_format: clang-format is not installed" >&2
  exit 1
fi
out=$(git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h' '*.c' |
  { xargs -0 -r -n 16 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 || true; } |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
if [[ -n $out ]]; then
  echo "check_format: not formatted with clang-format:" >&2
  sed 's/^/  /' <<<"$out" >&2
  exit 1
fi
echo "check_format: every C and C++ file is formatted"
