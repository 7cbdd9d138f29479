#!/usr/bin/env bash
# Builds the Debian package with scripts/package-linux.sh (an incremental Release build in
# build/package-linux) and checks it: exactly the expected files with their modes, binaries
# that run and carry no run path, man pages gzipped as Debian expects and readable, the
# units as the administrators' guide describes them and valid for systemd-analyze, the
# timer not enabled, Depends: from the libraries linked, and an install into a scratch
# dpkg root and its removal.
# Usage: linux_package.sh SOURCE_DIR
# Exits 77 (skipped) where there is no dpkg-deb or dpkg-shlibdeps (not Debian).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 SOURCE_DIR" >&2
    exit 2
fi
src=$(realpath "$1")
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "SKIP: $tool is not installed (scripts/setup.sh installs dpkg-dev)"
        exit 77
    }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$src/scripts/package-linux.sh" >"$work/package.out" 2>"$work/package.err" || {
    cat "$work/package.out" "$work/package.err"
    echo "FAIL: scripts/package-linux.sh failed"
    exit 1
}
deb=$(tail -n 1 "$work/package.out")
version=$(sed -n 's/^project(PayrollUpdater VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
[ "$deb" = "$src/dist/payroll-updater_${version}_${arch}.deb" ] ||
    fail "the package is $deb, not dist/payroll-updater_${version}_${arch}.deb"
[ -f "$deb" ] || {
    echo "FAIL: no package at $deb"
    exit 1
}
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# --- contents: every file expected, nothing else, modes and owners ---
expected=(
    "0755 usr/bin/payroll-updater"
    "0755 usr/bin/payroll-update"
    "0755 usr/bin/ftpget"
    "0755 usr/bin/payroll-sign"
    "0644 usr/share/applications/payroll-updater.desktop"
    "0644 usr/share/man/man1/payroll-updater.1.gz"
    "0644 usr/share/man/man1/payroll-update.1.gz"
    "0644 usr/share/man/man1/ftpget.1.gz"
    "0644 usr/share/man/man1/payroll-sign.1.gz"
    "0644 usr/lib/systemd/system/payroll-update.service"
    "0644 usr/lib/systemd/system/payroll-update.timer"
    "0644 usr/share/doc/payroll-updater/copyright"
)
for size in 16 24 32 48 256; do
    expected+=("0644 usr/share/icons/hicolor/${size}x${size}/apps/payroll-updater.png")
done
printf '%s\n' "${expected[@]}" | LC_ALL=C sort >"$work/expected"
# dpkg-deb -c: "-rwxr-xr-x root/root 1234 date time ./path"; files only, mode as octal.
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ {
        m = 0; p = $1
        for (i = 2; i <= 10; i++) { m *= 2; if (substr(p, i, 1) != "-") m += 1 }
        path = $6; sub(/^\.\//, "", path)
        printf "%04o %s\n", m, path
    }' "$work/listing" | LC_ALL=C sort >"$work/actual"
if ! diff -u "$work/expected" "$work/actual" >"$work/contents.diff"; then
    cat "$work/contents.diff"
    fail "the package's files or modes differ from the expected ones (- expected, + packed)"
fi
awk '$2 != "root/root" { print "  " $0 }' "$work/listing" >"$work/owners"
[ ! -s "$work/owners" ] || {
    cat "$work/owners"
    fail "entries not owned by root/root"
}
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print "  " $0 }' "$work/listing" >"$work/dirs"
[ ! -s "$work/dirs" ] || {
    cat "$work/dirs"
    fail "directories not 0755"
}

# --- control: fields, and Depends: from the libraries the binaries link ---
dpkg-deb -f "$deb" >"$work/control"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = payroll-updater ] || fail "Package: is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version: is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: is '$(field Architecture)'"
[ "$(field Section)" = admin ] || fail "Section: is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority: is '$(field Priority)'"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer: '$(field Maintainer)' has no address"
[ -n "$(field Description)" ] || fail "no Description:"
depends=$(field Depends)
echo "Depends: $depends"
# Each library package the binaries need, with a version as dpkg-shlibdeps writes it.
for package in libqt6core6 libqt6network6 libqt6widgets6 zlib1g libsodium23 libc6; do
    grep -Eq "(^|, )$package \(>= [^)]+\)(,|$)" <<<"$depends" ||
        fail "Depends: does not name $package with a version"
done

mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
dpkg-deb -e "$deb" "$work/x/DEBIAN"
root=$work/x

# --- binaries: ELF, run from the package, no run path ---
for bin in payroll-updater payroll-update ftpget payroll-sign; do
    f=$root/usr/bin/$bin
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || fail "$bin is no ELF binary"
    if readelf -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "$bin carries a run path: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
    fi
done
for bin in payroll-update ftpget payroll-sign; do
    out=$("$root/usr/bin/$bin" --version 2>&1) || fail "$bin --version failed: $out"
    [[ "$out" == *"$version"* ]] || fail "$bin --version says '$out', not $version"
done
help=$("$root/usr/bin/payroll-update" --help 2>&1) || fail "payroll-update --help failed"
[[ "$help" == *"--wait-lock"* ]] || fail "payroll-update --help lists no --wait-lock: $help"

# --- man pages: gzip -9n (no name, no time stamp) and readable by man ---
for page in payroll-updater payroll-update ftpget payroll-sign; do
    gz=$root/usr/share/man/man1/$page.1.gz
    [ -f "$gz" ] || continue
    gzip -t "$gz" || fail "$page.1.gz is no valid gzip file"
    header=$(head -c 10 "$gz" | od -An -tu1 | tr -s ' ')
    read -r _ _ _ flags m1 m2 m3 m4 _ <<<"$header"
    [ "$flags" = 0 ] || fail "$page.1.gz keeps the file name (gzip without -n)"
    [ "$m1$m2$m3$m4" = 0000 ] || fail "$page.1.gz keeps a time stamp (gzip without -n)"
    zcat "$gz" | grep -q "^\.TH ${page^^} 1 " || fail "$page.1.gz has no .TH ${page^^} 1 header"
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES; do
        [ "$page" = payroll-sign ] && [ "$section" = ENVIRONMENT ] && continue
        zcat "$gz" | grep -q "^\.SH $section\$" || fail "$page(1) has no $section section"
    done
    if command -v man >/dev/null 2>&1; then
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$gz" 2>&1 >/dev/null) || true
        [ -z "$warnings" ] || fail "man warns about $page(1): $warnings"
    fi
done
# Every option payroll-update and ftpget take is in their page.
for bin in payroll-update ftpget; do
    gz=$root/usr/share/man/man1/$bin.1.gz
    [ -f "$gz" ] || continue
    page=$(zcat "$gz" | sed 's/\\-/-/g')
    for option in $("$root/usr/bin/$bin" --help | grep -Eo '^  (-[a-z], )?--[a-z-]+' |
        grep -Eo -- '--[a-z-]+' | grep -vx -- '--help-all'); do
        grep -q -- "$option" <<<"$page" || fail "$bin(1) does not describe $option"
    done
done

# --- desktop entry and icons ---
desktop=$root/usr/share/applications/payroll-updater.desktop
grep -qx 'Exec=payroll-updater' "$desktop" || fail "the desktop entry does not run payroll-updater"
grep -qx 'Icon=payroll-updater' "$desktop" || fail "the desktop entry names another icon"
grep -qx 'Type=Application' "$desktop" || fail "the desktop entry is no application"
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate refuses the desktop entry"
fi
for size in 16 24 32 48 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/payroll-updater.png
    [ -f "$png" ] || continue
    # PNG: width and height are the big-endian words at bytes 16 and 20.
    dims=$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ')
    read -r w1 w2 w3 w4 h1 h2 h3 h4 <<<"$dims"
    w=$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))
    h=$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))
    [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "the ${size}x${size} icon is ${w}x${h}"
done

# --- systemd units: what they say, never enabled by the package ---
units=$root/usr/lib/systemd/system
service=$units/payroll-update.service
timer=$units/payroll-update.timer
grep -qx 'Type=oneshot' "$service" || fail "the service is not Type=oneshot"
grep -Eqx 'ExecStart=/usr/bin/payroll-update --json( --log /var/log/payroll-update.log)?' \
    "$service" || fail "the service does not run /usr/bin/payroll-update --json"
grep -qx 'NoNewPrivileges=yes' "$service" || fail "the service lacks NoNewPrivileges=yes"
grep -qx 'PrivateTmp=yes' "$service" || fail "the service lacks PrivateTmp=yes"
# The run must be able to replace copies anywhere as root.
if grep -Eq '^(ProtectSystem|ProtectHome|ReadOnlyPaths|User|DynamicUser|InaccessiblePaths)=' \
    "$service"; then
    fail "the service keeps the update from writing installed copies: $(grep -E \
        '^(ProtectSystem|ProtectHome|ReadOnlyPaths|User|DynamicUser|InaccessiblePaths)=' "$service")"
fi
grep -qx 'OnCalendar=daily' "$timer" || fail "the timer is not daily"
grep -Eqx 'RandomizedDelaySec=[0-9]+[a-z]*' "$timer" || fail "the timer has no RandomizedDelaySec="
grep -qx 'Persistent=true' "$timer" || fail "the timer is not Persistent=true"
grep -qx 'WantedBy=timers.target' "$timer" || fail "the timer cannot be enabled (no WantedBy=timers.target)"
# Enabled would mean a link in /etc or a maintainer script that enables or starts a unit.
if dpkg-deb -c "$deb" | grep -q '\./etc/systemd'; then
    fail "the package enables a unit (it ships /etc/systemd)"
fi
for script in preinst postinst prerm postrm; do
    f=$root/DEBIAN/$script
    [ -f "$f" ] || continue
    sh -n "$f" || fail "$script is no valid shell script"
    [ -x "$f" ] || fail "$script is not executable"
    if grep -Eq 'systemctl[^#]*(enable|start|unmask)|deb-systemd-helper' "$f"; then
        fail "$script enables or starts a unit: $(grep -E 'systemctl|deb-systemd' "$f")"
    fi
done
if command -v systemd-analyze >/dev/null 2>&1; then
    # A root of the package's files and the system's targets, so that only our units and
    # our binary are looked at; any word from systemd-analyze counts as a fault.
    mkdir -p "$root/etc/systemd/system"
    cp /usr/lib/systemd/system/*.target "$root/etc/systemd/system/" 2>/dev/null ||
        cp /lib/systemd/system/*.target "$root/etc/systemd/system/"
    if ! out=$(systemd-analyze verify --man=no --root="$root" \
        /usr/lib/systemd/system/payroll-update.service \
        /usr/lib/systemd/system/payroll-update.timer 2>&1) || [ -n "$out" ]; then
        fail "systemd-analyze verify: $out"
    fi
    rm -rf "$root/etc"
else
    echo "NOTE: systemd-analyze is not installed: the units were not verified by systemd"
fi

# --- install into a scratch dpkg root and remove again ---
if [ "$(id -u)" -eq 0 ]; then
    scratch=$work/dpkgroot
    mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
    touch "$scratch/var/lib/dpkg/status"
    # The maintainer scripts run inside the scratch root (never against this machine's
    # systemd): a shell and what it loads are put there first, and are all it holds.
    mkdir -p "$scratch/bin"
    cp "$(readlink -f /bin/sh)" "$scratch/bin/sh"
    for lib in $(ldd "$(readlink -f /bin/sh)" | grep -Eo '/[^ ]+'); do
        mkdir -p "$scratch$(dirname "$lib")"
        cp "$lib" "$scratch$lib"
    done
    (cd "$scratch" && find . -type f | LC_ALL=C sort) >"$work/before"
    # No libraries in the scratch root: dependencies are forced, nothing else is.
    dpkg --root="$scratch" --force-depends -i "$deb" >"$work/install.log" 2>&1 || {
        cat "$work/install.log"
        fail "dpkg -i into a scratch root failed"
    }
    status=$(dpkg-query --admindir="$scratch/var/lib/dpkg" -W -f='${db:Status-Status}' \
        payroll-updater 2>/dev/null || true)
    [ "$status" = installed ] || fail "after dpkg -i the package is '$status', not installed"
    for entry in "${expected[@]}"; do
        path=${entry#* }
        [ -f "$scratch/$path" ] || fail "dpkg -i did not install /$path"
        mode=$(stat -c %a "$scratch/$path")
        [ "0$mode" = "${entry%% *}" ] || fail "/$path is installed $mode, not ${entry%% *}"
    done
    dpkg --root="$scratch" -r payroll-updater >"$work/remove.log" 2>&1 || {
        cat "$work/remove.log"
        fail "dpkg -r from the scratch root failed"
    }
    (cd "$scratch" && find . -path ./var/lib/dpkg -prune -o -type f -print | LC_ALL=C sort) \
        >"$work/after"
    left=$(LC_ALL=C comm -13 "$work/before" "$work/after")
    [ -z "$left" ] || fail "dpkg -r left files behind: $left"
    for dir in usr/share/applications usr/share/icons usr/share/man usr/share/doc \
        usr/lib/systemd usr/bin; do
        [ ! -e "$scratch/$dir" ] || fail "dpkg -r left /$dir behind"
    done
else
    echo "NOTE: not root: the install into a scratch dpkg root is left out"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
