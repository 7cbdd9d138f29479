#!/usr/bin/env bash
# Packs the Linux build as a Debian package, VERSION being the project's:
#   dist/payroll-updater_VERSION_amd64.deb
# A Release build in build/package-linux (no tests), installed with DESTDIR below /usr:
# the window, payroll-update, ftpget and payroll-sign in /usr/bin, the desktop entry and
# icons, the man pages (gzipped) and payroll-update.service/.timer, which the package
# does not enable. Depends: is what dpkg-shlibdeps finds the binaries link with.
# Usage: scripts/package-linux.sh [--no-build]   (--no-build: the build is there already)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

build_first=1
case "${1:-}" in
    "") ;;
    --no-build) build_first=0 ;;
    *)
        echo "usage: $0 [--no-build]" >&2
        exit 2
        ;;
esac
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "package-linux: $tool is missing (scripts/setup.sh installs dpkg-dev)" >&2
        exit 1
    }
done

build=build/package-linux
if [ "$build_first" -eq 1 ] || [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAYROLL_BUILD_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$build" >&2
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
[ -n "$version" ] || {
    echo "package-linux: no project version in $build/CMakeCache.txt" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
# Modes in the package are those of the stage: directories 0755, whatever the umask.
umask 022
DESTDIR=$root cmake --install "$build" >/dev/null
[ "$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")" = /usr ] || {
    echo "package-linux: $build is not configured for /usr" >&2
    exit 1
}
# Stripped binaries, documentation as Debian keeps it.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root"/usr/bin/*
gzip -9n "$root"/usr/share/man/man1/*.1
doc=$root/usr/share/doc/payroll-updater
mkdir -p "$doc"
cat >"$doc/copyright" <<'TXT'
Payroll Updater
Copyright: the Payroll Updater maintainers <payroll-updater@localhost>
The administrators' guide is docs/administration.md of the sources.
TXT
chmod 0644 "$doc/copyright"

# dpkg-shlibdeps wants a source package's debian/control around it: a scratch one.
shlib=$work/shlibdeps
mkdir -p "$shlib/debian"
cat >"$shlib/debian/control" <<'TXT'
Source: payroll-updater

Package: payroll-updater
Architecture: any
TXT
binaries=()
for f in "$root"/usr/bin/*; do binaries+=("$f"); done
depends=$(cd "$shlib" && dpkg-shlibdeps -O "${binaries[@]}" 2>"$work/shlibdeps.log" |
    sed -n 's/^shlibs:Depends=//p') || {
    cat "$work/shlibdeps.log" >&2
    exit 1
}
[ -n "$depends" ] || {
    echo "package-linux: dpkg-shlibdeps found no libraries" >&2
    cat "$work/shlibdeps.log" >&2
    exit 1
}
size=$(du -sk --apparent-size "$root/usr" | cut -f1)

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<TXT
Package: payroll-updater
Version: $version
Architecture: $arch
Maintainer: Payroll Updater maintainers <payroll-updater@localhost>
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: updates every installed copy of the payroll system
 The window (payroll-updater) downloads the payroll system's update package
 from the update server over FTP (optionally TLS), checks its signature,
 extracts it and replaces every installed copy found, keeping a backup.
 payroll-update does the same without a window, for scripts and a daily
 systemd timer (payroll-update.timer, not enabled by the package), and puts
 backups back with "restore". ftpget downloads one file the same way;
 payroll-sign makes the publisher's keys and signatures.
TXT
# The units are the package's own: systemd is told of them, and of their going; the
# timer stays off until an administrator enables it.
cat >"$root/DEBIAN/postinst" <<'TXT'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then
    systemctl daemon-reload >/dev/null 2>&1 || true
fi
exit 0
TXT
cat >"$root/DEBIAN/prerm" <<'TXT'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
    systemctl stop payroll-update.timer payroll-update.service >/dev/null 2>&1 || true
fi
exit 0
TXT
cat >"$root/DEBIAN/postrm" <<'TXT'
#!/bin/sh
set -e
# An administrator's enabling outlives the package's removal, not its purge.
if [ "$1" = purge ]; then
    rm -f /etc/systemd/system/timers.target.wants/payroll-update.timer
fi
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
    systemctl daemon-reload >/dev/null 2>&1 || true
fi
exit 0
TXT
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm" "$root/DEBIAN/postrm"
(cd "$root" && find usr -type f -printf '%P\n' | LC_ALL=C sort |
    sed 's|^|usr/|' | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p dist
deb=dist/payroll-updater_${version}_${arch}.deb
dpkg-deb --build --root-owner-group -Zxz "$root" "$deb" >/dev/null
echo "$repo/$deb"
