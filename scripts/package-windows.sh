#!/usr/bin/env bash
# Packs the Windows build for the operators' workstations, VERSION being the project's:
#   dist/payroll-updater-VERSION-win64.zip
# One folder, payroll-updater/, that runs where it is unpacked: payroll-updater.exe (the
# window), payroll-update.exe and ftpget.exe, the Qt and MinGW runtime DLLs they load, Qt's
# plugins for the Windows platform, its native style and TLS, a qt.conf that points Qt
# at them, the manual as text (docs/) and the daily task's XML (payroll-update-task.xml). TLS is Qt's OpenSSL backend (OpenSSL is linked into the plugin), the one the
# programs select; no other TLS plugin is packed, so nothing can fall back to one that
# resumes no TLS session. Builds first (scripts/windows.sh --build-only); then checks under
# Wine that the packed programs start with nothing but what the folder holds, that ftpget
# downloads over TLS from a vsftpd that demands session reuse on data connections, and
# that without the OpenSSL plugin TLS fails with one line.
#   dist/payroll-updater-VERSION-win64.msi
# The same folder as a Windows installer (scripts/lib/msi.sh), for administrators.
#   dist/PolicyDefinitions/payroll-updater.admx, dist/PolicyDefinitions/en-US/payroll-updater.adml
# The Group Policy templates of the machine settings, laid out as a central store takes them.
# The DLLs and plugins are stripped of their symbols. Every program, DLL and plugin, and the
# MSI, carry an Authenticode signature (scripts/lib/authenticode.sh: the publisher's
# certificate named in the environment, else a test certificate of the build tree's own in
# build/windows/signing), checked after signing against the certificate used.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

scripts/windows.sh --build-only
. /opt/payroll-win/env.sh

build=build/windows
qt=$PAYROLL_WIN/qt6-mingw
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# Where the DLLs come from: Qt's, the compiler's runtime, MinGW's (winpthread, zlib).
dll_dirs=("$qt/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
programs=(payroll-updater.exe payroll-update.exe ftpget.exe)
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qopensslbackend.dll)

# Everything of the run is in $work (the stage, the checks and their servers), gone at exit.
work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-package.XXXXXX")
chmod 755 "$work"
server_pids=()
. scripts/lib/private-ftp.sh
clean_up_at_exit
stage=$work/stage
folder=$stage/payroll-updater
mkdir -p "$folder"

# The DLLs a Windows binary imports by name.
imports() {
    x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'
}

# Copies the DLL `name` from the first directory that has it, and what it imports in turn;
# a DLL found nowhere is the system's own (kernel32.dll, ws2_32.dll, ...).
declare -A packed=()
add_dll() {
    local name=$1 key dir
    key=${name,,}
    [ -n "${packed[$key]:-}" ] && return 0
    for dir in "${dll_dirs[@]}"; do
        if [ -f "$dir/$name" ]; then
            packed[$key]=1
            cp "$dir/$name" "$folder/"
            local dep
            while read -r dep; do add_dll "$dep"; done < <(imports "$dir/$name")
            return 0
        fi
    done
}

for program in "${programs[@]}"; do
    cp "$build/$program" "$folder/"
    x86_64-w64-mingw32-strip "$folder/$program"
    while read -r dep; do add_dll "$dep"; done < <(imports "$folder/$program")
done
for plugin in "${plugins[@]}"; do
    mkdir -p "$folder/plugins/$(dirname "$plugin")"
    cp "$qt/plugins/$plugin" "$folder/plugins/$plugin"
    while read -r dep; do add_dll "$dep"; done < <(imports "$qt/plugins/$plugin")
done
printf '[Paths]\r\nPrefix = .\r\nPlugins = plugins\r\n' >"$folder/qt.conf"
# Debug information is no use on the workstations (libstdc++-6.dll alone carries 21 MB).
while IFS= read -r -d '' dll; do
    x86_64-w64-mingw32-strip --strip-unneeded "$dll"
done < <(find "$folder" -name '*.dll' -print0)
# The administrators' manual, as text that Notepad opens (the MSI's help link points here).
mkdir -p "$folder/docs"
for doc in windows administration; do
    sed 's/$/\r/' "docs/$doc.md" >"$folder/docs/$doc.txt"
done
# The daily check's task for the Task Scheduler (the MSI registers it with SCHEDULE=daily),
# in the UTF-16 that schtasks /create /xml reads.
{ printf '\xff\xfe'; sed 's/$/\r/' packaging/windows/payroll-update-task.xml |
    sed '1s/encoding="UTF-8"/encoding="UTF-16"/' | iconv -f UTF-8 -t UTF-16LE; } \
    >"$folder/payroll-update-task.xml"

# Every program and DLL signed, before the checks below run them.
. scripts/lib/authenticode.sh
signing_identity "$build/signing"
echo "package: signing with $signing_what"
while IFS= read -r -d '' binary; do
    sign_file "$binary"
done < <(find "$folder" \( -name '*.exe' -o -name '*.dll' \) -print0 | sort -z)

# The packed programs start from the folder alone: no WINEPATH, a working directory
# elsewhere.
check_dir=$work/cwd
mkdir -p "$check_dir"
# Runs a packed program with ARGS from elsewhere, without WINEPATH, and checks that its
# output holds TEXT (it loaded its DLLs and ran).
check_runs() {
    local program=$1 text=$2
    shift 2
    (cd "$check_dir" && env -u WINEPATH wine "Z:$folder/$program" "$@" >out.txt 2>&1) || true
    grep -qF -- "$text" "$check_dir/out.txt" || {
        cat "$check_dir/out.txt" >&2
        echo "package: $program does not run from the folder alone" >&2
        exit 1
    }
}
check_runs ftpget.exe "expected HOST DIR FILE LOCALPATH"
check_runs payroll-update.exe "cannot be searched" --host 127.0.0.1:9 \
    --drive "Z:$check_dir/no-such-drive"
# The window's program finds the Windows platform plugin through qt.conf and keeps running
# (a plugin that cannot be loaded ends it at once). Wine names every DLL it loads.
status=0
(cd "$check_dir" && env -u WINEPATH WINEDEBUG=+loaddll timeout -k 5 15 \
    wine "Z:$folder/payroll-updater.exe" >window.txt 2>&1) || status=$?
if [ "$status" -ne 124 ] ||
    ! grep -qE 'payroll-updater.{1,4}plugins.{1,4}platforms.{1,4}qwindows\.dll' "$check_dir/window.txt"; then
    grep -v 'trace:loaddll' "$check_dir/window.txt" >&2 || true
    echo "package: payroll-updater.exe does not start with its platform plugin" >&2
    exit 1
fi

# A protected download from a server that demands that the data connection resume the
# control connection's TLS session (as vsftpd does by default), with the CA file given.
mkdir -p "$work/root/pub"
head -c 3000000 /dev/urandom >"$work/root/pub/package.bin"
chmod -R a+rX "$work/root"
tests/support/make-test-certificates.sh "$work/certs"
start_test_vsftpd "$work/tls" "$work/root" "$work/certs/vsftpd-server.conf" || {
    echo "package: no TLS vsftpd for the check" >&2
    exit 1
}
check_runs ftpget.exe "FTP ! Data connection protected: TLSv1." --tls --cacert \
    "Z:$work/certs/ca.pem" "127.0.0.1:$vsftpd_port" /pub package.bin "Z:$check_dir/package.bin"
cmp -s "$work/root/pub/package.bin" "$check_dir/package.bin" || {
    echo "package: the protected download differs from the server's file" >&2
    exit 1
}
# Without the OpenSSL plugin TLS fails with one line, and nothing else stands in for it.
cp -r "$folder" "$work/no-tls"
rm -rf "$work/no-tls/plugins/tls"
(cd "$check_dir" && env -u WINEPATH wine "Z:$work/no-tls/ftpget.exe" --tls --cacert \
    "Z:$work/certs/ca.pem" "127.0.0.1:$vsftpd_port" /pub package.bin "Z:$check_dir/none.bin" \
    >out.txt 2>&1) || true
grep -q "TLS needs Qt's OpenSSL backend" "$check_dir/out.txt" || {
    cat "$check_dir/out.txt" >&2
    echo "package: without its OpenSSL plugin, ftpget does not say that TLS needs it" >&2
    exit 1
}
stop_server

mkdir -p dist
zipped=dist/payroll-updater-$version-win64.zip
rm -f "$zipped"
(cd "$stage" && zip -qr -9 "$repo/$zipped" payroll-updater)
echo "package: $zipped ($(du -h "$zipped" | cut -f1)):"
(cd "$stage" && find payroll-updater -type f | sort | sed 's/^/  /')

# The installer, from the same folder.
. scripts/lib/msi.sh
msi=dist/payroll-updater-$version-win64.msi
rm -f "$msi"
make_msi "$folder" "$version" "$msi"
sign_file "$msi"
echo "package: $msi ($(du -h "$msi" | cut -f1))"

# Each signature checked against the certificate used.
unsigned=0
while IFS= read -r -d '' file; do
    verify_signature "$file" "$signing_ca" "$signing_cert" || {
        echo "package: the signature of $file does not verify" >&2
        unsigned=$((unsigned + 1))
    }
done < <(find "$folder" \( -name '*.exe' -o -name '*.dll' \) -print0 | sort -z; printf '%s\0' "$msi")
[ "$unsigned" -eq 0 ] || exit 1
echo "package: every program, DLL and the MSI verify against $signing_cert"

# The Group Policy templates beside the installer.
rm -rf dist/PolicyDefinitions
mkdir -p dist/PolicyDefinitions/en-US
cp packaging/windows/policies/payroll-updater.admx dist/PolicyDefinitions/
cp packaging/windows/policies/en-US/payroll-updater.adml dist/PolicyDefinitions/en-US/
echo "package: dist/PolicyDefinitions (payroll-updater.admx, en-US/payroll-updater.adml)"
