#!/usr/bin/env bash
# Takes the README's screenshots (docs/screenshots/*.png): the tray menu with an item submenu,
# the four tabs of the settings window and the plug-in window, filled with sample data in a
# private home. Runs on a private Xvfb with openbox (the window frames and titles), so it works
# on a machine without a desktop. Usage: scripts/screenshots.sh [output directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/docs/screenshots}"
build="${NUBO_BUILD:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ui_showcase plugin_samples

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

display=":$((200 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done
export DISPLAY="$display"
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

NUBO_PLUGIN_SAMPLES="$build/plugins/samples" QT_QPA_PLATFORM=xcb \
    "$build/tests/ui/ui_showcase" "$out" 2> >(grep -v -e '^QDEBUG' -e 'plugin engine' >&2 || true)
