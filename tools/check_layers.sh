#!/usr/bin/env bash
# Checks the include graph of the tree against the layers that
# docs/ARCHITECTURE.md lists (the table after "<!-- layers -->" and the one
# after "<!-- closed headers -->"), and fails naming every violation:
#   - a part includes a header of a part it does not use (a lower part never
#     includes a higher one);
#   - a file outside a part includes a header that is not one of the part's
#     interface headers (its private headers are its own); tests/ and bench/
#     may look inside everything;
#   - a closed header is included from a folder its row does not name;
#   - a part's CMakeLists.txt links a part that the table does not let it
#     use, or the uses go round in a circle.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=${1:-docs/ARCHITECTURE.md}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "#include" lines written with quotes: file, line number, included path.
git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h' '*.c' | sort -zu |
  { xargs -0 -r grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true; } |
  sed -n 's/^\([^:]*\):\([0-9]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1 \2 \3/p' \
    >"$tmp/includes"

# What each part's CMakeLists.txt links: folder, then the targets after
# quarn_library_part(NAME ...).
git ls-files -z -- 'src/libraries/*/CMakeLists.txt' | xargs -0 -r awk '
  FNR == 1 { if (text != "") print dir, text; text = ""; dir = FILENAME; sub(/\/CMakeLists.txt$/, "", dir); on = 0 }
  /quarn_library_part\(/ { on = 1 }
  on { line = $0; sub(/#.*/, "", line); text = text " " line; if (line ~ /\)/) on = 0 }
  END { if (text != "") print dir, text }' >"$tmp/links"

if ! awk -v doc="$doc" -v links="$tmp/links" '
  function fail(msg) { print "  " msg; bad++ }
  function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
  # The part whose folder holds `path` (the longest folder that is a prefix).
  function part_of(path,   p, best, len) {
    best = ""; len = 0
    for (p in folder)
      if (index(path, folder[p] "/") == 1 && length(folder[p]) > len) { best = p; len = length(folder[p]) }
    return best
  }
  function folder_of(path) { sub(/\/[^\/]*$/, "", path); return path }
  # True when part `a` reaches part `b` through its uses.
  function reaches(a, b,   u, n, i, list) {
    if (a == b) return 1
    if ((a, b) in seen) return seen[a, b]
    seen[a, b] = 0
    n = split(uses[a], list, " ")
    for (i = 1; i <= n; i++) if (reaches(list[i], b)) { seen[a, b] = 1; return 1 }
    return 0
  }

  # The tables of the document.
  FILENAME == doc {
    if ($0 ~ /^<!-- layers/) { table = "layers"; next }
    if ($0 ~ /^<!-- closed headers/) { table = "closed"; next }
    if (table == "" || $0 !~ /^\|/) { if (table != "" && started) { table = ""; started = 0 }; next }
    started = 1
    n = split($0, cell, "|")
    if (trim(cell[2]) ~ /^-*$/ || trim(cell[2]) == "part" || trim(cell[2]) == "header") next
    if (table == "layers") {
      p = trim(cell[2]); parts[p] = 1; nparts++; target[p] = trim(cell[3]); folder[p] = trim(cell[4])
      uses[p] = " " trim(cell[5]) " "; gsub(/[`,]/, " ", uses[p])
      m = split(trim(cell[6]), h, " ")
      for (i = 1; i <= m; i++) { gsub(/`/, "", h[i]); interface[p, h[i]] = 1 }
    } else {
      hdr = trim(cell[2]); gsub(/`/, "", hdr); closed[hdr] = " " trim(cell[3]) " "; gsub(/`/, "", closed[hdr])
    }
    next
  }

  # The links of the parts (second input).
  FILENAME == links {
    p = part_of($1 "/x")
    if (p == "") { fail($1 "/CMakeLists.txt: a library folder that the table of " doc " does not list"); next }
    text = $0; sub(/^[^ ]* */, "", text); sub(/.*quarn_library_part\(/, "", text); sub(/\).*/, "", text)
    n = split(text, w, " ")
    if (w[1] != target[p]) fail($1 "/CMakeLists.txt: builds " w[1] ", the table says " target[p])
    for (i = 2; i <= n; i++) {
      if (w[i] == "USES" || w[i] == "PUBLIC") continue
      q = ""
      for (r in target) if (target[r] == w[i]) q = r
      if (q == "") fail($1 "/CMakeLists.txt: links " w[i] ", which is no part of the table")
      else if (index(uses[p], " " q " ") == 0) fail($1 "/CMakeLists.txt: " p " links " q ", which the table does not let it use")
    }
    next
  }

  # One include: file, line, included path.
  {
    file = $1; line = $2; inc = $3
    to = part_of(inc); from = part_of(file)
    if (inc in closed && from != "" && index(closed[inc], " " folder_of(file) " ") == 0)
      fail(file ":" line ": includes " inc ", which only " trim(closed[inc]) " may include")
    if (to == "" || to == from) next
    if (from != "") {
      if (index(uses[from], " " to " ") == 0) {
        why = reaches(to, from) ? to " lies above " from : from " does not use " to
        fail(file ":" line ": " from " includes " inc " (" why ")")
        next
      }
    } else if (file ~ /^(tests|bench)\//) {
      next
    }
    rel = substr(inc, length(folder[to]) + 2)
    if (!((to, rel) in interface)) fail(file ":" line ": includes " inc ", a private header of " to)
  }

  END {
    if (nparts == 0) { print "  no layer table in " doc; exit 1 }
    for (p in parts) {
      n = split(uses[p], list, " ")
      for (i = 1; i <= n; i++) {
        if (!(list[i] in parts)) fail(doc ": " p " uses " list[i] ", which is no part")
        else if (reaches(list[i], p)) fail(doc ": " p " and " list[i] " use each other")
      }
    }
    if (bad) { print bad " violation(s)"; exit 1 }
    print "check_layers: the includes keep to the layers in " doc
  }
' "$doc" "$tmp/links" "$tmp/includes" >"$tmp/out"; then
  echo "check_layers: the includes break the layers of $doc:" >&2
  cat "$tmp/out" >&2
  exit 1
fi
cat "$tmp/out"
