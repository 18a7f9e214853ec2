#!/usr/bin/env bash
# Makes the sandbox's signing material in OUTDIR: a code-signing PKI whose CRLs are published under
# CRL_BASE_URL, and test installers made from the unsigned PE file UNSIGNED_PE.
#
#   make_signing_material.sh OUTDIR CRL_BASE_URL UNSIGNED_PE
#
# The layout and file names are those of the signature tests' fixtures, so either set serves.
# Results (OUTDIR/...):
#   trust-store.pem             the root that accepted signatures chain to
#   crl/root.crl, crl/int.crl   DER CRLs of the root and of the issuing CA (the leaf of
#                               revoked.exe is listed in crl/int.crl)
#   files/accepted.exe          signed by "TAVRIX Corp."
#   files/corporation.exe       signed by "TAVRIX Corporation" (the other accepted name)
#   files/unsigned.exe          no signature at all
#   files/no-full-stop.exe      signed by "TAVRIX Corp" (no final full stop)
#   files/untrusted-root.exe    "TAVRIX Corp." under a root outside trust-store.pem (root included)
#   files/revoked.exe           "TAVRIX Corp." whose certificate the issuing CA revoked
#   files/tampered-code.exe     accepted.exe with one byte of its code changed after signing
set -euo pipefail

out=$1
crl_base=${2%/}
unsigned=$3

mkdir -p "$out/pki" "$out/crl" "$out/files"
pki=$out/pki

# One openssl-ca "authority" per issuer, so that dates can be set and certificates revoked.
make_authority() {
  local name=$1 crl_url=$2
  mkdir -p "$pki/$name"
  : >"$pki/$name/index.txt"
  echo 1000 >"$pki/$name/serial"
  echo 1000 >"$pki/$name/crlnumber"
  cat >"$pki/$name/ca.cnf" <<CNF
[ ca ]
default_ca = this_ca
[ this_ca ]
dir = $pki/$name
database = \$dir/index.txt
serial = \$dir/serial
crlnumber = \$dir/crlnumber
new_certs_dir = \$dir
certificate = \$dir/cert.pem
private_key = \$dir/key.pem
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = any_policy
unique_subject = no
copy_extensions = none
[ any_policy ]
commonName = supplied
organizationName = optional
[ issuing_ca ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:$crl_url
[ code_signing ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:$crl_url
[ time_stamping ]
crlDistributionPoints = URI:$crl_url
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
}

self_signed_root() {
  local name=$1 subject=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$name/key.pem" -out "$pki/$name/cert.pem" \
    -days 3650 -subj "$subject" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# issue AUTHORITY EXTENSIONS OUT_PREFIX SUBJECT
issue() {
  local authority=$1 extensions=$2 prefix=$3 subject=$4
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$prefix.key" -out "$prefix.csr" \
    -subj "$subject" 2>/dev/null
  openssl ca -batch -config "$pki/$authority/ca.cnf" -extensions "$extensions" -notext \
    -in "$prefix.csr" -out "$prefix.pem" 2>/dev/null
}

make_authority root "$crl_base/root.crl"
self_signed_root root "/CN=Velmo Sandbox Code Signing Root"
make_authority ca "$crl_base/int.crl"
issue root issuing_ca "$pki/ca/cert" "/CN=Velmo Sandbox Code Signing CA"
mv "$pki/ca/cert.key" "$pki/ca/key.pem"

issue ca code_signing "$pki/tavrix" "/CN=TAVRIX Corp./O=TAVRIX Corp."
issue ca code_signing "$pki/corporation" "/CN=TAVRIX Corporation/O=TAVRIX Corporation"
issue ca code_signing "$pki/near-name" "/CN=TAVRIX Corp/O=TAVRIX Corp"
issue ca code_signing "$pki/revoked" "/CN=TAVRIX Corp./O=TAVRIX Corp."
issue ca time_stamping "$pki/tsa" "/CN=Velmo Sandbox Time Stamping"
openssl ca -config "$pki/ca/ca.cnf" -revoke "$pki/revoked.pem" -crl_reason keyCompromise 2>/dev/null

# A second, untrusted root with its own CA and a leaf that carries the right name.
make_authority stranger-root "$crl_base/stranger-root.crl"
self_signed_root stranger-root "/CN=Unknown Root"
make_authority stranger "$crl_base/stranger.crl"
issue stranger-root issuing_ca "$pki/stranger/cert" "/CN=Unknown CA"
mv "$pki/stranger/cert.key" "$pki/stranger/key.pem"
issue stranger code_signing "$pki/stranger-leaf" "/CN=TAVRIX Corp./O=TAVRIX Corp."

for authority in root ca stranger-root stranger; do
  openssl ca -config "$pki/$authority/ca.cnf" -gencrl -out "$pki/$authority.crl.pem" 2>/dev/null
done
openssl crl -in "$pki/root.crl.pem" -outform DER -out "$out/crl/root.crl"
openssl crl -in "$pki/ca.crl.pem" -outform DER -out "$out/crl/int.crl"
openssl crl -in "$pki/stranger-root.crl.pem" -outform DER -out "$out/crl/stranger-root.crl"
openssl crl -in "$pki/stranger.crl.pem" -outform DER -out "$out/crl/stranger.crl"
cp "$pki/root/cert.pem" "$out/trust-store.pem"

# sign LEAF ISSUER_CHAIN INPUT OUTPUT
sign() {
  osslsigncode sign -certs "$pki/$1.pem" -key "$pki/$1.key" -ac "$2" -h sha256 \
    -TSA-certs "$pki/tsa-chain.pem" -TSA-key "$pki/tsa.key" -in "$3" -out "$4" >/dev/null
}

cat "$pki/tsa.pem" "$pki/ca/cert.pem" >"$pki/tsa-chain.pem"
files=$out/files
cp "$unsigned" "$files/unsigned.exe"
sign tavrix "$pki/ca/cert.pem" "$unsigned" "$files/accepted.exe"
sign corporation "$pki/ca/cert.pem" "$unsigned" "$files/corporation.exe"
sign near-name "$pki/ca/cert.pem" "$unsigned" "$files/no-full-stop.exe"
sign revoked "$pki/ca/cert.pem" "$unsigned" "$files/revoked.exe"
# The whole chain up to the foreign root travels in the signature, so the chain is complete and
# ends in a root that is not trusted.
cat "$pki/stranger/cert.pem" "$pki/stranger-root/cert.pem" >"$pki/stranger-chain.pem"
sign stranger-leaf "$pki/stranger-chain.pem" "$unsigned" "$files/untrusted-root.exe"
cp "$files/accepted.exe" "$files/tampered-code.exe"
# Offset 0x201 lies inside the code section, which the image digest covers.
printf '\x90' | dd of="$files/tampered-code.exe" bs=1 seek=$((0x201)) conv=notrunc 2>/dev/null
