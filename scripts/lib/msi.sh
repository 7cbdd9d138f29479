# The Windows installer of the updater; sourced, not run. Needs wixl and msitools (scripts/
# setup-windows.sh installs both) and python3.

# The installer's product code for VERSION: one of its own for each version (a major
# upgrade), the same for every build of one version, so that a second build of it is the
# same product to Windows and not a second one beside it.
msi_product_code() {
    /usr/bin/python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
        3CB5DB75-0932-4C0B-9573-F697C1C48446 "$1"
}

# make_msi FOLDER VERSION OUTPUT: builds the installer OUTPUT from the program folder FOLDER
# (as scripts/package-windows.sh stages it: the three programs, their DLLs, plugins/, docs/,
# the task's XML and qt.conf) with packaging/windows/payroll-updater.wxs. VERSION is
# major.minor.patch. Add/Remove Programs links to PAYROLL_HELP_URL and PAYROLL_ABOUT_URL
# when they are set, else to the manual installed with the programs (docs\windows.txt,
# docs\administration.txt). The File table gives each program's and DLL's file version as
# its version resource states it.
make_msi() {
    local folder version output repo here tmp
    folder=$(realpath "$1")
    version=$2
    output=$3
    here=$(dirname "${BASH_SOURCE[0]}")
    repo=$(cd "$here/../.." && pwd)
    [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
        echo "make_msi: version $version is not major.minor.patch" >&2
        return 1
    }
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/payroll-msi.XXXXXX")
    # Everything but the three programs (which the .wxs names itself) is listed by wixl-heat.
    (cd "$folder" && find . -type f ! -name payroll-updater.exe ! -name payroll-update.exe \
        ! -name ftpget.exe | LC_ALL=C sort |
        wixl-heat -p ./ --component-group Runtime --var var.SourceDir --directory-ref INSTALLDIR \
            --win64) >"$tmp/runtime.wxs" || { rm -rf "$tmp"; return 1; }
    wixl -a x64 -D Version="$version" -D ProductCode="$(msi_product_code "$version")" \
        -D SourceDir="$(realpath --relative-to="$PWD" "$folder")" -D Win64=yes \
        -D IconFile="$(realpath --relative-to="$PWD" "$repo/src/app/resources/icon.ico")" \
        -D HelpLink="${PAYROLL_HELP_URL:-[INSTALLDIR]docs\windows.txt}" \
        -D AboutLink="${PAYROLL_ABOUT_URL:-[INSTALLDIR]docs\administration.txt}" -o "$tmp/out.msi" \
        "$repo/packaging/windows/payroll-updater.wxs" "$tmp/runtime.wxs" >"$tmp/wixl.log" 2>&1 || {
        cat "$tmp/wixl.log" >&2
        rm -rf "$tmp"
        return 1
    }
    # The settings' properties pass from the installer's user interface to its elevated part
    # (what WiX's Secure="yes" marks; wixl lacks the attribute).
    msibuild "$tmp/out.msi" -q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;UPDATEHOST;UPDATECA;UPDATEKEY;UPDATEPROXY;UPDATERATELIMIT;SCHEDULE;INSTALLDIR;GIVEN_UPDATEHOST;GIVEN_UPDATECA;GIVEN_UPDATEKEY;GIVEN_UPDATEPROXY;GIVEN_UPDATERATELIMIT;GIVEN_SCHEDULE;GIVEN_INSTALLDIR;POLICY_SCHEDULE' WHERE \`Property\` = 'SecureCustomProperties'" ||
        { rm -rf "$tmp"; return 1; }
    # The daily task's actions run schtasks.exe of the system in INSTALLDIR: from type 18 (an
    # installed file, all wixl writes) to type 34, their other flags kept.
    local action type source
    while IFS=$'\t' read -r action type source; do
        case $action in CreateDailyTask | PointDailyTask | DeleteDailyTask) ;; *) continue ;; esac
        [ "$((type & 63))" -eq 18 ] && [ "$source" = UpdateToolExe ] || {
            echo "make_msi: custom action $action is of type $type from $source" >&2
            rm -rf "$tmp"
            return 1
        }
        msibuild "$tmp/out.msi" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type - 18 + 34)), \`Source\` = 'INSTALLDIR' WHERE \`Action\` = '$action'" ||
            { rm -rf "$tmp"; return 1; }
    done < <(msiinfo export "$tmp/out.msi" CustomAction | tail -n +4 | cut -f 1-3)
    [ "$(msiinfo export "$tmp/out.msi" CustomAction | awk -F'\t' '$3 == "INSTALLDIR" && $2 % 64 == 34' | wc -l)" -eq 3 ] || {
        echo "make_msi: the daily task's three actions are not in the installer" >&2
        rm -rf "$tmp"
        return 1
    }
    # wixl leaves the File table's versions empty: each comes from the file's version
    # resource, so that Windows Installer's file rules see a versioned file as one.
    local id name path fileversion
    while IFS=$'\t' read -r id name; do
        name=${name#*|}
        case ${name,,} in *.exe | *.dll) ;; *) continue ;; esac
        path=$(find "$folder" -type f -name "$name" | head -n 1)
        [ -n "$path" ] || continue
        fileversion=$("$here/pe_resources.py" version "$path") || continue
        msibuild "$tmp/out.msi" -q "UPDATE \`File\` SET \`Version\` = '$fileversion', \`Language\` = '1033' WHERE \`File\` = '$id'" ||
            { rm -rf "$tmp"; return 1; }
    done < <(msiinfo export "$tmp/out.msi" File | tail -n +4 | cut -f 1,3)
    mv "$tmp/out.msi" "$output"
    rm -rf "$tmp"
}
