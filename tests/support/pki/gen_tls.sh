#!/usr/bin/env bash
# Generates the TLS test material: a test CA, server certificates good and
# bad, a client certificate, and key databases of the secure-socket library.
#
#   gen_tls.sh OUT_DIR
#
# Drives the openssl command line only (the key databases are PKCS#12 files
# as `openssl pkcs12 -export` writes them).  Written to OUT_DIR, each
# certificate as NAME.pem with its key NAME.key:
#   ca               "Quarn TLS Test CA", self-signed
#   other-ca         "Quarn Other CA", self-signed, trusted by nobody
#   server           issued by ca for DNS:localhost, IP:127.0.0.1, IP:::1
#   server-other-ca  the same names, issued by other-ca
#   server-expired   the same names, issued by ca, valid only in 2020
#   server-wrong-host issued by ca for DNS:ldap.example.org only
#   server-nul       issued by ca for the DNS name "localhost\0.example.org"
#   server-cn-only   issued by ca, CN=localhost, no subjectAltName
#   server-ip-only   issued by ca, CN=localhost, subjectAltName IP:127.0.0.1
#   server-cn-ignored issued by ca, CN=localhost, subjectAltName DNS:other.example.org
#   server-partial-wildcard issued by ca for DNS:local*
#   server-domain    issued by ca for DNS:example.com only (a domain that
#                    server location searches, not a host)
#   server-srv-id    issued by ca for the SRV-ID _ldap.example.com (RFC 4985
#                    otherName) and DNS:ldap.example.org
#   server-wildcard-domain issued by ca for DNS:*.example.com only
#   client           issued by ca, CN=Quarn Test Client (client authentication)
#   keydb.p12        password "keydb-pw": ca (trusted) and client (label "quarn client")
#   keydb.sth        the password, mode 0600
#   keydb-ca-only.p12  password "keydb-pw": ca only
#   keydb-other.p12  password "keydb-pw": other-ca only
#   COMPLETE         written last
set -euo pipefail

out=${1:?usage: gen_tls.sh OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/work"
rm -rf "$work" "$out/COMPLETE"
mkdir -p "$work"
cd "$work"

pw=keydb-pw
days=3650

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/$1.key" 2>/dev/null; }

self_signed() {  # NAME SUBJECT
  key "$1"
  openssl req -new -x509 -key "$out/$1.key" -subj "$2" -days $days -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$out/$1.pem"
}

# issue NAME ISSUER SUBJECT EXTENSION-LINES...
issue() {
  local name=$1 issuer=$2 subj=$3
  shift 3
  key "$name"
  {
    echo "basicConstraints=critical,CA:FALSE"
    for line in "$@"; do echo "$line"; done
  } >"$name.ext"
  openssl req -new -key "$out/$name.key" -subj "$subj" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$out/$issuer.pem" -CAkey "$out/$issuer.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days $days -sha256 -extfile "$name.ext" \
    -out "$out/$name.pem" 2>/dev/null
}

server_ext=("keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth")
names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

self_signed ca "/O=Quarn Test/CN=Quarn TLS Test CA"
self_signed other-ca "/O=Quarn Test/CN=Quarn Other CA"

issue server ca "/O=Quarn Test/CN=localhost" "${server_ext[@]}" "$names"
issue server-other-ca other-ca "/O=Quarn Test/CN=localhost" "${server_ext[@]}" "$names"
issue server-wrong-host ca "/O=Quarn Test/CN=ldap.example.org" "${server_ext[@]}" \
  "subjectAltName=DNS:ldap.example.org"
issue server-cn-only ca "/O=Quarn Test/CN=localhost" "${server_ext[@]}"
issue server-ip-only ca "/O=Quarn Test/CN=localhost" "${server_ext[@]}" "subjectAltName=IP:127.0.0.1"
issue server-cn-ignored ca "/O=Quarn Test/CN=localhost" "${server_ext[@]}" \
  "subjectAltName=DNS:other.example.org"
issue server-partial-wildcard ca "/O=Quarn Test/CN=partial wildcard" "${server_ext[@]}" \
  "subjectAltName=DNS:local*"
issue server-domain ca "/O=Quarn Test/CN=example.com" "${server_ext[@]}" \
  "subjectAltName=DNS:example.com"
issue server-srv-id ca "/O=Quarn Test/CN=SRV-ID" "${server_ext[@]}" \
  "subjectAltName=DNS:ldap.example.org,otherName:1.3.6.1.5.5.7.8.7;IA5STRING:_ldap.example.com"
issue server-wildcard-domain ca "/O=Quarn Test/CN=wildcard" "${server_ext[@]}" \
  "subjectAltName=DNS:*.example.com"
# SEQUENCE { [2] IA5String "localhost\0.example.org" }: a name that a
# comparison stopping at the NUL would take for "localhost".
nul_name=$(printf 'localhost\0.example.org' | od -An -tx1 | tr -d ' \n')
nul_len=$(printf '%02x' $(( ${#nul_name} / 2 )))
seq_len=$(printf '%02x' $(( ${#nul_name} / 2 + 2 )))
issue server-nul ca "/O=Quarn Test/CN=NUL name" "${server_ext[@]}" \
  "subjectAltName=DER:30${seq_len}82${nul_len}${nul_name}"
issue client ca "/O=Quarn Test/CN=Quarn Test Client" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=clientAuth"

# Expired: valid only in 2020, signed by the test CA through `openssl ca`,
# which takes explicit dates.
key server-expired
openssl req -new -key "$out/server-expired.key" -subj "/O=Quarn Test/CN=localhost" -out expired.csr
mkdir -p ca-db
: >ca-db/index.txt
cat >ca.cnf <<EOF
[ca]
default_ca = test
[test]
dir = $work/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
$names
EOF
echo 01 >ca-db/serial
openssl ca -batch -config ca.cnf -cert "$out/ca.pem" -keyfile "$out/ca.key" -extensions server \
  -startdate 20200101000000Z -enddate 20201231000000Z -in expired.csr -out "$out/server-expired.pem" \
  -notext 2>/dev/null

# Key databases.
openssl pkcs12 -export -in "$out/client.pem" -inkey "$out/client.key" -name "quarn client" \
  -certfile "$out/ca.pem" -passout "pass:$pw" -out "$out/keydb.p12"
openssl pkcs12 -export -nokeys -in "$out/ca.pem" -passout "pass:$pw" -out "$out/keydb-ca-only.p12"
openssl pkcs12 -export -nokeys -in "$out/other-ca.pem" -passout "pass:$pw" -out "$out/keydb-other.p12"
(umask 077 && printf '%s' "$pw" >"$out/keydb.sth")
chmod 0644 "$out"/*.key

cd "$out"
rm -rf "$work"
touch "$out/COMPLETE"
