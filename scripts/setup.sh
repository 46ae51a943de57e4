#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing nubo-desk and nubo-server
# needs. Idempotent: only missing packages are installed. Uses sudo when not run as root.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config git clang-format
    # Qt 6 and its plug-ins
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6sql6-psql qt6-svg-dev qt6-qpa-plugins qt6-image-formats-plugins libgl-dev
    # libraries of the client and the server
    libsodium-dev libssl-dev libmosquitto-dev liblua5.3-dev libzip-dev libquazip1-qt6-dev libcpp-httplib-dev libmicrohttpd-dev
    libx11-dev libxtst-dev libxcb-xtest0-dev libxcb-keysyms1-dev libxfixes-dev
    # the broker plug-in of nubo-server: mosquitto's plugin interface, and the two databases it reads
    mosquitto-dev libsqlite3-dev libpq-dev
    # services: the MQTT broker, PostgreSQL for the server's second database, certificates
    mosquitto mosquitto-clients postgresql openssl ca-certificates
    # headless desktop for the GUI tests, the other application, screenshots, fonts
    xvfb x11-utils openbox xclip xdotool imagemagick fonts-noto-cjk dbus-x11 zip unzip
    # load generator for the server benchmarks
    wrk
    # line coverage per subsystem (NUBO_COVERAGE=1, scripts/coverage.sh)
    gcovr
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
