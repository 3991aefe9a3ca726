#!/usr/bin/env python3
"""Writes the seed corpora of the two BER fuzz targets.

Seeds are LDAP messages as a server sends them (RFC 4511 section 4): bind and
search results, entries, references, extended responses, with controls; and
the small PROTOS c06-ldapv3 search requests.  Run from the repository root:
    python3 tests/lber/make_ber_corpus.py
"""
import os
import sys


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(b)]) + b
    return tag.to_bytes(max(1, (tag.bit_length() + 7) // 8), "big") + length + content


def integer(v, tag=0x02):
    n = 1
    while not (-(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1))):
        n += 1
    return tlv(tag, v.to_bytes(n, "big", signed=True))


def octets(s, tag=0x04):
    return tlv(tag, s.encode() if isinstance(s, str) else s)


def seq(*parts, tag=0x30):
    return tlv(tag, b"".join(parts))


def result(code, matched="", text="", extra=b""):
    return integer(code, 0x0A) + octets(matched) + octets(text) + extra


def message(msgid, op, controls=None):
    body = integer(msgid) + op
    if controls:
        body += seq(*controls, tag=0xA0)
    return seq(body)


def control(oid, critical=None, value=None):
    parts = [octets(oid)]
    if critical is not None:
        parts.append(tlv(0x01, b"\xff" if critical else b"\x00"))
    if value is not None:
        parts.append(octets(value))
    return seq(*parts)


def entry(dn, attrs):
    return seq(octets(dn), seq(*[seq(octets(a), seq(*[octets(v) for v in vals], tag=0x31))
                                 for a, vals in attrs]), tag=0x64)


MESSAGES = {
    "bind_ok": message(1, seq(result(0), tag=0x61)),
    "bind_bad_creds": message(1, seq(result(49, "", "invalid credentials"), tag=0x61)),
    "bind_sasl_creds": message(2, seq(result(14, extra=octets(b"\x01\x02challenge", 0x87)), tag=0x61)),
    "search_entry": message(2, entry("cn=CA,o=Example,c=US", [
        ("objectClass", ["top", "certificationAuthority"]),
        ("cACertificate;binary", [bytes(range(256)) * 2]),
        ("certificateRevocationList;binary", [b"\x30\x82\x01\x00" + b"\x00" * 32]),
    ])),
    "search_entry_many": message(3, entry("uid=x,dc=example,dc=com",
                                          [("a%d" % i, ["v%d-%d" % (i, j) for j in range(3)]) for i in range(10)])),
    "search_ref": message(3, seq(octets("ldap://h1/o=x"), octets("ldap://h2/o=x??sub"), tag=0x73)),
    "search_done": message(3, seq(result(0), tag=0x65)),
    "search_done_referral": message(4, seq(result(10, "o=x", "", seq(octets("ldap://other/o=x"), tag=0xA3)), tag=0x65)),
    "search_done_paged": message(5, seq(result(0), tag=0x65),
                                 [control("1.2.840.113556.1.4.319", False, seq(integer(0), octets(b"")))]),
    "extended": message(6, seq(result(0, extra=octets("1.3.6.1.4.1.1466.20037", 0x8A) + octets(b"v", 0x8B)), tag=0x78)),
    "notice_of_disconnect": message(0, seq(result(52, "", "shutting down",
                                                  octets("1.3.6.1.4.1.1466.20036", 0x8A)), tag=0x78)),
    "compare_true": message(7, seq(result(6), tag=0x6F)),
    "add_done_control": message(8, seq(result(0), tag=0x69), [control("1.2.3", True), control("1.2.4")]),
}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = os.getcwd()
    scanf = os.path.join(root, "tests/fuzz/corpus/ber_scanf")
    get_next = os.path.join(root, "tests/fuzz/corpus/ber_get_next")
    os.makedirs(scanf, exist_ok=True)
    os.makedirs(get_next, exist_ok=True)
    # ber_scanf: selector, conversion flag, letter count; then the element.
    for name, msg in MESSAGES.items():
        for sel in (0, 2, 4, 5, 11, 12, 13):
            write(os.path.join(scanf, "%s_%02d" % (name, sel)), bytes([sel, sel & 1, 0]) + msg)
    write(os.path.join(scanf, "random_letters"), bytes([17, 1, 8, 13, 6, 9, 13, 0, 17, 14, 14]) +
          MESSAGES["search_entry_many"])
    # ber_get_next: a chunk-size seed, then back-to-back messages.
    stream = b"".join(MESSAGES[n] for n in ("search_entry", "search_ref", "search_done_paged"))
    write(os.path.join(get_next, "search_stream"), b"\x07" + stream)
    write(os.path.join(get_next, "search_stream_small_chunks"), b"\x00" + stream)
    for name in ("bind_ok", "search_entry_many", "notice_of_disconnect", "extended"):
        write(os.path.join(get_next, name), b"\x03" + MESSAGES[name])
    write(os.path.join(get_next, "huge_length_claim"), b"\x01\x30\x84\xff\xff\xff\xfe" + b"\x02\x01\x01" * 4)
    write(os.path.join(get_next, "high_tag"), b"\x02\x7f\x81\x01\x00\x30\x00")
    protos = sys.argv[1] if len(sys.argv) > 1 else "tests/lber/data/protos-c06-ldapv3"
    for name in ("00000000", "00000001", "00000004", "00000005", "00000010"):
        p = os.path.join(protos, name)
        if os.path.exists(p):
            data = open(p, "rb").read()
            if len(data) <= 8192:
                write(os.path.join(get_next, "protos_" + name), b"\x05" + data)
                write(os.path.join(scanf, "protos_" + name), bytes([12, 0, 0]) + data)


if __name__ == "__main__":
    main()
