#!/usr/bin/env bash
# Builds the updater and runs it. Without a display it runs under a virtual
# one for a few seconds and saves a picture of the window instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target payroll-updater
app=build/default/src/app/payroll-updater

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$app"
fi
echo "demo: no display found; running under a virtual display (Xvfb)"
scripts/screenshot.sh build/demo-window.png
