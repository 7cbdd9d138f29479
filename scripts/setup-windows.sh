#!/usr/bin/env bash
# Sets up the Windows cross build: the cross-build kit (MinGW-w64, Wine, Qt and GoogleTest
# for MinGW, in /opt/payroll-win), libsodium for MinGW, which Debian does not package:
# it is built once from Debian's own source and kept in /opt/payroll-win/libsodium, and the
# tools that make and check the Windows installer (wixl, msitools).
# Idempotent: prints nothing when all is there already. Needs root the first time.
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
sodium=$dest/libsodium

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup-windows: $1; run as root:  sudo $0" >&2
        exit 1
    fi
}

# The Windows installer is made with wixl and finished and read with msitools.
install_installer_tools() {
    local p missing=()
    for p in wixl msitools; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    need_root "missing Debian packages: ${missing[*]}"
    echo "setup-windows: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
install_installer_tools

kit_ready() {
    local p
    for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
             libz-mingw-w64-dev wine64 wine; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || return 1
    done
    [ -f "$dest/env.sh" ] && [ -d "$dest/qt6-mingw" ] && [ -d "$dest/gtest-mingw" ] &&
        [ -d "$dest/wineprefix" ] && [ -f "$dest/mingw-w64-x86_64.cmake" ]
}

if ! kit_ready; then
    need_root "the Windows cross-build kit is not installed"
    [ -x "$kit_dir/setup.sh" ] || {
        echo "setup-windows: no kit at $kit_dir (set PAYROLL_WIN_KIT)" >&2
        exit 1
    }
    echo "setup-windows: installing the cross-build kit into $dest"
    "$kit_dir/setup.sh" "$dest" >/dev/null
fi

[ -f "$sodium/lib/libsodium.a" ] && [ -f "$sodium/lib/pkgconfig/libsodium.pc" ] && exit 0

need_root "libsodium for MinGW is not built yet"
echo "setup-windows: building libsodium for MinGW from Debian's source into $sodium"
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
log=$work/build.log
trap 'rm -rf "$work"' EXIT
fail() {
    echo "setup-windows: $1 (log follows)" >&2
    tail -n 40 "$log" >&2
    exit 1
}

if ! grep -Eqs '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/*; then
    . /etc/os-release
    cat >/etc/apt/sources.list.d/debian-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq >>"$log" 2>&1 || fail "apt-get update failed"
fi
apt-get install -y -qq --no-install-recommends autoconf automake libtool make dpkg-dev \
    >>"$log" 2>&1 || fail "cannot install the autotools"

# The download runs as the unprivileged _apt user when it can write here.
chmod 0777 "$work"
(cd "$work" && apt-get source -qq libsodium) >>"$log" 2>&1 || fail "apt-get source libsodium failed"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
[ -n "$src" ] || fail "no libsodium source tree"
(
    cd "$src"
    autoreconf -fi
    ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
        --disable-shared --enable-static --prefix="$sodium"
    make -j2
    make install
) >>"$log" 2>&1 || { rm -rf "$sodium"; fail "the libsodium build failed"; }
echo "setup-windows: done"
