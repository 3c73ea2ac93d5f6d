#!/usr/bin/env bash
# The scheduled fuzz run: every target (or those named) for long on the corpus kept between runs, then each kept
# corpus shrunk to the inputs that add coverage, so that it stays small while each run goes deeper than the last.
#   tools/fuzz_long.sh [seconds per target, default 600] [target name...]
# The kept corpus is $KTW_FUZZ_CORPUS (default build-fuzz/corpus), the same tools/fuzz.sh seeds its short runs
# from. An input every run should start from (one reaching a path the seeds miss, a mended fault's input) is
# committed to fuzz/corpus/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
status=0
bash tools/fuzz.sh "$seconds" "$@" || status=$?

kept=${KTW_FUZZ_CORPUS:-$PWD/build-fuzz/corpus}
for target in build-fuzz/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=$(basename "$target")
    if [ "$#" -gt 0 ] && [[ " $* " != *" $name "* ]]; then
        continue
    fi
    corpus="$kept/${name#fuzz_}"
    [ -d "$corpus" ] || continue
    merged="$kept/.merge-${name#fuzz_}"
    rm -rf "$merged"
    mkdir -p "$merged"
    if "$target" -merge=1 -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=1024 "$merged" "$corpus" >/dev/null 2>&1; then
        rm -rf "$corpus"
        mv "$merged" "$corpus"
    else
        rm -rf "$merged"
    fi
    echo "== $name: $(find "$corpus" -type f | wc -l) inputs kept"
done
exit "$status"
