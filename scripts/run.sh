#!/usr/bin/env bash
# Installs what is needed, builds, and starts nubo-desk (with a local sync server and broker on
# this machine when the server is built). Uses the running X session, or a private Xvfb when
# there is none.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="$("$root/scripts/build.sh" | tail -n 1)"

if [ -x "$root/scripts/server.sh" ] && [ -x "$build/server/nubo-server" ]; then
    "$root/scripts/server.sh" start
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "run: no X display; starting a private Xvfb on :77"
    Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    export DISPLAY=:77
    sleep 1
fi
exec "$build/frame/nubo-desk" "$@"
