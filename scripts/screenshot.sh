#!/usr/bin/env bash
# Takes a picture of the updater's window under a virtual display:
#   scripts/screenshot.sh [OUTPUT.png]   (default docs/window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/window.png}
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target payroll-updater >/dev/null
mkdir -p "$(dirname "$out")"
xvfb-run -a -s "-screen 0 1024x640x24" bash -c '
    build/default/src/app/payroll-updater & app=$!
    sleep 3
    import -window root -crop 927x551+48+44 +repage "$1"
    kill $app' _ "$out"
echo "screenshot: $out"
