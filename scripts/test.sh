#!/usr/bin/env bash
# Installs what is needed, builds, starts the headless desktop and the services the tests use,
# and runs the whole test suite with CTest. Extra arguments go to ctest, except that
# "-R <regex>" selects the tests whose name or subsystem folder matches it: "-R store" runs
# tests/store, "-R tst_history" one program. Selecting no test at all is an error.
#   NUBO_SANITIZE=1 scripts/test.sh   builds with ASan (leak checks on) + UBSan in build-asan/.
#   NUBO_COVERAGE=1 scripts/test.sh   builds with coverage in build-coverage/ and prints the
#                                     line coverage of each subsystem after the run.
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

# A private X server for the tests that use the real clipboard and window system. Xvfb picks a
# free display number itself (-displayfd): a fixed or random one could be another X server's.
displayfile="$(mktemp)"
Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$displayfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
done
if [ ! -s "$displayfile" ]; then
    echo "test.sh: Xvfb did not start" >&2
    exit 1
fi
display=":$(head -n 1 "$displayfile")"
rm -f "$displayfile"
export DISPLAY="$display"
openbox >/dev/null 2>&1 &
pids+=($!)

# Services the tests need (broker, databases) are started by the tests' own fixtures from the
# scripts in scripts/, so each test controls its own instance.

if [ "${NUBO_SANITIZE:-0}" = "1" ]; then
    # Leaks fail the test; tests/support/lsan.supp names the third-party ones (with reasons).
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
if [ "${NUBO_COVERAGE:-0}" = "1" ]; then
    "$root/scripts/coverage.sh" --reset "$build"
fi

cd "$build"
# Each test carries its folder's name as a label: "-R x" becomes the tests whose name or label
# matches x.
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        -R | --tests-regex)
            [ $# -ge 2 ] || { echo "test.sh: $1 needs a pattern" >&2; exit 2; }
            names="$({ ctest -N -R "$2"; ctest -N -L "$2"; } | sed -n 's/^ *Test *#[0-9]*: *//p' | sort -u)"
            if [ -z "$names" ]; then
                echo "test.sh: no test name or subsystem matches \"$2\"" >&2
                exit 1
            fi
            args+=(-R "^($(paste -sd'|' <<<"$names"))\$")
            shift 2
            ;;
        *)
            args+=("$1")
            shift
            ;;
    esac
done
status=0
ctest --output-on-failure --no-tests=error -j "$(nproc)" "${args[@]}" || status=$?
if [ "${NUBO_COVERAGE:-0}" = "1" ]; then
    "$root/scripts/coverage.sh" "$build" || true
fi
exit "$status"
