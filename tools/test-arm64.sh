#!/usr/bin/env bash
# Cross-builds Tovanta for aarch64-linux-gnu and runs the unit tests under qemu-aarch64.
# The interop (FFmpeg, GStreamer), JVM and install tests need host programs and are left out; the JNI
# binding is still compiled for ARM (with the host JDK's headers) so its unit tests run.
# Usage: tools/test-arm64.sh [build-dir]      (default: build-arm64)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-arm64}"
JOBS="${JOBS:-$(nproc)}"
SYSROOT=/usr/aarch64-linux-gnu
# JVM tests are plain names (JniBinding); the binding's unit tests are GoogleTest cases (JniRules.X).
# Parameterized interop cases carry their instantiation first (Clips/InteropVpx...).
EXCLUDE='^([A-Za-z]+/)?(Interop|Gst|Install)|^Jni[^.]*$'

# jni.h and jni_md.h of a Linux JDK are the same for x86-64 and AArch64; no JVM is linked.
jni_args=(-DCMAKE_DISABLE_FIND_PACKAGE_JNI=ON)
javac="$(command -v javac || true)"
if [ -n "$javac" ]; then
    jdk="$(dirname "$(dirname "$(readlink -f "$javac")")")"
    jvm="$(find "$jdk" -name libjvm.so -print -quit)"
    awt="$(find "$jdk" -name libjawt.so -print -quit)"
    if [ -f "$jdk/include/jni.h" ] && [ -n "$jvm" ]; then
        jni_args=(-DJAVA_INCLUDE_PATH="$jdk/include" -DJAVA_INCLUDE_PATH2="$jdk/include/linux"
                  -DJAVA_AWT_INCLUDE_PATH="$jdk/include" -DJAVA_JVM_LIBRARY="$jvm"
                  -DJAVA_AWT_LIBRARY="${awt:-$jvm}")
    fi
fi

export QEMU_LD_PREFIX="$SYSROOT"
t0=$(date +%s)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVANTA_BENCH=OFF "${jni_args[@]}" >/dev/null
else
    cmake "$BUILD" >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS"
t1=$(date +%s)

# Make sure the tests really are ARM programs before trusting their results.
lib="$BUILD/libtovanta.so"
if ! readelf -h "$lib" | grep -q 'AArch64'; then
    echo "$lib is not an AArch64 binary" >&2
    exit 1
fi

rc=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900 -E "$EXCLUDE") || rc=$?
t2=$(date +%s)
echo "== arm64: cross build $((t1 - t0)) s, tests under qemu $((t2 - t1)) s (${JOBS} jobs)"
exit $rc
