#!/usr/bin/env bash
# Installs the Debian packages the project needs, by name through apt-get:
#   scripts/setup.sh         everything: the build, the tests and the format check, the
#                            demo, the screenshots, fuzzing and the benchmarks
#   scripts/setup.sh demo    what the Linux demo (scripts/demo.sh) needs: the build, the
#                            demo's FTP server and a virtual display
#   scripts/setup.sh windows the tools that make, sign and read the Windows installer (run
#                            by scripts/setup-windows.sh)
# Idempotent: prints nothing when all is there already. The Windows cross-build kit is set
# up by what needs it (scripts/setup-windows.sh, which scripts/windows.sh runs).
set -euo pipefail

demo=(
    # build (GoogleTest too: configuring the build looks for it)
    g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev zlib1g-dev
    libsodium-dev libgtest-dev libgmock-dev googletest
    # the demo's FTP server and package, and its virtual display
    vsftpd zip iproute2 xvfb xauth fonts-dejavu-core
)
others=(
    # tests (strace: signals and failures injected at one exact system call; the power-cut
    # test: loop devices, ext4 and a private mount namespace)
    openssl ansible-core strace e2fsprogs mount util-linux
    # the proxies the downloads go through in the tests (SOCKS, HTTP CONNECT, FTP; SOCKS 4A
    # on IO::Socket::Socks), and the fence by user id in the tests' own network namespaces
    dante-server tinyproxy ftp-proxy libio-socket-socks-perl nftables
    # the Windows installer's Group Policy templates and task (xmllint)
    libxml2-utils
    # a second FTP server with TLS, for the active-mode data connection's handshake
    python3-pyftpdlib python3-openssl
    # the Debian package (scripts/package-linux.sh: dpkg-shlibdeps) and its test (man)
    dpkg-dev man-db
    # the format check (scripts/check-format.sh)
    clang-format
    # the playbook's Windows path: the ansible.windows collection; its Linux path: the apt
    # module's library
    ansible python3-apt
    # screenshots
    imagemagick x11-apps
    # fuzzing and benchmarks: peers and tools
    clang libclang-rt-14-dev curl wget lftp time unzip hyperfine procps
)
# The Windows installer is made with wixl and finished and read with msitools; the
# programs, DLLs and the installer are signed and checked with osslsigncode (certificates
# by openssl); the Group Policy templates and the task's XML are checked with xmllint.
windows=(wixl msitools osslsigncode openssl libxml2-utils)
case "${1:-all}" in
    demo) packages=("${demo[@]}") ;;
    windows) packages=("${windows[@]}") ;;
    all) packages=("${demo[@]}" "${others[@]}") ;;
    *)
        echo "usage: $0 [demo|windows]" >&2
        exit 2
        ;;
esac

missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: run as root:  sudo $0 $*" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The packaged servers start themselves on their usual ports; tests run their own instances.
for service in vsftpd danted tinyproxy ftp-proxy; do
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$service" 2>/dev/null; then
        systemctl disable --now "$service" >/dev/null 2>&1 || true
    fi
done
echo "setup: done"
