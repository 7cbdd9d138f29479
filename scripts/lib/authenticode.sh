# Authenticode signatures of the Windows package; sourced, not run. Needs osslsigncode and
# openssl (scripts/setup.sh windows installs both).
#
# The publisher's certificate and private key are never part of the repository. They come
# from files the administrator names in the environment:
#   PAYROLL_SIGN_PKCS12          a PKCS#12 file (.pfx/.p12) holding the key and its chain, or
#   PAYROLL_SIGN_CERT            a PEM file of the certificate (and its chain), with
#   PAYROLL_SIGN_KEY             a PEM file of its private key;
#   PAYROLL_SIGN_PASSWORD_FILE   a file holding the password of either (never on a command
#                                line, so no process list shows it);
#   PAYROLL_SIGN_CA              the PEM file of the authorities the signature is checked
#                                against after signing (default: the system's, which a
#                                commercial code-signing certificate chains to);
#   PAYROLL_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server: signatures stay valid after the
#                                certificate expires (none by default: builds stay offline).
# Without PAYROLL_SIGN_PKCS12 or PAYROLL_SIGN_CERT, a test certificate of the build's own
# is made once in the build tree (DIR below) and used: its signatures verify against that
# certificate alone, and no Windows machine trusts it.

# signing_identity DIR: chooses the certificate and key, made in DIR when none is named.
# Sets signing_args (osslsigncode's options for them), signing_cert (the signer's
# certificate, PEM), signing_ca (what verify_signature checks against) and signing_what
# (one line that says which certificate it is). DIR holds signer.pem and verify-ca.pem
# afterwards, for the tests.
signing_identity() {
    local dir=$1
    mkdir -p "$dir"
    signing_args=()
    local password=()
    if [ -n "${PAYROLL_SIGN_PASSWORD_FILE:-}" ]; then
        [ -r "$PAYROLL_SIGN_PASSWORD_FILE" ] || {
            echo "signing: PAYROLL_SIGN_PASSWORD_FILE $PAYROLL_SIGN_PASSWORD_FILE cannot be read" >&2
            return 1
        }
        password=(-readpass "$PAYROLL_SIGN_PASSWORD_FILE")
    fi
    if [ -n "${PAYROLL_SIGN_PKCS12:-}" ]; then
        [ -r "$PAYROLL_SIGN_PKCS12" ] || { echo "signing: $PAYROLL_SIGN_PKCS12 cannot be read" >&2; return 1; }
        signing_args=(-pkcs12 "$PAYROLL_SIGN_PKCS12" "${password[@]}")
        local passin=(-passin pass:)
        [ -n "${PAYROLL_SIGN_PASSWORD_FILE:-}" ] && passin=(-passin "file:$PAYROLL_SIGN_PASSWORD_FILE")
        openssl pkcs12 -in "$PAYROLL_SIGN_PKCS12" "${passin[@]}" -nokeys -clcerts 2>/dev/null |
            openssl x509 -out "$dir/signer.pem" || {
            echo "signing: no certificate can be read from $PAYROLL_SIGN_PKCS12" >&2
            return 1
        }
        signing_what="the publisher's certificate from $PAYROLL_SIGN_PKCS12"
    elif [ -n "${PAYROLL_SIGN_CERT:-}" ]; then
        [ -r "$PAYROLL_SIGN_CERT" ] && [ -r "${PAYROLL_SIGN_KEY:-}" ] || {
            echo "signing: PAYROLL_SIGN_CERT and PAYROLL_SIGN_KEY must name readable PEM files" >&2
            return 1
        }
        signing_args=(-certs "$PAYROLL_SIGN_CERT" -key "$PAYROLL_SIGN_KEY" "${password[@]}")
        openssl x509 -in "$PAYROLL_SIGN_CERT" -out "$dir/signer.pem" || return 1
        signing_what="the publisher's certificate $PAYROLL_SIGN_CERT"
    else
        # The build's own: made once, kept with the build so that every package of this tree
        # carries the same signer.
        if [ ! -s "$dir/test-signing.pem" ] || [ ! -s "$dir/test-signing.key" ] ||
            ! openssl x509 -in "$dir/test-signing.pem" -noout -checkend 86400 >/dev/null; then
            (umask 077 && openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650 \
                -subj "/O=Brenvick Tallomere/CN=Payroll Updater test signing (not for release)" \
                -addext "basicConstraints=critical,CA:FALSE" \
                -addext "keyUsage=critical,digitalSignature" \
                -addext "extendedKeyUsage=codeSigning" \
                -keyout "$dir/test-signing.key" -out "$dir/test-signing.pem" >/dev/null 2>&1) || {
                echo "signing: cannot make a test certificate in $dir" >&2
                return 1
            }
        fi
        signing_args=(-certs "$dir/test-signing.pem" -key "$dir/test-signing.key")
        cp "$dir/test-signing.pem" "$dir/signer.pem"
        signing_what="a test certificate of this build ($dir/test-signing.pem): not for release"
    fi
    signing_cert=$dir/signer.pem
    if [ -n "${PAYROLL_SIGN_CA:-}" ]; then
        cp "$PAYROLL_SIGN_CA" "$dir/verify-ca.pem"
    elif [ -n "${PAYROLL_SIGN_PKCS12:-}${PAYROLL_SIGN_CERT:-}" ]; then
        cp /etc/ssl/certs/ca-certificates.crt "$dir/verify-ca.pem"
    else
        cp "$dir/test-signing.pem" "$dir/verify-ca.pem"
    fi
    signing_ca=$dir/verify-ca.pem
}

# sign_file FILE: signs the program, DLL or MSI FILE in place (SHA-256), timestamped when
# PAYROLL_SIGN_TIMESTAMP_URL names a server. A file signed before is signed anew.
sign_file() {
    local file=$1 out
    out=$(dirname "$file")/.signing.$(basename "$file")
    local stamp=()
    [ -n "${PAYROLL_SIGN_TIMESTAMP_URL:-}" ] && stamp=(-ts "$PAYROLL_SIGN_TIMESTAMP_URL")
    osslsigncode remove-signature -in "$file" -out "$out" >/dev/null 2>&1 && mv "$out" "$file"
    rm -f "$out"
    osslsigncode sign "${signing_args[@]}" -h sha256 -n "Payroll Updater" "${stamp[@]}" \
        -in "$file" -out "$out" >"$out.log" 2>&1 || {
        cat "$out.log" >&2
        rm -f "$out" "$out.log"
        echo "signing: $file could not be signed" >&2
        return 1
    }
    rm -f "$out.log"
    chmod --reference="$file" "$out"
    mv "$out" "$file"
}

# verify_signature FILE CA SIGNER: whether FILE carries a valid signature that chains to
# the authorities in CA and whose signer is the certificate SIGNER (PEM).
verify_signature() {
    local file=$1 ca=$2 signer=$3 report serial
    report=$(osslsigncode verify -in "$file" -CAfile "$ca" 2>&1) || {
        printf '%s\n' "$report" | grep -iE 'error|fail|no signature' | head -n 3 >&2
        return 1
    }
    serial=$(openssl x509 -in "$signer" -noout -serial | sed 's/^serial=//')
    printf '%s\n' "$report" | grep -qiE "Serial *: *0*${serial#0}\$" || {
        echo "signing: $file is signed by another certificate than $signer" >&2
        return 1
    }
}
