#!/usr/bin/env bash
# The Windows installer under Wine, as an administrator deploys it, in a Wine prefix of its
# own and against a vsftpd on 127.0.0.1:
#   0. what was packed: every program, DLL and the MSI signed by the certificate the
#      package was signed with (osslsigncode verify; another certificate's check fails),
#      each program's manifest, icon and version read back from the file, the DLLs without
#      debug information, the File table's versions; on Windows 8.1 (Wine's version set
#      so) the MSI refuses to install;
#   1. msiexec /i payroll-updater-V-win64.msi /qn UPDATEHOST=127.0.0.1:P UPDATEKEY=K
#      UPDATECA=... UPDATERATELIMIT=... SCHEDULE=daily: the programs in Program
#      Files\Payroll Updater, the Start-menu shortcut, the machine settings in
#      HKLM\SOFTWARE\payroll-updater\settings, Add/Remove Programs' icon, location and
#      links, the event source of payroll-update, and the daily task;
#   2. the installed payroll-update.exe, with no PAYROLL_UPDATE_* variable set, updates two
#      copies from the server the machine settings name, the package checked against the
#      machine's publisher key;
#   3. an MSI of a higher version (the same programs and a file of its own) upgrades in
#      place: one installed product, the new version, its files, the machine settings
#      and the daily task kept; a value given again replaces its setting (SCHEDULE=off
#      takes the task away), and a later version's upgrade takes away the file only the
#      earlier one had;
#   4. the older MSI refuses to downgrade and changes nothing;
#   5. msiexec /x removes every file, registry key and task of ours;
#   6. INSTALLDIR elsewhere is remembered by the next upgrade, as are the proxy setting and
#      a schedule the Group Policy asked for; msiexec /x again leaves nothing.
# Wine's Task Scheduler registers the task's XML as a file but keeps neither its trigger
# (and so its random delay) nor its account nor its program: that the task runs daily as
# SYSTEM only a real Windows host shows.
# Needs scripts/package-windows.sh to have run (dist/ and build/windows/), and a Linux
# build's payroll-sign (scripts/test.sh builds it).
# Usage: tests/windows/msi_install.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

. /opt/payroll-win/env.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
msi=$repo/dist/payroll-updater-$version-win64.msi
zipped=$repo/dist/payroll-updater-$version-win64.zip
for file in "$msi" "$zipped"; do
    [ -f "$file" ] || { echo "msi: $file is missing (run scripts/package-windows.sh)" >&2; exit 1; }
done
. scripts/lib/msi.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/msi-check.XXXXXX")
chmod 755 "$work"
server_pid=
. scripts/lib/private-ftp.sh
clean_up_at_exit
# At the end the programs of this prefix go first (its own Wine server only), then the
# server and the work directory.
finish() {
    local status=$?
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    stop_server
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT

# A prefix of its own, its Unix home inside the work directory, no desktop menu entries.
export WINEPREFIX=$work/prefix HOME=$work/home
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINEPATH PAYROLL_UPDATE_HOST PAYROLL_UPDATE_CA PAYROLL_UPDATE_KEY PAYROLL_UPDATE_STATE
mkdir -p "$HOME"

. scripts/lib/checks.sh
# timed NAME COMMAND...: runs COMMAND, sets $status and records its seconds as NAME.
declare -A took=()
timed() {
    local name=$1 start=$SECONDS
    shift
    status=0
    "$@" || status=$?
    took[$name]=$((SECONDS - start))
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

program_files="$WINEPREFIX/drive_c/Program Files/Payroll Updater"
settings_key='HKLM\SOFTWARE\payroll-updater\settings'
event_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\payroll-update'
task_file="$WINEPREFIX/drive_c/windows/system32/tasks/Payroll Updater/Daily update"

# reg_value KEY NAME: the value NAME of the registry key KEY, empty when there is none.
reg_value() {
    { wine reg query "$1" /v "$2" 2>/dev/null || true; } |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | tr -d '\r'
}
# The value NAME of the machine settings, empty when there is none.
setting() { reg_value "$settings_key" "$1"; }
# The Add/Remove Programs key of the installed product, for reg query.
product_key() {
    local code
    code=$(installed_products | awk "NR == 1 { print \$1 }")
    printf 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s' "$code"
}
# "CODE VERSION" of each installed product named Payroll Updater, one a line.
installed_products() {
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | awk '
            /^HKEY_/ { if (name == "Payroll Updater") print code, version
                       n = split($0, part, "\\"); code = part[n]; name = ""; version = "" }
            $1 == "DisplayName" { sub(/^ *DisplayName *REG_SZ */, ""); name = $0 }
            $1 == "DisplayVersion" { version = $3 }
            END { if (name == "Payroll Updater") print code, version }'
}
# Files of the prefix's drive C, without the temporary directories and Wine's own churn.
drive_files() {
    (cd "$WINEPREFIX/drive_c" && find . -path ./windows/temp -prune -o \
        -path './users/*/Temp' -prune -o -path './users/*/AppData/Local/Temp' -prune -o \
        -print | LC_ALL=C sort)
}

# A server that stays while the script runs spares each Wine start its own.
mkdir -p "$WINEPREFIX"
wineserver -p 60
timed prefix wineboot -i >/dev/null 2>&1
# A Windows 10 machine, as the MSI requires (a new prefix states Windows 7). Wine's services
# (RPC, the Task Scheduler the MSI's task action asks) get a minute to start instead of a few
# seconds, which a busy machine exceeds; services.exe reads that when the server starts anew.
wine winecfg -v win10 >/dev/null 2>&1
wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD \
    /d 60000 /f >/dev/null 2>&1
wineserver -k
wineserver -w
wineserver -p 60

# --- The server: the package (PayrollSys.zip in a ZIP behind a stub) and its signature. ---
release=$work/ftp/Pub/windows/Release/autoupdate
mkdir -p "$release" "$work/pkg"
printf 'Payroll system from the update server, %s\n' "$RANDOM" >"$work/pkg/VERSION.txt"
(cd "$work/pkg" && zip -q PayrollSys.zip VERSION.txt && zip -q inner.zip PayrollSys.zip)
{ printf 'MZ stub\n'; cat "$work/pkg/inner.zip"; } >"$release/zpayroll.exe"
zip -q -A "$release/zpayroll.exe"
# The publisher's key pair and signature come from a Linux build's payroll-sign, as a
# publisher makes them on the build machine.
signer=
for preset in ci default asan; do
    if [ -x "build/$preset/tools/payroll-sign/payroll-sign" ]; then
        signer=build/$preset/tools/payroll-sign/payroll-sign
        break
    fi
done
[ -n "$signer" ] || { echo "msi: no Linux payroll-sign is built (scripts/test.sh ci builds one)" >&2; exit 1; }
"$signer" keygen "$work/release" >/dev/null
"$signer" sign "$work/release.key" "$release/zpayroll.exe" >/dev/null
key=$(tr -d '\n' <"$work/release.pub")
chmod -R a+rX "$work/ftp"
start_private_vsftpd "$work/ftp" || { echo "msi: cannot start vsftpd" >&2; exit 1; }
echo "msi: vsftpd on 127.0.0.1:$port"

# --- Two installed copies on one drive. ---
drive=$work/drive
mkdir -p "$drive/office a" "$drive/b/deep"
printf 'old payroll system a\n' >"$drive/office a/PayrollSys.zip"
printf 'old payroll system b\n' >"$drive/b/deep/PayrollSys.zip"


# --- 0. What was packed: signatures, resources, stripped DLLs, file versions. ---
. scripts/lib/authenticode.sh
signing=build/windows/signing
for file in "$signing/verify-ca.pem" "$signing/signer.pem"; do
    [ -s "$file" ] || fail "signatures: $file is missing (scripts/package-windows.sh writes it)"
done
packed=$work/packed
mkdir -p "$packed"
(cd "$packed" && unzip -q "$zipped")
mapfile -d '' binaries < <(find "$packed" \( -name '*.exe' -o -name '*.dll' \) -print0 | sort -z)
[ "${#binaries[@]}" -ge 10 ] || fail "signatures: only ${#binaries[@]} programs and DLLs packed"
for file in "${binaries[@]}" "$msi"; do
    verify_signature "$file" "$signing/verify-ca.pem" "$signing/signer.pem" ||
        fail "signatures: ${file#"$packed"/} does not verify against the certificate used"
done
# Another certificate's check fails: the check tells signers apart.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Someone else" \
    -keyout "$work/other.key" -out "$work/other.pem" >/dev/null 2>&1
if osslsigncode verify -in "$msi" -CAfile "$work/other.pem" >/dev/null 2>&1; then
    fail "signatures: the MSI verifies against a certificate that did not sign it"
fi
pass "every program, DLL (${#binaries[@]} files) and the MSI verify against $(openssl x509 -in "$signing/signer.pem" -noout -subject)"

# manifest_has PROGRAM TEXT...: the manifest embedded in PROGRAM holds each TEXT.
manifest_has() {
    local program=$1 manifest text
    shift
    manifest=$(scripts/lib/pe_resources.py manifest "$program") ||
        { fail "manifest: $(basename "$program") has none"; return; }
    printf '%s' "$manifest" | xmllint --noout - 2>/dev/null ||
        fail "manifest: that of $(basename "$program") is no well-formed XML"
    for text in "$@"; do
        printf '%s' "$manifest" | tr -s ' \n' ' ' | grep -qF -- "$text" ||
            fail "manifest: that of $(basename "$program") lacks $text"
    done
}
everywhere=('level="asInvoker"' '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'
    '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>')
window_only=('<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>'
    'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"')
manifest_has "$packed/payroll-updater/payroll-updater.exe" "${everywhere[@]}" "${window_only[@]}"
for program in "$packed/payroll-updater/payroll-update.exe" "$packed/payroll-updater/ftpget.exe" \
    build/windows/payroll-sign.exe; do
    manifest_has "$program" "${everywhere[@]}"
    [[ $(scripts/lib/pe_resources.py manifest "$program") == *dpiAware* ||
        $(scripts/lib/pe_resources.py manifest "$program") == *Common-Controls* ]] &&
        fail "manifest: the console program $(basename "$program") declares what only the window needs"
done
for program in "$packed"/payroll-updater/*.exe build/windows/payroll-sign.exe; do
    [ "$(scripts/lib/pe_resources.py version "$program")" = "$version.0" ] ||
        fail "resources: $(basename "$program") has no version resource of $version.0"
    [[ $'\n'$(scripts/lib/pe_resources.py list "$program") == *$'\n14/'* ]] ||
        fail "resources: $(basename "$program") has no icon"
done
pass "each program's manifest, icon and version, read back from the file"

for dll in "$packed"/payroll-updater/*.dll "$packed"/payroll-updater/plugins/*/*.dll; do
    [[ $(x86_64-w64-mingw32-objdump -h "$dll") == *.debug_* ]] &&
        fail "stripped: $(basename "$dll") still carries debug information"
done
stdcxx=$(stat -c %s "$packed/payroll-updater/libstdc++-6.dll")
[ "$stdcxx" -lt 4000000 ] || fail "stripped: libstdc++-6.dll is $stdcxx bytes"
file_versions=$(msiinfo export "$msi" File | tr -d '\r')
for program in payroll-updater.exe payroll-update.exe ftpget.exe; do
    printf '%s\n' "$file_versions" | awk -F'\t' -v f="$program" -v v="$version.0" '$3 == f && $5 == v' |
        grep -q . || fail "file versions: $program has no version $version.0 in the File table"
done
printf '%s\n' "$file_versions" | awk -F'\t' '$3 == "Qt6Core.dll" && $5 ~ /^6\./' | grep -q . ||
    fail "file versions: Qt6Core.dll has no version in the File table"
pass "DLLs stripped (libstdc++-6.dll $((stdcxx / 1024)) KiB), versions in the File table"

# Windows 8.1 (build 9600): refused.
wine winecfg -v win81 >/dev/null 2>&1
timed refused wine msiexec /i "$(winpath "$msi")" /qn
wine winecfg -v win10 >/dev/null 2>&1
[ "$status" -ne 0 ] || fail "Windows 8.1: msiexec installed (exit status 0)"
[ -z "$(installed_products)" ] && [ ! -e "$program_files" ] || fail "Windows 8.1: something was installed"
pass "on Windows 8.1 the MSI refuses to install (exit status $status)"

# Wine starts its RPC and Task Scheduler services when first asked, and the first schtasks
# of a new prefix may give up before they are up (the MSI's task action would then fail):
# they are started here, by a task made and taken away, before anything is measured.
task_xml=$(winpath "$packed/payroll-updater/payroll-update-task.xml")
for _ in 1 2 3 4 5; do
    wine schtasks /Create /F /TN warm-up /XML "$task_xml" >/dev/null 2>&1 && break
    sleep 1
done
wine schtasks /Delete /F /TN warm-up >/dev/null 2>&1 || true

# An administrator's folder for programs, which the MSI's INSTALLDIR below points into.
mkdir -p "$WINEPREFIX/drive_c/Apps"
before=$(drive_files)

# --- 1. Install with the machine settings. ---
ca='C:\ProgramData\Payroll CA\ca.pem'
timed install wine msiexec /i "$(winpath "$msi")" /qn "UPDATEHOST=127.0.0.1:$port" \
    "UPDATEKEY=$key" "UPDATECA=$ca" UPDATERATELIMIT=50M SCHEDULE=daily
[ "$status" -eq 0 ] || fail "install: msiexec exited with $status"
for file in payroll-updater.exe payroll-update.exe ftpget.exe qt.conf Qt6Core.dll \
    plugins/platforms/qwindows.dll; do
    [ -f "$program_files/$file" ] || fail "install: Program Files\\Payroll Updater\\$file is missing"
done
cmp -s "$program_files/payroll-update.exe" <(unzip -p "$zipped" payroll-updater/payroll-update.exe) ||
    fail "install: the installed payroll-update.exe is not the packed one"
mapfile -t shortcuts < <(find "$WINEPREFIX/drive_c" -name 'Payroll Updater.lnk' -path '*Start Menu*')
[ "${#shortcuts[@]}" -eq 1 ] || fail "install: expected one Start-menu shortcut, found ${#shortcuts[@]}"
[ "$(setting UpdateHost)" = "127.0.0.1:$port" ] || fail "install: UpdateHost is \"$(setting UpdateHost)\""
[ "$(setting UpdateKey)" = "$key" ] || fail "install: UpdateKey is \"$(setting UpdateKey)\""
[ "$(setting UpdateCa)" = "$ca" ] || fail "install: UpdateCa is \"$(setting UpdateCa)\""
[ "$(setting UpdateRateLimit)" = 50M ] || fail "install: UpdateRateLimit is \"$(setting UpdateRateLimit)\""
[ -z "$(setting UpdateProxy)" ] || fail "install: UpdateProxy is \"$(setting UpdateProxy)\" without UPDATEPROXY"
mapfile -t products < <(installed_products)
[ "${#products[@]}" -eq 1 ] && [ "${products[0]#* }" = "$version" ] ||
    fail "install: installed products: ${products[*]:-none}"
pass "install put the programs, the shortcut and the machine settings in place (${took[install]} s)"

# Add/Remove Programs, the event source and the task.
arp=$(product_key)
installed_at='C:\Program Files\Payroll Updater\'
[ "$(reg_value "$arp" InstallLocation)" = "$installed_at" ] ||
    fail "install: InstallLocation is \"$(reg_value "$arp" InstallLocation)\""
[ "$(reg_value "$arp" HelpLink)" = "${installed_at}docs\\windows.txt" ] ||
    fail "install: HelpLink is \"$(reg_value "$arp" HelpLink)\""
[ "$(reg_value "$arp" URLInfoAbout)" = "${installed_at}docs\\administration.txt" ] ||
    fail "install: URLInfoAbout is \"$(reg_value "$arp" URLInfoAbout)\""
# The product's icon, which Add/Remove Programs shows: Windows names it as DisplayIcon, Wine
# only puts the file in its place.
code=$(installed_products | awk 'NR == 1 { print $1 }')
cmp -s "$WINEPREFIX/drive_c/windows/Installer/$code/PayrollUpdater.ico" src/app/resources/icon.ico &&
    msiinfo export "$msi" Property | tr -d '\r' | grep -qx $'ARPPRODUCTICON\tPayrollUpdater.ico' ||
    fail "install: Add/Remove Programs has no icon of ours"
msiinfo export "$msi" Shortcut | tr -d '\r' | awk -F'\t' '$1 == "WindowShortcut" && $9 == "PayrollUpdater.ico"' |
    grep -q . || fail "install: the shortcut has no icon"
[ -f "$program_files/docs/windows.txt" ] || fail "install: the manual (docs\\windows.txt) is missing"
[ "$(reg_value "$event_key" EventMessageFile)" = "${installed_at}payroll-update.exe" ] ||
    fail "install: the event source's EventMessageFile is \"$(reg_value "$event_key" EventMessageFile)\""
[ "$(reg_value "$event_key" TypesSupported)" = 0x7 ] ||
    fail "install: the event source's TypesSupported is \"$(reg_value "$event_key" TypesSupported)\""
[ -f "$task_file" ] || fail "install: SCHEDULE=daily registered no task \\Payroll Updater\\Daily update"
grep -qa 'Updates the installed copies' "$task_file" 2>/dev/null ||
    fail "install: the registered task is not the one of payroll-update-task.xml"
pass "Add/Remove Programs' icon, location and links, the event source and the daily task"

# --- 2. The installed tool updates from the machine settings alone. ---
timed run bash -c 'cd "$1" && wine "C:\\Program Files\\Payroll Updater\\payroll-update.exe" \
    --drive "$2" --json >run.json 2>run.log' _ "$work" "$(winpath "$drive")"
[ "$status" -eq 0 ] || fail "run: payroll-update.exe exited with $status: $(tail -n 5 "$work/run.log")"
grep -qF "Update server 127.0.0.1:$port (from the machine settings, " "$work/run.log" ||
    fail "run: the log does not say that the server came from the machine settings"
grep -F "Update server " "$work/run.log" | tr -d '\r' | sed 's/^/msi: payroll-update.exe: /'
grep -qF "Package signature verified" "$work/run.log" ||
    fail "run: the package was not checked against the machine's publisher key"
/usr/bin/python3 - "$work/run.json" <<'PY' || fail "run: the report does not list two replaced copies"
import json, sys
copies = json.load(open(sys.argv[1]))["copies"]
sys.exit(0 if len(copies) == 2 and all(c["outcome"] == "replaced" for c in copies) else 1)
PY
for copy in "$drive/office a/PayrollSys.zip" "$drive/b/deep/PayrollSys.zip"; do
    cmp -s "$copy" "$work/pkg/PayrollSys.zip" || fail "run: $copy is not the new PayrollSys.zip"
done
pass "the installed payroll-update.exe updated two copies from the machine settings (${took[run]} s)"

# --- 3. A higher version upgrades in place. ---
# newer_msi VERSION FILE: an MSI of VERSION holding the packed programs and FILE of its own.
IFS=. read -r major minor patch <<<"$version"
newer_msi() {
    local folder=$work/v$1
    mkdir -p "$folder"
    (cd "$folder" && unzip -q "$zipped")
    printf 'Payroll Updater %s\r\n' "$1" >"$folder/payroll-updater/$2"
    make_msi "$folder/payroll-updater" "$1" "$work/payroll-updater-$1-win64.msi"
    echo "$work/payroll-updater-$1-win64.msi"
}
# upgraded_to NAME VERSION: one product installed, of VERSION, the product of its MSI.
upgraded_to() {
    mapfile -t products < <(installed_products)
    [ "${#products[@]}" -eq 1 ] && [ "${products[0]}" = "{$(msi_product_code "$2")} $2" ] ||
        fail "$1: expected one product of version $2, found: ${products[*]:-none}"
    [ -f "$program_files/payroll-update.exe" ] || fail "$1: payroll-update.exe is gone"
}
newer=$major.$minor.$((patch + 1))
newest=$major.$minor.$((patch + 2))
newer_file=$(newer_msi "$newer" RELEASE.txt)
newest_file=$(newer_msi "$newest" NOTES.txt)

timed upgrade wine msiexec /i "$(winpath "$newer_file")" /qn
[ "$status" -eq 0 ] || fail "upgrade: msiexec exited with $status"
upgraded_to upgrade "$newer"
[ -f "$program_files/RELEASE.txt" ] || fail "upgrade: the newer version's own file is missing"
[ "$(setting UpdateHost)" = "127.0.0.1:$port" ] && [ "$(setting UpdateKey)" = "$key" ] &&
    [ "$(setting UpdateCa)" = "$ca" ] && [ "$(setting UpdateRateLimit)" = 50M ] ||
    fail "upgrade: the machine settings were not kept"
[ -f "$task_file" ] || fail "upgrade: the daily task is gone"
pass "a higher version replaced the installed one in place, settings and task kept (${took[upgrade]} s)"

# A value given on the command line replaces the one kept; the others stay.
timed upgrade2 wine msiexec /i "$(winpath "$newest_file")" /qn UPDATEHOST=updates.example.com \
    UPDATERATELIMIT=0 SCHEDULE=off
[ "$status" -eq 0 ] || fail "second upgrade: msiexec exited with $status"
upgraded_to "second upgrade" "$newest"
[ -f "$program_files/NOTES.txt" ] && [ ! -e "$program_files/RELEASE.txt" ] ||
    fail "second upgrade: the files are not those of version $newest alone"
[ "$(setting UpdateHost)" = updates.example.com ] ||
    fail "second upgrade: UpdateHost is \"$(setting UpdateHost)\""
[ "$(setting UpdateRateLimit)" = 0 ] || fail "second upgrade: UpdateRateLimit is \"$(setting UpdateRateLimit)\""
[ "$(setting UpdateKey)" = "$key" ] && [ "$(setting UpdateCa)" = "$ca" ] ||
    fail "second upgrade: the settings not given were not kept"
[ ! -e "$task_file" ] || fail "second upgrade: SCHEDULE=off left the daily task"
pass "a setting given again replaces its value, the others stay; SCHEDULE=off takes the task away (${took[upgrade2]} s)"

# --- 4. The older MSI refuses to downgrade. ---
timed downgrade wine msiexec /i "$(winpath "$msi")" /qn
[ "$status" -ne 0 ] || fail "downgrade: msiexec installed the older version"
upgraded_to downgrade "$newest"
[ -f "$program_files/NOTES.txt" ] || fail "downgrade: the installed version's files changed"
pass "the older MSI refused to downgrade (exit status $status, ${took[downgrade]} s)"

# nothing_left NAME: no file of ours on drive C, no product, no registry key, no task.
nothing_left() {
    # What the runs made is not what the MSI installed: the tool's working directory (what
    # it downloaded) and the machine's update lock, which stays for the next install's runs.
    rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/payroll-update
    rm -f "$WINEPREFIX/drive_c/ProgramData/payroll-update/update.lock"
    rmdir "$WINEPREFIX/drive_c/ProgramData/payroll-update" 2>/dev/null || true
    # Wine keeps the task folder it made.
    rmdir "$WINEPREFIX/drive_c/windows/system32/tasks/Payroll Updater" 2>/dev/null || true
    local after left keys squished
    after=$(drive_files)
    left=$(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p' | grep -v '^\./windows/Installer$' || true)
    [ -z "$left" ] || fail "$1: left on drive C: $left"
    [ -z "$(installed_products)" ] || fail "$1: still installed: $(installed_products)"
    wineserver -k
    wineserver -w
    squished=$(/usr/bin/python3 -c 'import sys, uuid
g = uuid.UUID(sys.argv[1]).hex.upper()
print(g[7::-1] + g[11:7:-1] + g[15:11:-1] + "".join(g[i + 1] + g[i] for i in range(16, 32, 2)))' \
        3CB5DB75-0932-4C0B-9573-F697C1C48446)
    keys=$(grep -i -n -e 'payroll' -e "$squished" "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" || true)
    [ -z "$keys" ] || fail "$1: left in the registry: $keys"
}

# --- 5. Uninstall leaves nothing of ours. ---
timed uninstall wine msiexec /x "$(winpath "$newest_file")" /qn
[ "$status" -eq 0 ] || fail "uninstall: msiexec exited with $status"
nothing_left uninstall
pass "uninstall removed every file and registry key of ours (${took[uninstall]} s)"

# --- 6. Another INSTALLDIR, remembered; the proxy kept; the schedule a policy asks for. ---
elsewhere="$WINEPREFIX/drive_c/Apps/Payroll Updater"
timed elsewhere wine msiexec /i "$(winpath "$newer_file")" /qn 'INSTALLDIR=C:\Apps\Payroll Updater' \
    UPDATEPROXY=socks5h://proxy.example.com:1080
[ "$status" -eq 0 ] || fail "INSTALLDIR: msiexec exited with $status"
[ -f "$elsewhere/payroll-update.exe" ] && [ ! -e "$program_files" ] ||
    fail "INSTALLDIR: the programs are not in C:\\Apps\\Payroll Updater alone"
[ "$(reg_value "$event_key" EventMessageFile)" = 'C:\Apps\Payroll Updater\payroll-update.exe' ] ||
    fail "INSTALLDIR: the event source names \"$(reg_value "$event_key" EventMessageFile)\""
[ ! -e "$task_file" ] || fail "INSTALLDIR: a task without SCHEDULE"
wine reg add 'HKLM\SOFTWARE\Policies\payroll-updater' /v Schedule /t REG_SZ /d daily /f >/dev/null 2>&1
timed remembered wine msiexec /i "$(winpath "$newest_file")" /qn
[ "$status" -eq 0 ] || fail "INSTALLDIR upgrade: msiexec exited with $status"
[ "$(installed_products)" = "{$(msi_product_code "$newest")} $newest" ] ||
    fail "INSTALLDIR upgrade: installed: $(installed_products)"
[ -f "$elsewhere/NOTES.txt" ] && [ ! -e "$program_files" ] ||
    fail "INSTALLDIR upgrade: the upgrade did not stay in C:\\Apps\\Payroll Updater"
[ "$(reg_value "$(product_key)" InstallLocation)" = 'C:\Apps\Payroll Updater\' ] ||
    fail "INSTALLDIR upgrade: InstallLocation is \"$(reg_value "$(product_key)" InstallLocation)\""
[ "$(setting UpdateProxy)" = socks5h://proxy.example.com:1080 ] ||
    fail "INSTALLDIR upgrade: UpdateProxy is \"$(setting UpdateProxy)\""
[ -f "$task_file" ] || fail "INSTALLDIR upgrade: the policy's Schedule=daily registered no task"
pass "INSTALLDIR and UpdateProxy remembered by the upgrade, the policy's schedule applied (${took[elsewhere]} and ${took[remembered]} s)"
wine reg delete 'HKLM\SOFTWARE\Policies\payroll-updater' /f >/dev/null 2>&1
timed uninstall2 wine msiexec /x "$(winpath "$newest_file")" /qn
[ "$status" -eq 0 ] || fail "second uninstall: msiexec exited with $status"
[ ! -e "$task_file" ] || fail "second uninstall: the daily task stayed"
nothing_left "second uninstall"
pass "the second uninstall left nothing either (${took[uninstall2]} s)"

echo "msi: $(du -h "$msi" | cut -f1) $(basename "$msi"); seconds: prefix ${took[prefix]}," \
    "install ${took[install]}, run ${took[run]}, upgrade ${took[upgrade]} and ${took[upgrade2]}," \
    "refused downgrade ${took[downgrade]}, uninstall ${took[uninstall]}, refused on 8.1 ${took[refused]}," \
    "INSTALLDIR ${took[elsewhere]}, ${took[remembered]} and ${took[uninstall2]}"
if [ "$failures" -ne 0 ]; then
    echo "msi: $failures check(s) failed" >&2
    exit 1
fi
echo "msi: all checks passed"
