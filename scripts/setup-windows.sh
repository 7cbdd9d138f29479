#!/usr/bin/env bash
# Sets up the Windows cross build: the cross-build kit in /opt/payroll-win (MinGW-w64 and
# Wine from Debian; Qt with its OpenSSL TLS backend, GoogleTest and libsodium for MinGW,
# prebuilt in the kit), and the Debian tools that make and read the Windows installer
# (wixl, msitools). The kit's own setup.sh decides whether what is installed is current
# and replaces what an older kit left; it takes under a second when all is current.
# Prints nothing then. Needs root when something must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

# The kit: PAYROLL_WIN_KIT, else ../shared/tools/win beside this checkout or beside the
# local repository it was cloned from.
kit_dir=${PAYROLL_WIN_KIT:-$PWD/../shared/tools/win}
if [ -z "${PAYROLL_WIN_KIT:-}" ] && [ ! -d "$kit_dir" ]; then
    origin=$(git config --get remote.origin.url 2>/dev/null || true)
    [ -d "$origin" ] && [ -d "$origin/../shared/tools/win" ] && kit_dir=$origin/../shared/tools/win
fi
dest=/opt/payroll-win

if [ ! -x "$kit_dir/setup.sh" ]; then
    echo "setup-windows: no cross-build kit at $kit_dir (set PAYROLL_WIN_KIT)" >&2
    exit 1
fi
[ -f "$dest/env.sh" ] || echo "setup-windows: installing the cross-build kit into $dest"
if ! log=$("$kit_dir/setup.sh" "$dest" 2>&1); then
    echo "$log" >&2
    [ "$(id -u)" -eq 0 ] || echo "setup-windows: run as root:  sudo $0" >&2
    echo "setup-windows: the cross-build kit could not be set up" >&2
    exit 1
fi

# The Debian tools that make and read the Windows installer.
scripts/setup.sh windows
