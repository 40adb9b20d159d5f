#!/usr/bin/env bash
# Runs the unit and protocol tests under ASan+UBSan and under TSan. The interop, JVM and
# install tests run in the plain build only: they exercise other programs, not new code paths.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
EXCLUDE='^([A-Za-z]+/)?(Interop|Jni|Install|Gst|abi\.)'

run_one() {  # name sanitizer
    local dir="$ROOT/build-$1"
    echo "== $1 build"
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        mkdir -p "$dir"
        if ! cmake -S "$ROOT" -B "$dir" -DTOVANTA_SANITIZE="$2" -DTOVANTA_BENCH=OFF >"$dir/configure.log" 2>&1; then
            cat "$dir/configure.log" >&2
            return 1
        fi
    fi
    cmake --build "$dir" -j "$JOBS"
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900 -E "$EXCLUDE")
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
run_one asan address
run_one tsan thread
