#!/usr/bin/env bash
# Generates the test PKI and the LDIF that loads it into a directory.
#
#   gen_pki.sh OUT_DIR
#
# Drives the openssl command line only.  Keys and signatures differ from run
# to run, the layout (file names, subject names, serial numbers, revoked
# serials, directory entries) is always the same.  The names are listed in
# tests/support/slapd_fixture.h, which is what tests read.
#
# Written to OUT_DIR:
#   root-ca.der        self-signed root, serial 0x01
#   issuing-ca.der     issued by the root, serial 0x1001
#   retired-ca.der     issued by the root, serial 0x1002, revoked in root-arl.der
#   alice.der          issued by the issuing CA, serial 0x2001, with an LDAP CRL
#                      distribution point into the directory
#   bob.der            serial 0x2002, revoked (keyCompromise) in issuing-crl.der
#   carol-1.der        serial 0x2003
#   carol-2.der        serial 0x2004, revoked (superseded) in issuing-crl.der
#   root-crl.der       CRL of the root, no entries
#   root-arl.der       ARL of the root, revokes 0x1002
#   issuing-crl.der    CRL of the issuing CA, revokes 0x2002 and 0x2004
#   issuing-delta-crl.der  a delta CRL on issuing-crl.der (deltaCRLIndicator)
#   issuing-arl.der    ARL of the issuing CA, no entries
#   *.pem, *.key       the same certificates in PEM and their keys
#   pki.ldif           the directory content (suffix dc=example,dc=com)
#   COMPLETE           written last; its presence means the set is whole
set -euo pipefail

out=${1:?usage: gen_pki.sh OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/work"
rm -rf "$work" "$out/COMPLETE"
mkdir -p "$work"

suffix="dc=example,dc=com"
# Subject names, most significant component first as openssl -subj wants them.
# Each equals the DN of the directory entry that holds the certificate.
pki_subj="/DC=com/DC=example/OU=PKI"
root_subj="$pki_subj/CN=Quarn Root CA"
issuing_subj="$pki_subj/CN=Quarn Issuing CA"
retired_subj="$pki_subj/CN=Quarn Retired CA"

# The distribution point of alice's certificate: a host-less LDAP URL
# (RFC 4516) naming the issuing CA's entry and its revocation-list attribute.
crl_dp_url='ldap:///cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary'

newkey() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

# ca_dir NAME: an openssl ca database in $work/NAME.
ca_dir() {
  local d="$work/$1"
  mkdir -p "$d/new"
  : >"$d/index.txt"
  echo "unique_subject = no" >"$d/index.txt.attr"
  echo 01 >"$d/crlnumber"
  cat >"$d/ca.cnf" <<CNF
[ ca ]
default_ca = this_ca
[ this_ca ]
dir = $d
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $out/$1.pem
private_key = $out/$1.key
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = any
preserve = yes
email_in_dn = no
copy_extensions = none
[ any ]
domainComponent = optional
organizationalUnitName = optional
commonName = supplied
[ sub_ca ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ user ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ user_dp ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = @dp
[ dp ]
URI.0 = $crl_dp_url
[ crl_ext ]
authorityKeyIdentifier = keyid
CNF
}

# issue CA NAME SUBJECT SERIAL EXTENSIONS
issue() {
  local ca=$1 name=$2 subj=$3 serial=$4 ext=$5
  [[ -f "$out/$name.key" ]] || newkey "$out/$name.key"
  openssl req -new -key "$out/$name.key" -subj "$subj" -out "$work/$name.csr"
  echo "$serial" >"$work/$ca/serial"
  openssl ca -batch -notext -config "$work/$ca/ca.cnf" -extensions "$ext" \
    -in "$work/$name.csr" -out "$out/$name.pem" 2>"$work/$name.log" \
    || { cat "$work/$name.log" >&2; exit 1; }
  openssl x509 -in "$out/$name.pem" -outform DER -out "$out/$name.der"
}

revoke() {  # revoke CA NAME REASON
  openssl ca -config "$work/$1/ca.cnf" -revoke "$out/$2.pem" -crl_reason "$3" \
    2>"$work/revoke-$2.log" || { cat "$work/revoke-$2.log" >&2; exit 1; }
}

gencrl() {  # gencrl CA NAME
  openssl ca -config "$work/$1/ca.cnf" -gencrl -crlexts crl_ext -out "$work/$2.pem" \
    2>"$work/$2.log" || { cat "$work/$2.log" >&2; exit 1; }
  openssl crl -in "$work/$2.pem" -outform DER -out "$out/$2.der"
  cp "$work/$2.pem" "$out/$2.pem"
}

# ---- The root and the CAs below it.
newkey "$out/root-ca.key"
openssl req -x509 -new -key "$out/root-ca.key" -subj "$root_subj" -days 7300 -sha256 \
  -set_serial 1 -addext "basicConstraints=critical,CA:true" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$out/root-ca.pem"
openssl x509 -in "$out/root-ca.pem" -outform DER -out "$out/root-ca.der"
ca_dir root-ca
issue root-ca issuing-ca "$issuing_subj" 1001 sub_ca
issue root-ca retired-ca "$retired_subj" 1002 sub_ca
gencrl root-ca root-crl          # before the revocation: no entries
revoke root-ca retired-ca cACompromise
gencrl root-ca root-arl

# ---- Users of the issuing CA.
ca_dir issuing-ca
gencrl issuing-ca issuing-arl    # no CA below it has been revoked
issue issuing-ca alice "$issuing_subj/CN=Alice Able" 2001 user_dp
issue issuing-ca bob "$issuing_subj/CN=Bob Baker" 2002 user
issue issuing-ca carol-1 "$issuing_subj/CN=Carol Cole" 2003 user
cp "$out/carol-1.key" "$out/carol-2.key"
issue issuing-ca carol-2 "$issuing_subj/CN=Carol Cole" 2004 user
revoke issuing-ca bob keyCompromise
revoke issuing-ca carol-2 superseded
gencrl issuing-ca issuing-crl
# A delta CRL on that full CRL (deltaCRLIndicator = its CRL number); not in
# the LDIF, tests that want it load it.
base=$((16#$(cat "$work/issuing-ca/crlnumber") - 1))
printf '[ delta_ext ]\nauthorityKeyIdentifier = keyid\n2.5.29.27 = critical,DER:0201%02x\n' \
  "$base" >>"$work/issuing-ca/ca.cnf"
openssl ca -config "$work/issuing-ca/ca.cnf" -gencrl -crlexts delta_ext \
  -out "$work/issuing-delta-crl.pem" 2>"$work/issuing-delta-crl.log" \
  || { cat "$work/issuing-delta-crl.log" >&2; exit 1; }
openssl crl -in "$work/issuing-delta-crl.pem" -outform DER -out "$out/issuing-delta-crl.der"

# ---- The LDIF.
b64() { base64 -w0 "$out/$1"; }
hex() { od -An -v -tx1 "$out/$1" | tr -d ' \n'; }
HEX() { hex "$1" | tr 'a-f' 'A-F'; }
# A few bytes that are no DER at all (a JPEG start marker and garbage).
printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x30\x82\xff\xff' >"$out/not-der.bin"

ldif="$work/pki.ldif"
{
cat <<L
dn: $suffix
objectClass: dcObject
objectClass: organization
dc: example
o: Quarn Example

dn: ou=PKI,$suffix
objectClass: organizationalUnit
ou: PKI
description: Certification authorities and their users

dn: cn=Quarn Root CA,ou=PKI,$suffix
objectClass: device
objectClass: certificationAuthority
cn: Quarn Root CA
cACertificate;binary:: $(b64 root-ca.der)
certificateRevocationList;binary:: $(b64 root-crl.der)
authorityRevocationList;binary:: $(b64 root-arl.der)

dn: cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: device
objectClass: certificationAuthority
cn: Quarn Issuing CA
cACertificate;binary:: $(b64 issuing-ca.der)
certificateRevocationList;binary:: $(b64 issuing-crl.der)
authorityRevocationList;binary:: $(b64 issuing-arl.der)

dn: cn=Quarn Retired CA,ou=PKI,$suffix
objectClass: device
objectClass: pkiCA
cn: Quarn Retired CA
cACertificate;binary:: $(b64 retired-ca.der)

dn: cn=Alice Able,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Alice Able
sn: Able
mail: alice@example.com
userCertificate;binary:: $(b64 alice.der)

dn: cn=Bob Baker,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Bob Baker
sn: Baker
userCertificate;binary:: $(b64 bob.der)

dn: cn=Carol Cole,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Carol Cole
sn: Cole
userCertificate;binary:: $(b64 carol-1.der)
userCertificate;binary:: $(b64 carol-2.der)

dn: cn=Dave Doe,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Dave Doe
sn: Doe
description: An entry without any certificate
telephoneNumber: +49 30 1234567

dn: cn=Hex Upper,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Hex Upper
sn: Upper
description: {ASN}$(HEX alice.der)

dn: cn=Hex Lower,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Hex Lower
sn: Lower
description: {asn}$(hex issuing-crl.der)

dn: cn=Broken Value,cn=Quarn Issuing CA,ou=PKI,$suffix
objectClass: inetOrgPerson
cn: Broken Value
sn: Value
description: A binary value that is not DER
jpegPhoto:: $(b64 not-der.bin)

dn: ou=People,$suffix
objectClass: organizationalUnit
ou: People

L
for i in $(seq -w 1 50); do
cat <<L
dn: uid=user$i,ou=People,$suffix
objectClass: inetOrgPerson
uid: user$i
cn: User $i
sn: Number$i
mail: user$i@example.com

L
done
} >"$ldif"
mv "$ldif" "$out/pki.ldif"
rm -rf "$work"
touch "$out/COMPLETE"
