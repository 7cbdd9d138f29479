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
# (as scripts/package-windows.sh stages it: the three programs, their DLLs, plugins/ and
# qt.conf) with packaging/windows/payroll-updater.wxs. VERSION is major.minor.patch.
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
        -D SourceDir="$(realpath --relative-to="$PWD" "$folder")" -D Win64=yes -o "$tmp/out.msi" \
        "$repo/packaging/windows/payroll-updater.wxs" "$tmp/runtime.wxs" >"$tmp/wixl.log" 2>&1 || {
        cat "$tmp/wixl.log" >&2
        rm -rf "$tmp"
        return 1
    }
    # The settings' properties pass from the installer's user interface to its elevated part
    # (what WiX's Secure="yes" marks; wixl lacks the attribute).
    msibuild "$tmp/out.msi" -q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;UPDATEHOST;UPDATECA;UPDATEKEY;GIVEN_UPDATEHOST;GIVEN_UPDATECA;GIVEN_UPDATEKEY' WHERE \`Property\` = 'SecureCustomProperties'" ||
        { rm -rf "$tmp"; return 1; }
    mv "$tmp/out.msi" "$output"
    rm -rf "$tmp"
}
