#!/usr/bin/env bash
# Starts one test program by hand, the way CTest does, in a fresh temporary home that is removed
# afterwards: HOME, the XDG folders and NUBO_TEST_HOME point into it, so the test can never touch
# your own settings, history or documents. The test programs refuse to run without such a home.
#   scripts/run-test.sh tst_config                      every test function
#   scripts/run-test.sh tst_config deviceType -v2       QtTest arguments pass through
#   NUBO_TEST_DB=postgres scripts/run-test.sh tst_server_contract
#   NUBO_KEEP_HOME=1 scripts/run-test.sh tst_history    keep the home afterwards (path printed)
# Tests labelled xcb need an X server in $DISPLAY (e.g. Xvfb :99 & openbox, DISPLAY=:99).
# Builds the program first; uses build/ (or $NUBO_BUILD).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NUBO_BUILD:-$root/build}"
if [ $# -lt 1 ]; then
    echo "usage: scripts/run-test.sh <test name> [QtTest arguments...]" >&2
    exit 2
fi
name="$1"
shift
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
envfile="$build/testenv/$name.env"
if [ ! -f "$envfile" ]; then
    # Configure again: the test may be new.
    cmake "$build" >/dev/null
fi
if [ ! -f "$envfile" ]; then
    echo "run-test.sh: no test program \"$name\"; the tests are:" >&2
    ls "$build/testenv" 2>/dev/null | sed 's/\.env$//' | column >&2 || true
    exit 2
fi
cmake --build "$build" --target "$name" >/dev/null

home="$(mktemp -d "${TMPDIR:-/tmp}/nubo-testhome-$name-XXXXXX")"
touch "$home/.nubo-test-home"
finish() {
    if [ "${NUBO_KEEP_HOME:-0}" = "1" ]; then
        echo "run-test.sh: test home kept in $home" >&2
    else
        rm -rf "$home"
    fi
}
trap finish EXIT

program=""
vars=()
while read -r kind setting; do
    case "$kind" in
        program) program="$setting" ;;
        set) vars+=("$setting") ;;
        default)
            var="${setting%%=*}"
            [ -n "${!var:-}" ] || vars+=("$setting")
            ;;
    esac
done <"$envfile"
vars+=(
    "HOME=$home"
    "XDG_CONFIG_HOME=$home/.config"
    "XDG_DATA_HOME=$home/.local/share"
    "XDG_CACHE_HOME=$home/.cache"
    "XDG_STATE_HOME=$home/.local/state"
    "XDG_RUNTIME_DIR=$home/run"
    "NUBO_TEST_HOME=$home"
)
# Not exec: the trap removes the home when the test ends.
env "${vars[@]}" "$program" "$@"
