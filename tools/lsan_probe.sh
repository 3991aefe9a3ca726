#!/usr/bin/env bash
# Prints 1 when LeakSanitizer works on this machine, 0 when it does not (it
# needs ptrace, which some containers and debuggers deny).  make test then
# turns leak detection on or off.
set -u
cc=${CC:-cc}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '#include <stdlib.h>\nvoid* volatile p;\nint main(void){p=malloc(7);p=0;return 0;}\n' >"$dir/leak.c"
if ! "$cc" -fsanitize=address -g "$dir/leak.c" -o "$dir/leak" 2>/dev/null; then
  echo 0
  exit 0
fi
out=$(ASAN_OPTIONS=detect_leaks=1 "$dir/leak" 2>&1)
if [[ "$out" == *"detected memory leaks"* ]]; then echo 1; else echo 0; fi
