#!/usr/bin/env bash
# Configures and builds the tree into build/ (or build-asan/ with NUBO_SANITIZE=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${NUBO_SANITIZE:-0}" = "1" ]; then
    build="${NUBO_BUILD:-$root/build-asan}"
    extra=(-DNUBO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
    build="${NUBO_BUILD:-$root/build}"
    extra=()
fi
cmake -S "$root" -B "$build" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "$build"
