#!/usr/bin/env bash
# Starts the two-device set-up for a person to try: the local sync server and broker
# (scripts/server.sh), two virtual desktops (Xvfb + openbox) and one nubo-desk on each, with a
# home of its own under a temporary folder. Prints how to reach each display and how to drive
# each client; Ctrl+C (or the end of the shell) stops the displays and the clients it started.
# Both clients put what arrives from the other on their clipboard ("自动设置剪贴板" on).
#   NUBO_BUILD=DIR   build folder (default: build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NUBO_BUILD:-$root/build}"
desk="$build/frame/nubo-desk"
server_data="${NUBO_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/nubo-server}"

for tool in Xvfb openbox xclip; do
    command -v "$tool" >/dev/null || { echo "run-two.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target nubo-desk nubo-server nubo_mqtt_acl >/dev/null
"$root/scripts/server.sh" start

work="$(mktemp -d "${TMPDIR:-/tmp}/nubo-two.XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo "stopped the two clients and displays; their homes stay in $work"
}
trap cleanup EXIT INT TERM

start_device() { # label
    local label="$1" home="$work/$1" fifo display
    mkdir -p "$home/run" "$home/.config/orvelan"
    chmod 700 "$home/run"
    # Xvfb picks a free display number and writes it once it accepts clients.
    fifo="$work/$label.display"
    Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$fifo" 2>"$work/$label.xvfb.log" &
    pids+=($!)
    until [ -s "$fifo" ]; do
        kill -0 "${pids[-1]}" 2>/dev/null || { echo "Xvfb for $label did not start" >&2; exit 1; }
        read -r -t 1 _ <>"$fifo" || true
    done
    display=":$(head -n 1 "$fifo")"
    cat >"$home/.config/orvelan/nubo-desk.conf" <<CONF
[General]
extra_ca_file=$server_data/tls/ca.crt
auto_set_clipboard=1
CONF
    env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" openbox >/dev/null 2>&1 &
    pids+=($!)
    env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" "$desk" \
        >"$home/console.log" 2>&1 &
    pids+=($!)
    echo
    echo "Device $label: display $display, home $home"
    echo "  see it:   x11vnc -display $display -localhost   (apt-get install x11vnc; then a VNC viewer)"
    echo "            or a screenshot: DISPLAY=$display import -window root shot.png"
    echo "  drive it: HOME=$home XDG_RUNTIME_DIR=$home/run DISPLAY=$display $desk status"
    echo "  copy:     echo hello | DISPLAY=$display xclip -selection clipboard"
    echo "  paste:    DISPLAY=$display xclip -selection clipboard -o"
}

start_device A
start_device B
echo
echo "Sign up on one (\`... $desk register you@example.org\`), sign in on the other, then copy."
echo "Press Ctrl+C to stop both clients and displays (the server keeps running: scripts/server.sh stop)."
wait
