#!/bin/sh
# Makes the certificates and keys the crypto tests use, with the openssl
# command line, into the directory given. Run once per build tree.
set -eu
dir=$1
default_subj=$2
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/C=US/O=Kiv Test/CN=Kiv Test CA"
q openssl req -x509 -newkey rsa:2048 -nodes -keyout otherca.key -out otherca.pem -days 3650 \
    -subj "/C=US/O=Kiv Test/CN=Kiv Other CA"

# leaf NAME SIGNER DAYS DIGEST KEYARGS...: a certificate signed by SIGNER.
leaf() {
    name=$1 signer=$2 days=$3 digest=$4
    shift 4
    q openssl req -newkey "$@" -nodes -keyout "$name.key" -out "$name.csr" \
        -subj "/C=US/O=Kiv Test/CN=$name"
    q openssl x509 -req -in "$name.csr" -CA "$signer.pem" -CAkey "$signer.key" \
        -CAcreateserial -out "$name.pem" -days "$days" "-$digest"
    rm -f "$name.csr"
}

leaf rsa1024 ca 365 sha256 rsa:1024
leaf rsa2048 ca 365 sha256 rsa:2048
leaf rsa3072 ca 365 sha256 rsa:3072
leaf rsa4096 ca 365 sha256 rsa:4096
leaf ecp384 ca 365 sha256 ec -pkeyopt ec_paramgen_curve:P-384
leaf ecp256 ca 365 sha256 ec -pkeyopt ec_paramgen_curve:P-256
leaf ed25519 ca 365 sha256 ed25519
leaf expired ca -1 sha256 rsa:2048
leaf sha1rsa ca 365 sha1 rsa:2048
leaf sha384rsa ca 365 sha384 rsa:2048
leaf sha512rsa ca 365 sha512 rsa:2048
leaf md5rsa ca 365 md5 rsa:2048

# Self-signed ones, with the signature algorithms of the table.
selfsigned() {
    name=$1 subj=$2
    shift 2
    q openssl req -x509 -newkey "$@" -nodes -keyout "$name.key" -out "$name.pem" -days 365 \
        -subj "$subj"
}
selfsigned self "/C=US/O=Kiv Test/CN=Self" rsa:2048
selfsigned ecdsa1 "/CN=ecdsa1" ec -pkeyopt ec_paramgen_curve:P-384 -sha1
selfsigned ecdsa256 "/CN=ecdsa256" ec -pkeyopt ec_paramgen_curve:P-384 -sha256
selfsigned ecdsa384 "/CN=ecdsa384" ec -pkeyopt ec_paramgen_curve:P-384 -sha384
selfsigned ecdsa512 "/CN=ecdsa512" ec -pkeyopt ec_paramgen_curve:P-384 -sha512
selfsigned pss "/CN=pss" rsa:2048 -sigopt rsa_padding_mode:pss -sha256
# The BMC's factory default: self-signed, and a leaf signed by that issuer.
selfsigned defca "$default_subj" ec -pkeyopt ec_paramgen_curve:P-384
leaf defleaf defca 365 sha256 ec -pkeyopt ec_paramgen_curve:P-384

q openssl x509 -in rsa2048.pem -outform DER -out rsa2048.der
q openssl pkcs8 -topk8 -in rsa2048.key -outform DER -out rsa2048.p8.der -passout pass:secret
q openssl pkcs8 -topk8 -in rsa2048.key -out rsa2048.enc.pem -passout pass:secret
q openssl pkcs12 -export -in rsa2048.pem -inkey rsa2048.key -out withpass.p12 -passout pass:secret
q openssl pkcs12 -export -in ecp384.pem -inkey ecp384.key -out nopass.p12 -passout pass:
q openssl pkcs12 -export -in rsa2048.pem -nokeys -out certonly.p12 -passout pass:
q openssl pkcs12 -export -in rsa3072.pem -inkey rsa3072.key -out rsa3072.p12 -passout pass:
touch stamp
