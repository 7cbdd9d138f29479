#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need, then the Windows cross-build kit (scripts/setup-windows.sh), which
# the Windows suite of CI needs. Idempotent: prints nothing when all is there already.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
    # build
    g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev zlib1g-dev
    libsodium-dev
    # tests
    libgtest-dev libgmock-dev googletest vsftpd openssl fonts-dejavu-core ansible-core
    # the playbook's Windows path: the ansible.windows collection
    ansible
    # demo and screenshots
    xvfb xauth imagemagick x11-apps
    # fuzzing and benchmarks: peers and tools
    clang libclang-rt-14-dev curl wget lftp time unzip zip iproute2 hyperfine procps
)

missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exec "$here/setup-windows.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: run as root:  sudo $0" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The packaged FTP server starts itself on port 21; tests run their own instances.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet vsftpd 2>/dev/null; then
    systemctl disable --now vsftpd >/dev/null 2>&1 || true
fi
echo "setup: done"
exec "$here/setup-windows.sh"
