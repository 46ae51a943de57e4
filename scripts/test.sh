#!/usr/bin/env bash
# Installs what is needed, builds, starts the headless desktop and the services the tests use,
# and runs the whole test suite with CTest. Extra arguments go to ctest (e.g. -L store for the
# tests of store/, -R tst_history for one test program).
#   NUBO_SANITIZE=1 scripts/test.sh   builds with AddressSanitizer + UBSan in build-asan/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check-format.sh"
build="$("$root/scripts/build.sh" | tail -n 1)"

cleanup() {
    for pid in "${pids[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
}
pids=()
trap cleanup EXIT

# A private X server for the tests that use the real clipboard and window system.
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do
    xdpyinfo -display "$display" >/dev/null 2>&1 && break
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done
openbox >/dev/null 2>&1 &
pids+=($!)

# Services the tests need (broker, databases) are started by the tests' own fixtures from the
# scripts in scripts/, so each test controls its own instance.

if [ "${NUBO_SANITIZE:-0}" = "1" ]; then
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

cd "$build"
# A filter that matches no test is an error, not a green run.
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
