#!/usr/bin/env bash
# Configures and builds the tree into build/ (build-asan/ with NUBO_SANITIZE=1, build-coverage/
# with NUBO_COVERAGE=1, build-asan-coverage/ with both; $NUBO_BUILD overrides the folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name=build
extra=()
if [ "${NUBO_SANITIZE:-0}" = "1" ]; then
    name="$name-asan"
    extra+=(-DNUBO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
    extra+=(-DNUBO_SANITIZE=OFF)
fi
if [ "${NUBO_COVERAGE:-0}" = "1" ]; then
    name="$name-coverage"
    extra+=(-DNUBO_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug)
else
    extra+=(-DNUBO_COVERAGE=OFF)
fi
build="${NUBO_BUILD:-$root/$name}"
cmake -S "$root" -B "$build" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "$build"
