#!/usr/bin/env bash
# Runs the whole update against a local FTP server:
#  - builds the updater,
#  - starts an FTP server on 127.0.0.1 serving a generated demo package at
#    /Pub/windows/Release/autoupdate/zpayroll.exe (a small stub in front of a
#    ZIP that holds a demo PayrollSys.zip),
#  - signs the package with a demo publisher key and gives the updater its public half
#    (PAYROLL_UPDATE_KEY), so the download shows the verified signature,
#  - places demo "installed copies" under /opt/payroll-demo,
#  - runs the updater against it (PAYROLL_UPDATE_HOST) and stops the server
#    when the window closes.
# Without a display it runs the same demo under Xvfb with tools/demo-driver,
# which clicks the four steps with the search limited to the demo's installed copies,
# prints the activity log and saves a picture.
#
# scripts/demo.sh --windows runs the Windows build under Wine instead (built by
# scripts/windows.sh): the installed copies are on drive C: (C:\payroll-demo, in the
# Wine prefix), the window starts on C: and the picture goes to
# build/demo-window-windows.png.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

windows=false
if [ "${1:-}" = --windows ]; then
    windows=true
fi

if $windows; then
    scripts/windows.sh --build-only
    . /opt/payroll-win/env.sh
    # The Windows programs see the Linux tree through Wine's drive Z:.
    sign() {
        local args=("$1") path
        shift
        for path in "$@"; do args+=("Z:$path"); done
        wine build/windows/payroll-sign.exe "${args[@]}"
    }
else
    scripts/setup.sh demo
    cmake --preset default >/dev/null
    cmake --build --preset default --target payroll-updater demo-driver payroll-sign
    sign() { build/default/tools/payroll-sign/payroll-sign "$@"; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-demo.XXXXXX")
server_pid=
. scripts/lib/private-ftp.sh
clean_up_at_exit

# The demo package: PayrollSys.zip inside a ZIP, behind a stub.
release="$work/ftp/Pub/windows/Release/autoupdate"
mkdir -p "$release" "$work/pkg"
printf 'Payroll system, demo build %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" >"$work/pkg/VERSION.txt"
(cd "$work/pkg" && zip -q PayrollSys.zip VERSION.txt && zip -q inner.zip PayrollSys.zip)
printf 'MZ demo self-extractor stub\n%.0s' $(seq 1 64) >"$work/stub.bin"
cat "$work/stub.bin" "$work/pkg/inner.zip" >"$release/zpayroll.exe"
zip -q -A "$release/zpayroll.exe"
# Signed as a publisher signs a release; the updater runs with the demo key's public half.
mkdir -m 700 "$work/keys"
sign keygen "$work/keys/demo-publisher" >/dev/null
sign sign "$work/keys/demo-publisher.key" "$release/zpayroll.exe" >/dev/null
export PAYROLL_UPDATE_KEY="$(cat "$work/keys/demo-publisher.pub")"
echo "demo: package signed with a demo key (PAYROLL_UPDATE_KEY=$PAYROLL_UPDATE_KEY)"
rm -rf "$work/pkg" # the search must find only the installed copies
chmod -R a+rX "$work/ftp"

# Demo installed copies on the root filesystem (on Windows: on drive C:).
sites=/opt/payroll-demo
[ -w /opt ] || sites="$HOME/payroll-demo"
$windows && sites="$WINEPREFIX/drive_c/payroll-demo"
for site in site-a site-b/current; do
    mkdir -p "$sites/$site"
    printf 'old payroll system\n' >"$sites/$site/PayrollSys.zip"
done
echo "demo: installed copies under $sites"

# A private FTP server on free loopback ports.
start_private_vsftpd "$work/ftp" xferlog_enable=NO ||
    { echo "demo: the FTP server did not start" >&2; exit 1; }
echo "demo: FTP server on 127.0.0.1:$port"
export PAYROLL_UPDATE_HOST="127.0.0.1:$port"
# The machine's update lock is made by root's first run; a demo of another account has one
# of its own.
if ! $windows && [ "$(id -u)" != 0 ] && [ ! -e /var/lib/payroll-updater/update.lock ]; then
    export PAYROLL_UPDATE_LOCK="$work/update.lock"
fi

if $windows; then
    if [ -n "${DISPLAY:-}" ]; then
        wine build/windows/payroll-updater.exe
    else
        echo "demo: no display found; running the Windows demo under Wine on a virtual display (Xvfb)"
        xvfb-run -a -s "-screen 0 1024x640x24" \
            wine build/windows/demo-driver.exe 'C:\payroll-demo' "Z:$repo/build/demo-window-windows.png"
    fi
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    build/default/src/app/payroll-updater
else
    echo "demo: no display found; running the demo under a virtual display (Xvfb)"
    xvfb-run -a -s "-screen 0 1024x640x24" \
        build/default/tools/demo-driver/demo-driver "$sites" "$repo/build/demo-window.png"
fi
