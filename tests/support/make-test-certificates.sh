#!/usr/bin/env bash
# Makes the certificates of the TLS tests in DIR with the openssl tool:
#   ca.pem, ca.key                  the test authority ("Payroll Test CA"), the CA file a
#                                   client trusts
#   stranger.pem, stranger.key      an authority nobody trusts ("Stranger CA")
#   NAME.pem, NAME.key              a server certificate, for each NAME:
#     server            localhost and 127.0.0.1, signed by the test authority
#     other             other.example, signed by the test authority
#     stranger-server   localhost and 127.0.0.1, signed by the untrusted authority
#   vsftpd-NAME.conf                the vsftpd lines for explicit TLS with NAME's certificate:
#                                   TLS demanded for the login and the data, and data
#                                   connections that must resume the control connection's
#                                   session (vsftpd's default, written out)
# The tests make them through this script on Linux; for the Windows tests under Wine
# scripts/windows.sh makes them and starts a TLS vsftpd with each NAME's lines.
#   make-test-certificates.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-certificates.sh DIR}
mkdir -p "$dir"
cd "$dir"

run() {
    local out
    out=$(openssl "$@" 2>&1) || {
        echo "openssl $* failed: $out" >&2
        exit 1
    }
}

# authority NAME COMMON_NAME
authority() {
    run req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Payroll Tests/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$1.key" -out "$1.pem"
}

# server NAME AUTHORITY ALT_NAMES (the first name is also the common name)
server() {
    local first=${3%%,*}
    cat >"$1.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$3
EXT
    run req -newkey rsa:2048 -nodes -subj "/O=Payroll Tests/CN=${first#*:}" \
        -keyout "$1.key" -out "$1.csr"
    run x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.pem"
    cat >"vsftpd-$1.conf" <<CONF
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=$PWD/$1.pem
rsa_private_key_file=$PWD/$1.key
CONF
}

authority ca "Payroll Test CA"
authority stranger "Stranger CA"
server server ca "DNS:localhost,IP:127.0.0.1"
server other ca "DNS:other.example"
server stranger-server stranger "DNS:localhost,IP:127.0.0.1"
