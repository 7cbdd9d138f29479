#!/usr/bin/env bash
# The package's Authenticode signing (scripts/lib/authenticode.sh) with each way of naming
# the certificate: none (a test certificate made once in the build tree and reused), a
# PEM certificate and key, a PKCS#12 file with its password in a file. Each signed DLL
# verifies against the certificate used and names it as the signer; a signature is not
# taken for one of another certificate, and an unsigned file does not verify. Skipped
# (77) without osslsigncode, openssl or a Windows DLL to sign (MinGW's, from
# scripts/setup-windows.sh).
# Usage: authenticode.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source_dir=$(realpath "$1")
for tool in osslsigncode openssl; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "SKIP: $tool is not installed (scripts/setup.sh windows installs it)"; exit 77; }
done
dll=
for candidate in /usr/x86_64-w64-mingw32/lib/zlib1.dll /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
    [ -f "$candidate" ] && { dll=$candidate; break; }
done
[ -n "$dll" ] || { echo "SKIP: no MinGW DLL to sign (scripts/setup-windows.sh installs MinGW)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-authenticode.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset PAYROLL_SIGN_PKCS12 PAYROLL_SIGN_CERT PAYROLL_SIGN_KEY PAYROLL_SIGN_PASSWORD_FILE \
    PAYROLL_SIGN_CA PAYROLL_SIGN_TIMESTAMP_URL
. "$source_dir/scripts/lib/authenticode.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A publisher's certificate and key, as a PEM pair and as a PKCS#12 file.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Publisher for the test" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/publisher.key" \
    -out "$work/publisher.pem" >/dev/null 2>&1
printf 'pass word\n' >"$work/password"
openssl pkcs12 -export -in "$work/publisher.pem" -inkey "$work/publisher.key" \
    -passout "file:$work/password" -out "$work/publisher.pfx"

# signed_by NAME DIR: signs a copy of the DLL with the identity of the environment and
# checks it against the certificate signing_identity chose.
signed_by() {
    local name=$1 dir=$2
    signing_identity "$dir" >/dev/null || { fail "$name: no signing identity"; return; }
    cp "$dll" "$work/$name.dll"
    sign_file "$work/$name.dll" || { fail "$name: the DLL could not be signed"; return; }
    verify_signature "$work/$name.dll" "$signing_ca" "$signing_cert" 2>/dev/null ||
        fail "$name: the signature does not verify against the certificate used"
    echo "PASS: $name: $signing_what"
}

signed_by test-certificate "$work/build"
first=$(openssl x509 -in "$work/build/signer.pem" -noout -fingerprint)
signed_by test-certificate-again "$work/build"
[ "$(openssl x509 -in "$work/build/signer.pem" -noout -fingerprint)" = "$first" ] ||
    fail "the build's test certificate was made anew instead of kept"
[ "$(stat -c %a "$work/build/test-signing.key")" = 600 ] || fail "the test key is readable by others"

PAYROLL_SIGN_CERT=$work/publisher.pem PAYROLL_SIGN_KEY=$work/publisher.key \
    PAYROLL_SIGN_CA=$work/publisher.pem signed_by pem "$work/pem"
PAYROLL_SIGN_PKCS12=$work/publisher.pfx PAYROLL_SIGN_PASSWORD_FILE=$work/password \
    PAYROLL_SIGN_CA=$work/publisher.pem signed_by pkcs12 "$work/pkcs12"
cmp -s "$work/pkcs12/signer.pem" <(openssl x509 -in "$work/publisher.pem") ||
    fail "pkcs12: the signer's certificate is not the one in the file"

# Signed by the publisher, not by the build's test certificate: told apart.
if verify_signature "$work/pem.dll" "$work/publisher.pem" "$work/build/signer.pem" 2>/dev/null; then
    fail "a signature of the publisher passes for one of the test certificate"
fi
if verify_signature "$work/pem.dll" "$work/build/verify-ca.pem" "$work/build/signer.pem" 2>/dev/null; then
    fail "a signature of the publisher verifies against the test certificate"
fi
if verify_signature "$dll" "$work/publisher.pem" "$work/publisher.pem" 2>/dev/null; then
    fail "an unsigned DLL verifies"
fi
# Signing again replaces the signature rather than adding a second one.
signing_identity "$work/build" >/dev/null
sign_file "$work/test-certificate.dll"
[ "$(osslsigncode verify -in "$work/test-certificate.dll" -CAfile "$work/build/verify-ca.pem" 2>&1 |
    grep -c 'Signature Index')" = 1 ] || fail "signing a signed file again left more than one signature"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
