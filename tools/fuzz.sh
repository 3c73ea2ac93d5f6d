#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly, as many at once as there are cores.
#   tools/fuzz.sh [seconds per target, default 30] [target name...]
# Each target starts from its committed seeds (fuzz/corpus/NAME) together with the corpus its earlier runs grew,
# kept outside the source tree in $KTW_FUZZ_CORPUS/NAME (default build-fuzz/corpus/NAME): a short run goes on
# from where the last one stopped instead of starting again from the seeds. tools/fuzz_long.sh runs the same
# targets for long on that kept corpus (a scheduled run) and shrinks it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh

seconds=${1:-30}
shift || true
only=("$@")
build=build-fuzz
# -O1 with line tables only: the targets run briefly, so a quicker build buys more than faster code.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# With KTW_WERROR=ON in the environment (as CI runs it) every compiler warning fails the build.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTW_FUZZ=ON "${launcher[@]}" \
    -DKTW_WERROR="${KTW_WERROR:-OFF}" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

# A unit that runs longer than this many seconds is a failure (a hang, or work that grows faster than its input):
# libFuzzer reports it and keeps the input as a timeout artifact.
unit_timeout=10
# Memory is bounded by libFuzzer, not by the targets: one allocation above malloc_limit_mb or a process above
# rss_limit_mb is reported as a failure. The largest image the canvas accepts (2^26 pixels of 4 bytes) and its
# decode fit under both.
rss_limit_mb=2560
malloc_limit_mb=1024
# As many targets at once as there are cores, but no more than three quarters of the memory holds at their limit.
memory_mb=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
jobs=$(nproc)
if [ $((memory_mb * 3 / 4 / rss_limit_mb)) -lt "$jobs" ]; then
    jobs=$((memory_mb * 3 / 4 / rss_limit_mb))
fi
[ "$jobs" -ge 1 ] || jobs=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Crash, leak and slow inputs land in one folder of the build, never in the source tree.
artifacts="$PWD/$build/artifacts"
mkdir -p "$artifacts"
# The corpus each target grows, kept between runs (a CI cache can keep this folder).
kept=${KTW_FUZZ_CORPUS:-$PWD/$build/corpus}
mkdir -p "$kept"

# One target: it runs on its kept corpus, where the committed seeds are added first (the seeds are only read:
# libFuzzer writes what it finds into the first folder, the kept one). Its output stays in a log shown only
# when it fails.
run_one() {
    local target=$1 seconds=$2
    local name corpus seeds log status
    local -a dirs
    name=$(basename "$target")
    corpus="$kept/${name#fuzz_}"
    mkdir -p "$corpus"
    log=$(mktemp)
    seeds="fuzz/corpus/${name#fuzz_}"
    dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    status=0
    "$target" -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb="$rss_limit_mb" \
        -malloc_limit_mb="$malloc_limit_mb" -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1 || status=$?
    # A sanitizer's report on another thread while the process exits may lose the race to the exit: the
    # status is 0 then, and only the log tells.
    if [ "$status" -eq 0 ] && grep -q -e '^==[0-9]*==ERROR: ' -e 'runtime error: ' "$log"; then
        status=1
    fi
    if [ "$status" -eq 0 ]; then
        echo "== $name: $(grep -m1 'stat::number_of_executed_units' "$log" || echo done)," \
            "$(find "$corpus" -type f | wc -l) inputs kept"
    else
        echo "== $name FAILED ($status)"
        cat "$log"
    fi
    rm -f "$log"
    return "$status"
}
export -f run_one
export rss_limit_mb malloc_limit_mb unit_timeout artifacts kept

targets=()
while IFS= read -r -d '' target; do
    name=$(basename "$target")
    if [ "${#only[@]}" -eq 0 ] || [[ " ${only[*]} " == *" $name "* ]]; then
        targets+=("$target")
    fi
done < <(find "$build"/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -print0 | sort -z)
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz target named ${only[*]}" >&2; exit 2; }
printf '%s\0' "${targets[@]}" | xargs -0 -n1 -P "$jobs" bash -c 'run_one "$1" '"$seconds" _
