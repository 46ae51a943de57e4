#!/usr/bin/env bash
# Starts nubo-desk on this desktop together with a local sync server and its MQTT broker:
# installs what is missing, builds only the programs it starts (nubo-desk, nubo-server and the
# broker plug-in), and ends with a summary of what runs where and how to stop it.
# A second run finds the running client and brings its settings window up.
#   NUBO_BUILD=DIR   build folder (default: build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NUBO_BUILD:-$root/build}"
desk="$build/frame/nubo-desk"
server_data="${NUBO_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/nubo-server}"
console_log="${XDG_CACHE_HOME:-$HOME/.cache}/nubo-desk/console.log"

step() { printf '\n==> %s\n' "$*"; }

# --- a desktop session comes first: nothing is built or started without one -------------------
needs_desktop() {
    cat >&2 <<MSG
run.sh: $1
nubo-desk lives in the system tray of an X11 desktop: run scripts/run.sh from a terminal inside
your desktop session. To try it on a machine without one, start a virtual desktop and look at it
over VNC (apt-get install x11vnc), for example:
    Xvfb :5 -screen 0 1600x900x24 -nolisten tcp &
    DISPLAY=:5 openbox &
    x11vnc -display :5 -localhost &     # then point a VNC viewer at localhost:5900
    DISPLAY=:5 scripts/run.sh
MSG
    exit 1
}
if [ -z "${DISPLAY:-}" ]; then
    needs_desktop "no desktop session (DISPLAY is not set)."
fi
case "$DISPLAY" in
:*)
    number="${DISPLAY#:}"
    number="${number%%.*}"
    [ -S "/tmp/.X11-unix/X$number" ] || needs_desktop "the display $DISPLAY does not exist."
    ;;
esac

# --- what the user sees at the end ------------------------------------------------------------
ini_value() { # key default: a value of the server's configuration
    local v=""
    [ -f "$server_data/nubo-server.ini" ] && v="$(sed -n "s/^$1[[:space:]]*=[[:space:]]*//p" "$server_data/nubo-server.ini" | head -n 1)"
    echo "${v:-$2}"
}
status_flag() { # key: true/false from `nubo-desk status`
    "$desk" status 2>/dev/null | grep -o "\"$1\": *[a-z]*" | grep -o '[a-z]*$' || echo false
}
summary() { # [pid]
    local pid="${1:-}" tray
    echo
    echo "nubo-desk is running${pid:+ (pid $pid)} on display $DISPLAY."
    if [ "$(status_flag tray_available)" = true ]; then
        tray="in the system tray"
    else
        tray="NO system tray on this desktop: open the history with Shift+Alt+V or \`$desk menu\`"
    fi
    echo "  Tray icon:    $tray"
    if [ "$(status_flag sync_available)" != true ]; then
        echo "  History:      this build keeps a local history only; it does not sync with the server yet"
    fi
    echo "  Data:         $HOME/Documents/ZEvadarovu (log.txt, clipboard.db, Library/)"
    echo "  Settings:     ${XDG_CONFIG_HOME:-$HOME/.config}/orvelan/nubo-desk.conf"
    echo "  Output:       $console_log"
    echo "  Command line: $desk --help   (e.g. \`$desk list\`, \`$desk menu\`)"
    echo "  Stop it:      $desk quit   (or \"退出\" in its menu)"
    if [ -f "$server_data/server.pid" ] && kill -0 "$(cat "$server_data/server.pid")" 2>/dev/null; then
        local port dev
        port="$(ini_value listen_port 8443)"
        dev="$(ini_value developer_port 8888)"
        echo
        echo "Sync server and broker (they keep running after the client quits):"
        echo "  nubo-server:  https://localhost:$port/   (developer page on port $dev)"
        if [ -f "$server_data/broker/mosquitto.conf" ]; then
            echo "  MQTT broker:  localhost, ports $(sed -n 's/^listener \([0-9]*\).*/\1/p' "$server_data/broker/mosquitto.conf" | paste -sd, -)"
        fi
        echo "  Data:         $server_data"
        echo "  Stop them:    scripts/server.sh stop   (state: scripts/server.sh status)"
    fi
}

# --- a second run: the client is already there ------------------------------------------------
if [ -x "$desk" ] && "$desk" status >/dev/null 2>&1; then
    echo "run.sh: nubo-desk is already running; its settings window is shown."
    "$desk" settings || true
    summary
    exit 0
fi

step "Checking the Debian packages"
"$root/scripts/setup.sh"

targets=(nubo-desk)
if [ -f "$root/server/CMakeLists.txt" ]; then
    targets+=(nubo-server nubo_mqtt_acl)
fi
step "Building ${targets[*]} in $build (the first build takes several minutes)"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

if [ -x "$build/server/nubo-server" ] && [ -x "$root/scripts/server.sh" ]; then
    step "Starting the sync server and its broker"
    NUBO_BUILD="$build" "$root/scripts/server.sh" start ||
        echo "run.sh: the sync server did not start (see above); the client runs on with its local history" >&2
fi

step "Starting nubo-desk"
mkdir -p "$(dirname "$console_log")"
# Its own session: the client outlives this terminal, like a program started from the desktop.
setsid "$desk" >>"$console_log" 2>&1 </dev/null &
client=$!
for _ in $(seq 150); do
    "$desk" status >/dev/null 2>&1 && break
    if ! kill -0 "$client" 2>/dev/null; then
        echo "run.sh: nubo-desk ended at start; its last output ($console_log):" >&2
        tail -n 20 "$console_log" >&2
        exit 1
    fi
    sleep 0.2
done
if ! "$desk" status >/dev/null 2>&1; then
    echo "run.sh: nubo-desk did not answer within 30 s; stopping it (output in $console_log)" >&2
    kill "$client" 2>/dev/null || true
    exit 1
fi
summary "$client"
