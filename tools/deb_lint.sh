#!/usr/bin/env bash
# lintian on the Debian packages of `make deb`: every error (E) or warning
# (W) fails, but for one tag, no-copyright-file: the project's licence is not
# chosen yet, so there is no copyright file to ship; the check says so and
# lets it pass.  Run by `make deb-check`
# (and `make deb-lint`); lintian comes from tools/deps.sh deb-check.
#
#   tools/deb_lint.sh [DEB_DIR]     (default: $BUILD_ROOT/deb, build/deb)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
deb_dir=${1:-${BUILD_ROOT:-build}/deb}
[[ $deb_dir == /* ]] || deb_dir=$src/$deb_dir

# Tags that may stand, each with the reason.
declare -A tolerated=(
  [no-copyright-file]="the licence is not chosen yet: no copyright file can be written"
)

if ! command -v lintian >/dev/null; then
  "$src/tools/deps.sh" deb-check >/dev/null || { echo "deb-lint: lintian is missing (tools/deps.sh deb-check)" >&2; exit 1; }
fi
shopt -s nullglob
debs=("$deb_dir"/*.deb)
[[ ${#debs[@]} -gt 0 ]] || { echo "deb-lint: no packages in $deb_dir (run make deb)" >&2; exit 1; }

# As root lintian says it would rather not be; that line is no finding.
out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
failed=0
declare -A seen=()
while IFS= read -r line; do
  [[ $line =~ ^([EW]):\ ([^:]+):\ ([^ ]+) ]] || continue
  tag=${BASH_REMATCH[3]}
  if [[ -n ${tolerated[$tag]:-} ]]; then
    seen[$tag]=1
    continue
  fi
  echo "deb-lint: $line"
  failed=$((failed + 1))
done <<<"$out"
for tag in "${!seen[@]}"; do
  echo "deb-lint: tolerated: $tag (${tolerated[$tag]})"
done
if [[ $failed -ne 0 ]]; then
  echo "deb-lint: $failed lintian errors or warnings in ${#debs[@]} packages" >&2
  exit 1
fi
echo "deb-lint: ${#debs[@]} packages, no lintian error or warning"
