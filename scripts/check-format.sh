#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from the root .clang-format style.
#   scripts/check-format.sh         check (used by scripts/test.sh)
#   scripts/check-format.sh --fix   rewrite the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format not installed, skipped"; exit 0; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null | grep -v '^frame/trustanchor.h$' || true)
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/nubo-format.$$; then
    grep -m 20 'error:' /tmp/nubo-format.$$ || true
    rm -f /tmp/nubo-format.$$
    echo "check-format: run scripts/check-format.sh --fix"
    exit 1
fi
rm -f /tmp/nubo-format.$$
echo "check-format: ok"
