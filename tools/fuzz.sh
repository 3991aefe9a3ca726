#!/usr/bin/env bash
# The fuzz targets of tests/fuzz: long runs, corpus merging, coverage.
#
#   tools/fuzz.sh run BUILD       runs every fuzz_* program of BUILD/tests/fuzz
#                                 (a QUARN_FUZZ build) for FUZZ_SECONDS each,
#                                 FUZZ_JOBS of them at once, and ends with a
#                                 table; exit status 1 when anything was found
#   tools/fuzz.sh merge BUILD     minimises what those runs grew into
#                                 tests/fuzz/corpus/ (libFuzzer -merge=1)
#   tools/fuzz.sh seed BUILD NAME DIR
#                                 adds to tests/fuzz/corpus/NAME those files of
#                                 DIR (test data, say) that add coverage, under
#                                 their own names
#   tools/fuzz.sh coverage BUILD  replays tests/fuzz/corpus/ with the replay
#                                 programs of BUILD (a QUARN_FUZZ_COVERAGE
#                                 build) and reports the line and branch
#                                 coverage of each target's parsers (the rows
#                                 of tests/fuzz/parsers.txt)
#
# FUZZ_SECONDS (60), FUZZ_JOBS (the number of cores), FUZZ_TARGETS (a regular
# expression over the short names, ber_scanf for fuzz_ber_scanf; all by
# default), FUZZ_CORPUS (the committed corpora, tests/fuzz/corpus; another
# folder of the same layout to compare corpora).  A run starts from
# tests/fuzz/corpus/NAME and from what earlier runs grew in
# BUILD/fuzz-state/corpus/NAME, and keeps what it grows there; what it finds
# goes to tests/fuzz/findings/NAME/ and its log to
# BUILD/fuzz-state/logs/NAME.log.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

usage() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 2
}

[[ $# -ge 2 ]] || usage
command=$1
build=$(cd "$2" && pwd)
shift 2
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
only=${FUZZ_TARGETS:-.}
state=$build/fuzz-state
seeds_root=${FUZZ_CORPUS:-$root/tests/fuzz/corpus}
dicts=$root/tests/fuzz/dict
findings_root=$root/tests/fuzz/findings

# The fuzz_* programs of the build, by short name.
targets() {
  local f name
  for f in "$build"/tests/fuzz/fuzz_*; do
    [[ -f $f && -x $f ]] || continue
    name=$(basename "$f")
    name=${name#fuzz_}
    [[ $name =~ $only ]] || continue
    echo "$name"
  done
}

files_in() { find "$1" -maxdepth 1 -type f 2>/dev/null | wc -l; }

leaks=$(tools/lsan_probe.sh)
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=$leaks"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# ---- run ----------------------------------------------------------------------

# One target for the given seconds; leaves "runs cov grown findings status"
# in $state/result/NAME.
run_one() {
  local name=$1 bin=$build/tests/fuzz/fuzz_$1
  local grown=$state/corpus/$name log=$state/logs/$name.log
  local found=$findings_root/$name
  mkdir -p "$grown" "$found"
  local before
  before=$(ls "$found" | sort)
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30
              -detect_leaks="$leaks" -artifact_prefix="$found/")
  [[ -f $dicts/$name.dict ]] && args+=(-dict="$dicts/$name.dict")
  local dirs=("$grown")
  [[ -d $seeds_root/$name ]] && dirs+=("$seeds_root/$name")
  local rc=0
  # A target that ignores its time limit is ended.
  timeout --kill-after=30 $((seconds + 300)) "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  local runs cov new status
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [[ -n $runs ]] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  # Slow inputs are reported in the log, not counted as findings.
  new=$(comm -13 <(echo "$before") <(ls "$found" | sort) | grep -vc '^slow-unit-' || true)
  if [[ $rc == 0 ]]; then
    status=clean
  elif [[ $new -gt 0 ]]; then
    status=found
  elif [[ $rc == 124 || $rc == 137 ]]; then
    status=killed
    new=1
  else
    status="failed($rc)"
    new=1
  fi
  rmdir "$found" 2>/dev/null || true
  echo "${runs:-0} ${cov:-0} $(files_in "$grown") $new $status" >"$state/result/$name"
  printf 'fuzz: %-20s %s, %s runs, cov %s\n' "$name" "$status" "${runs:-0}" "${cov:-0}"
}

run_all() {
  local names
  mapfile -t names < <(targets)
  [[ ${#names[@]} -gt 0 ]] || { echo "fuzz: no fuzz_* programs in $build/tests/fuzz" >&2; exit 1; }
  mkdir -p "$state/logs" "$state/result"
  local name
  for name in "${names[@]}"; do rm -f "$state/result/$name"; done
  echo "fuzz: ${#names[@]} targets, $seconds s each, $jobs at once"
  for name in "${names[@]}"; do
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
    run_one "$name" &
  done
  wait
  report "${names[@]}"
}

report() {
  local total=0 bad=0 name runs cov grown new status
  printf '\n%-22s %12s %7s %7s %9s  %s\n' target runs cov grown findings status
  for name in "$@"; do
    if [[ -f $state/result/$name ]]; then
      read -r runs cov grown new status <"$state/result/$name"
    else
      runs=0 cov=0 grown=0 new=1 status=lost
    fi
    printf '%-22s %12s %7s %7s %9s  %s\n' "$name" "$runs" "$cov" "$grown" "$new" "$status"
    total=$((total + 1))
    if [[ $status != clean ]]; then
      bad=$((bad + 1))
    fi
  done
  echo
  if [[ $bad -gt 0 ]]; then
    echo "fuzz: $bad of $total targets found something: inputs in tests/fuzz/findings/NAME/," \
      "logs in $state/logs/"
    exit 1
  fi
  echo "fuzz: $total targets clean"
}

# ---- merge --------------------------------------------------------------------

# The committed corpus keeps every seed with a name of its own; files named
# found_* are the merge's: they are merged again with what the runs grew, and
# only those that add coverage to the named seeds stay.
merge_one() {
  local name=$1 bin=$build/tests/fuzz/fuzz_$1
  local seeds=$seeds_root/$name grown=$state/corpus/$name
  local work
  work=$(mktemp -d)
  mkdir -p "$seeds" "$work/old"
  local before
  before=$(files_in "$seeds")
  find "$seeds" -maxdepth 1 -type f -name 'found_*' -exec mv -t "$work/old" {} +
  # libFuzzer's merge cuts inputs longer than its length limit.
  local longest
  longest=$(find "$seeds" "$work/old" "$grown" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1)
  local rc=0
  "$bin" -merge=1 -max_len=$((longest > 4096 ? longest : 4096)) -timeout=30 \
    -detect_leaks="$leaks" -artifact_prefix="$work/" -merge_control_file="$work/control" \
    "$seeds" "$work/old" "$grown" >"$state/logs/$name.merge.log" 2>&1 || rc=$?
  if [[ $rc != 0 ]]; then
    # Leave the corpus as it was.
    find "$seeds" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{40}' -delete
    find "$work/old" -type f -exec mv -t "$seeds" {} +
    rm -rf "$work"
    echo "fuzz-merge: $name: merge failed (rc $rc), corpus unchanged; see $state/logs/$name.merge.log"
    return 1
  fi
  local f base
  for f in "$seeds"/*; do
    base=$(basename "$f")
    [[ $base =~ ^[0-9a-f]{40}$ ]] && mv -f "$f" "$seeds/found_${base:0:12}"
  done
  rm -rf "$work"
  echo "fuzz-merge: $name: $before -> $(files_in "$seeds") files ($(du -sk "$seeds" | cut -f1) KiB)"
}

merge_all() {
  local names name failed=0
  mapfile -t names < <(targets)
  mkdir -p "$state/logs"
  for name in "${names[@]}"; do
    if [[ $(files_in "$state/corpus/$name") == 0 ]]; then
      echo "fuzz-merge: $name: nothing grown (run make fuzz first)"
      continue
    fi
    merge_one "$name" || failed=1
  done
  return $failed
}

# libFuzzer's merge names what it keeps by the SHA-1 of the contents; the
# kept files take back the names they had in DIR.
seed_dir() {
  [[ $# -eq 2 ]] || usage
  local name=$1 dir=$2 bin=$build/tests/fuzz/fuzz_$1
  local seeds=$seeds_root/$name work
  [[ -x $bin ]] || { echo "fuzz-seed: no program $bin" >&2; exit 1; }
  work=$(mktemp -d)
  mkdir -p "$seeds" "$work/corpus"
  cp -rp "$seeds"/. "$work/corpus/"
  local longest
  longest=$(find "$seeds" "$dir" -type f -printf '%s\n' | sort -n | tail -1)
  "$bin" -merge=1 -max_len=$((longest > 4096 ? longest : 4096)) -timeout=30 \
    -detect_leaks="$leaks" -artifact_prefix="$work/" "$work/corpus" "$dir" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; rm -rf "$work"; exit 1; }
  local f sum added=0
  declare -A by_sum
  while read -r sum f; do by_sum[$sum]=$f; done < <(find "$dir" -type f -exec sha1sum {} +)
  for f in "$work/corpus"/*; do
    sum=$(basename "$f")
    [[ $sum =~ ^[0-9a-f]{40}$ && -n ${by_sum[$sum]:-} ]] || continue
    cp "${by_sum[$sum]}" "$seeds/"
    added=$((added + 1))
  done
  rm -rf "$work"
  echo "fuzz-seed: $name: $added of $(files_in "$dir") files of $dir add coverage; now $(files_in "$seeds") files"
}

# ---- coverage -----------------------------------------------------------------

# The shared objects of the build a program loads: their coverage counts too.
objects_of() {
  ldd "$1" 2>/dev/null | awk -v b="$build/" 'index($3, b) == 1 { print "-object=" $3 }'
}

# Lines and branches of the functions of one file that match a regular
# expression, from llvm-cov's per-function report (name, then regions, lines
# and branches as total, missed, cover).
sum_functions() {
  awk -v re="$1" '
    NF >= 10 && $NF ~ /%$/ && $(NF-3) ~ /%$/ && $1 != "Name" && $1 != "TOTAL" {
      name = $1
      for (i = 2; i <= NF - 9; i++) name = name " " $i
      if (name !~ re) next
      # An inline function of a header has one copy per file that uses it:
      # count the copy that was reached most.
      hit = $(NF-5) - $(NF-4)
      sub(/^[^:( ]*\.(cc|c|h):/, "", name)
      if (name in L && hit <= L[name] - LM[name]) next
      L[name] = $(NF-5); LM[name] = $(NF-4); B[name] = $(NF-2); BM[name] = $(NF-1)
    }
    END {
      for (n in L) { lines += L[n]; lmiss += LM[n]; br += B[n]; bmiss += BM[n] }
      printf "%d %d %d %d\n", lines - lmiss, lines, br - bmiss, br
    }'
}

percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.1f%%", 100 * a / b }'; }

coverage_all() {
  local out=$build/fuzz-coverage names name
  local cov=${LLVM_COV:-llvm-cov-14} profdata=${LLVM_PROFDATA:-llvm-profdata-14}
  local table=$root/tests/fuzz/parsers.txt
  mapfile -t names < <(targets)
  [[ ${#names[@]} -gt 0 ]] || { echo "fuzz-coverage: no replay programs in $build/tests/fuzz" >&2; exit 1; }
  rm -rf "$out"
  mkdir -p "$out/profiles" "$out/html" "$out/functions"
  printf '%-18s %-40s %-22s %-22s\n' target parser lines branches >"$out/summary.txt"
  for name in "${names[@]}"; do
    local bin=$build/tests/fuzz/fuzz_$name
    local corpus=$seeds_root/$name
    if ! grep -q "^$name[[:space:]]" "$table"; then
      printf '%-18s %s\n' "$name" "(no row in tests/fuzz/parsers.txt)" >>"$out/summary.txt"
      continue
    fi
    [[ -d $corpus ]] || corpus=$(mktemp -d)
    LLVM_PROFILE_FILE="$out/profiles/$name-%p.profraw" "$bin" "$corpus" >/dev/null 2>&1 ||
      echo "fuzz-coverage: $name: the replay failed" >&2
    "$profdata" merge -sparse "$out/profiles/$name"-*.profraw -o "$out/profiles/$name.profdata"
    local objects
    mapfile -t objects < <(objects_of "$bin")
    local args=("$bin" "${objects[@]}" -instr-profile="$out/profiles/$name.profdata")
    local file functions files=()
    while read -r _ file functions; do
      local report=$out/functions/$name-${file//\//_}.txt
      if [[ ! -f $report ]] &&
        ! "$cov" report "${args[@]}" -show-functions -show-branch-summary -Xdemangler=c++filt \
          "$root/$file" >"$report" 2>/dev/null; then
        rm -f "$report"
        printf '%-18s %-40s %s\n' "$name" "${file#src/libraries/}" "(not in the program)" \
          >>"$out/summary.txt"
        continue
      fi
      local hit lines bhit branches
      read -r hit lines bhit branches < <(sum_functions "${functions:-.}" <"$report")
      local what=$file
      [[ -n $functions ]] && what="$file (part)"
      printf '%-18s %-40s %5d/%-5d %6s  %5d/%-5d %6s\n' "$name" "${what#src/libraries/}" \
        "$hit" "$lines" "$(percent "$hit" "$lines")" "$bhit" "$branches" \
        "$(percent "$bhit" "$branches")" >>"$out/summary.txt"
      files+=("$root/$file")
    done < <(grep "^$name[[:space:]]" "$table")
    "$cov" show "${args[@]}" -format=html -show-branches=count -Xdemangler=c++filt \
      -output-dir="$out/html/$name" "${files[@]}"
  done
  cat "$out/summary.txt"
  echo
  echo "fuzz-coverage: the annotated sources of target NAME in $out/html/NAME/index.html"
}

case $command in
  run) run_all ;;
  merge) merge_all ;;
  seed) seed_dir "$@" ;;
  coverage) coverage_all ;;
  *) usage ;;
esac
