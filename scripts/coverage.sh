#!/usr/bin/env bash
# Prints the line coverage of each subsystem (top-level source folder) of a NUBO_COVERAGE=1
# build whose tests have run, e.g. after `NUBO_COVERAGE=1 scripts/test.sh` (which calls this).
#   scripts/coverage.sh [build folder]     default: build-coverage/ (or $NUBO_BUILD)
# Test programs, benchmarks and generated code are left out; subsystems below 70 % are marked.
# Counters add up over runs: scripts/coverage.sh --reset [build folder] clears them first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--reset" ]; then
    shift
    build="${1:-${NUBO_BUILD:-$root/build-coverage}}"
    find "$build" -name '*.gcda' -delete
    exit 0
fi
build="${1:-${NUBO_BUILD:-$root/build-coverage}}"
command -v gcovr >/dev/null || { echo "coverage: gcovr is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
if ! find "$build" -name '*.gcda' -print -quit | grep -q .; then
    echo "coverage: no coverage data in $build (build with NUBO_COVERAGE=1 and run the tests first)" >&2
    exit 1
fi
csv="$(cd "$root" && gcovr --root "$root" --object-directory "$build" "$build" \
    --exclude "$root/tests/" --exclude "$root/bench/" --exclude '.*_autogen/' --exclude '.*/build[^/]*/' \
    --csv -j "$(nproc)" 2>/dev/null)"
echo
echo "line coverage per subsystem ($build)"
# gcovr's CSV: filename,line_total,line_covered,line_percent,...; file names relative to the root.
awk -F, 'NR > 1 && $2 > 0 {
        split($1, part, "/"); sub_ = (part[2] == "" ? "(root)" : part[1]);
        total[sub_] += $2; covered[sub_] += $3; all += $2; hit += $3
    }
    END {
        printf "%-12s %8s %8s %7s\n", "subsystem", "lines", "covered", "%";
        n = asorti(total, names);
        for (i = 1; i <= n; ++i) {
            s = names[i]; pct = 100 * covered[s] / total[s];
            printf "%-12s %8d %8d %6.1f%s\n", s, total[s], covered[s], pct, (pct < 70 ? "  below 70 %" : "");
        }
        if (all > 0) printf "%-12s %8d %8d %6.1f\n", "all", all, hit, 100 * hit / all;
    }' <<<"$csv"
