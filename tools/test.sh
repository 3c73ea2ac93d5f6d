#!/usr/bin/env bash
# Builds KTWSession and runs every test.
#   tools/test.sh             normal build (build/)
#   tools/test.sh --sanitize  AddressSanitizer and UndefinedBehaviorSanitizer build (build-asan/), without the
#                             benchmark programs
#   tools/test.sh --tsan      ThreadSanitizer build (build-tsan/), without the benchmark programs; a process that
#                             reports a race or a lock-order inversion ends with 66, which fails its test
# With KTW_WERROR=ON in the environment (as CI runs it) every compiler warning fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DKTW_SANITIZE=ON -DKTW_BENCH=OFF)
elif [ "${1:-}" = "--tsan" ]; then
    build=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTW_TSAN=ON -DKTW_BENCH=OFF)
fi

# Warnings fail the build where KTW_WERROR=ON asks for it (CI does); a plain run leaves them warnings.
flags+=(-DKTW_WERROR="${KTW_WERROR:-OFF}")

# A compiler cache where one is kept between runs (ccache's own folder, or CCACHE_DIR).
if command -v ccache >/dev/null; then
    flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tools/tsan.supp:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
