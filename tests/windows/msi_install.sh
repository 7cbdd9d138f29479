#!/usr/bin/env bash
# The Windows installer under Wine, as an administrator deploys it, in a Wine prefix of its
# own and against a vsftpd on 127.0.0.1:
#   1. msiexec /i payroll-updater-V-win64.msi /qn UPDATEHOST=127.0.0.1:P UPDATEKEY=K
#      UPDATECA=...: the programs in Program Files\Payroll Updater, the Start-menu
#      shortcut, and the three machine settings in HKLM\SOFTWARE\payroll-updater\settings;
#   2. the installed payroll-update.exe, with no PAYROLL_UPDATE_* variable set, updates two
#      copies from the server the machine settings name, the package checked against the
#      machine's publisher key;
#   3. an MSI of a higher version (the same programs and a file of its own) upgrades in
#      place: one installed product, the new version, its files, the machine settings
#      kept; a value given again replaces its setting, and a later version's upgrade
#      takes away the file only the earlier one had;
#   4. the older MSI refuses to downgrade and changes nothing;
#   5. msiexec /x removes every file and registry key of ours.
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

# The value NAME of the machine settings, empty when there is none.
setting() {
    wine reg query "$settings_key" /v "$1" 2>/dev/null |
        sed -n "s/^ *$1 *REG_SZ *//p" | tr -d '\r'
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


before=$(drive_files)

# --- 1. Install with the machine settings. ---
ca='C:\ProgramData\Payroll CA\ca.pem'
timed install wine msiexec /i "$(winpath "$msi")" /qn "UPDATEHOST=127.0.0.1:$port" \
    "UPDATEKEY=$key" "UPDATECA=$ca"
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
mapfile -t products < <(installed_products)
[ "${#products[@]}" -eq 1 ] && [ "${products[0]#* }" = "$version" ] ||
    fail "install: installed products: ${products[*]:-none}"
pass "install put the programs, the shortcut and the machine settings in place (${took[install]} s)"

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
    [ "$(setting UpdateCa)" = "$ca" ] || fail "upgrade: the machine settings were not kept"
pass "a higher version replaced the installed one in place, settings kept (${took[upgrade]} s)"

# A value given on the command line replaces the one kept; the others stay.
timed upgrade2 wine msiexec /i "$(winpath "$newest_file")" /qn UPDATEHOST=updates.example.com
[ "$status" -eq 0 ] || fail "second upgrade: msiexec exited with $status"
upgraded_to "second upgrade" "$newest"
[ -f "$program_files/NOTES.txt" ] && [ ! -e "$program_files/RELEASE.txt" ] ||
    fail "second upgrade: the files are not those of version $newest alone"
[ "$(setting UpdateHost)" = updates.example.com ] ||
    fail "second upgrade: UpdateHost is \"$(setting UpdateHost)\""
[ "$(setting UpdateKey)" = "$key" ] && [ "$(setting UpdateCa)" = "$ca" ] ||
    fail "second upgrade: the settings not given were not kept"
pass "a setting given again replaces its value, the others stay (${took[upgrade2]} s)"

# --- 4. The older MSI refuses to downgrade. ---
timed downgrade wine msiexec /i "$(winpath "$msi")" /qn
[ "$status" -ne 0 ] || fail "downgrade: msiexec installed the older version"
upgraded_to downgrade "$newest"
[ -f "$program_files/NOTES.txt" ] || fail "downgrade: the installed version's files changed"
pass "the older MSI refused to downgrade (exit status $status, ${took[downgrade]} s)"

# --- 5. Uninstall leaves nothing of ours. ---
timed uninstall wine msiexec /x "$(winpath "$newest_file")" /qn
[ "$status" -eq 0 ] || fail "uninstall: msiexec exited with $status"
# What the runs made is not what the MSI installed: the tool's working directory (what it
# downloaded) and the machine's update lock, which stays for the next install's runs.
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/payroll-update
rm -f "$WINEPREFIX/drive_c/ProgramData/payroll-update/update.lock"
rmdir "$WINEPREFIX/drive_c/ProgramData/payroll-update" 2>/dev/null || true
after=$(drive_files)
left=$(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p' | grep -v '^\./windows/Installer$' || true)
[ -z "$left" ] || fail "uninstall: left on drive C: $left"
[ -z "$(installed_products)" ] || fail "uninstall: still installed: $(installed_products)"
wineserver -k
wineserver -w
squished=$(/usr/bin/python3 -c 'import sys, uuid
g = uuid.UUID(sys.argv[1]).hex.upper()
print(g[7::-1] + g[11:7:-1] + g[15:11:-1] + "".join(g[i + 1] + g[i] for i in range(16, 32, 2)))' \
    3CB5DB75-0932-4C0B-9573-F697C1C48446)
keys=$(grep -i -n -e 'payroll' -e "$squished" "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" || true)
[ -z "$keys" ] || fail "uninstall: left in the registry: $keys"
pass "uninstall removed every file and registry key of ours (${took[uninstall]} s)"

echo "msi: $(du -h "$msi" | cut -f1) $(basename "$msi"); seconds: prefix ${took[prefix]}," \
    "install ${took[install]}, run ${took[run]}, upgrade ${took[upgrade]} and ${took[upgrade2]}," \
    "refused downgrade ${took[downgrade]}, uninstall ${took[uninstall]}"
if [ "$failures" -ne 0 ]; then
    echo "msi: $failures check(s) failed" >&2
    exit 1
fi
echo "msi: all checks passed"
