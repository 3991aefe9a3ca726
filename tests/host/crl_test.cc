// Revocation lists are read in place from their DER.  libcrypto's own CRL
// decoder is the reference: the host takes what it takes, refuses what it
// refuses (as VOR_ASN_ERROR_WRONG_TYPE) and answers as its object would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/crl_reference.h"
#include "tests/host/pki_maker.h"
#include "vorhost.h"

using quarn::test::Bytes;
using quarn::test::CrlReading;
using quarn::test::FromHex;

namespace {

// Two ways of making DER feed one comparison. Small builder functions assemble lists from literal
// octets, while parseNode, damagedCopies and encode take a real list apart, change one element and
// put it together again. The bytes go through host() and libcrypto(), and the two CrlReading
// values must be equal; bytes the host refuses as framing are exempt, since the libcrypto reading
// has no code for that. The last tests use a VORASNCertificateList directly, to check what it
// holds after a decode, a failed decode and a very long list. HOST_TEST_DATA_DIR must be defined
// by the build.
std::string data(const std::string& name) { return std::string(HOST_TEST_DATA_DIR) + "/" + name; }

CrlReading host(const Bytes& b) { return quarn::test::readWithHost(b.data(), b.size()); }
CrlReading libcrypto(const Bytes& b) { return quarn::test::readWithLibcrypto(b.data(), b.size()); }

// ---- A small DER builder -------------------------------------------------------

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// DER wants the shortest form. Below 0x80 the length is its own octet; above that, the big-endian
// octets follow a count with the top bit set. So 0x7f gives 7f, 200 gives 81 c8 and 300 gives 82
// 01 2c. Zero takes the short form, so the loop never yields an empty number.
Bytes lengthOctets(size_t n) {
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes len;
  for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n & 0xff));
  len.insert(len.begin(), static_cast<uint8_t>(0x80 | len.size()));
  return len;
}

// The length is computed from the body, so nested calls stay well-formed however odd the tags are.
// A row that wants broken framing has to write its octets by hand. The tag is a single octet;
// longer identifiers cannot be built here.
Bytes tlv(uint8_t tag, const Bytes& body) { return cat({{tag}, lengthOctets(body.size()), body}); }
Bytes tlv(uint8_t tag, const std::string& text) {
  return tlv(tag, Bytes(text.begin(), text.end()));
}
Bytes hex(const char* h) { return FromHex(h); }

// An OID followed by a NULL as its parameters. The same element appears twice in a list: the
// caller puts it among the inner fields, and list() repeats it before the signature.
const Bytes kAlg = tlv(0x30, cat({tlv(0x06, hex("2a864886f70d01010b")), hex("0500")}));
const Bytes kIssuer =
    tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex("550403")), tlv(0x0c, "CA")}))));
const Bytes kTime = tlv(0x17, "260101000000Z");
const Bytes kLater = tlv(0x17, "360101000000Z");
// The first octet of a BIT STRING counts the unused bits, so this is one zero octet of signature.
// Decoding does not verify it, which is why a dummy will do.
const Bytes kSig = tlv(0x03, hex("0000"));

// Takes the contents of the inner sequence, not the finished element. Its callers supply every
// inner field, including the inner kAlg, so a row can leave one out, repeat it or change its type.
Bytes list(const Bytes& tbsFields) { return tlv(0x30, cat({tlv(0x30, tbsFields), kAlg, kSig})); }
// The serial is given as raw contents octets, so sign and padding are up to the caller: "0080" is
// 128 and "80" is -128. Empty extensions add no octets at all, which differs from an empty
// extensions sequence.
Bytes entry(const char* serialHex, const Bytes& extensions = {}) {
  return tlv(0x30, cat({tlv(0x02, hex(serialHex)), kTime, extensions}));
}
// `critical` is a complete element, tag and length included, placed between the OID and the value.
// This lets a row pass an INTEGER where a BOOLEAN belongs; left empty, the field is absent. The
// value is wrapped in an OCTET STRING here and need not be DER itself.
Bytes extension(const char* oid, const Bytes& value, const Bytes& critical = {}) {
  return tlv(0x30, cat({tlv(0x06, hex(oid)), critical, tlv(0x04, value)}));
}
// version v2, signature, issuer, thisUpdate, nextUpdate, then `rest`.
Bytes v2(const Bytes& rest) {
  // Version numbers count from zero, so the INTEGER 1 says v2.
  return list(cat({tlv(0x02, hex("01")), kAlg, kIssuer, kTime, kLater, rest}));
}

// ---- A DER tree, to damage real lists element by element -----------------------

struct Node {
  // Kept as whole octets, so an identifier longer than one octet is written back unchanged.
  Bytes identifier;  // the identifier octets
  // Set from the identifier when parsing and left alone when damagedCopies replaces the tag. It
  // tells encode() whether to write `kids` or `contents`, so a sequence retagged as an INTEGER
  // still carries its children as its body.
  bool constructed = false;
  Bytes contents;          // primitive
  std::vector<Node> kids;  // constructed
};

// Reads one element at p and returns the octets it took, header included, which is how the caller
// finds the next sibling. There must be a complete header at p; the bound n is compared with the
// end of the contents.
size_t parseNode(const uint8_t* p, size_t n, Node* out) {
  size_t i = 1;
  // Low five bits all set mean that the tag number follows in further octets, the last of which
  // has its top bit clear. The increment in the condition also steps over that last octet, leaving
  // i at the length.
  if ((p[0] & 0x1f) == 0x1f)
    while (p[i++] & 0x80) {
    }
  out->identifier.assign(p, p + i);
  out->constructed = (p[0] & 0x20) != 0;
  size_t len = p[i++];
  // Long form: the low seven bits count the length octets. For 82 01 2c, k is 2 and len goes from
  // 0 to 1 to 300.
  if (len & 0x80) {
    size_t k = len & 0x7f;
    len = 0;
    while (k-- > 0) len = len << 8 | p[i++];
  }
  if (i + len > n) throw std::runtime_error("not DER");
  if (out->constructed) {
    // A child gets what is left of its parent's contents as its bound, so it cannot claim octets
    // of the parent's next sibling. The loop ends when the children fill `len` exactly.
    for (size_t used = 0; used < len;) {
      out->kids.emplace_back();
      used += parseNode(p + i + used, len - used, &out->kids.back());
    }
  } else {
    out->contents.assign(p + i, p + i + len);
  }
  return i + len;
}

// Lengths are worked out afresh from the innermost element outwards, so dropping or adding an
// element also corrects the length of each element around it. The damage is then to the list's
// shape and not merely to a length octet.
Bytes encode(const Node& node) {
  Bytes body = node.contents;
  if (node.constructed) {
    body.clear();
    for (const Node& k : node.kids) {
      Bytes b = encode(k);
      body.insert(body.end(), b.begin(), b.end());
    }
  }
  return cat({node.identifier, lengthOctets(body.size()), body});
}

// The path (child indexes from the outermost element) of every element but
// the outermost, parents before their children.
void elementPaths(const Node& node, std::vector<size_t>& path,
                  std::vector<std::vector<size_t>>* out) {
  // `path` is one scratch vector shared by the whole recursion; each push is undone by the pop,
  // and `out` gets copies. A root with two children, the first having one child, gives {0}, {0,0},
  // {1}.
  for (size_t i = 0; i < node.kids.size(); ++i) {
    path.push_back(i);
    out->push_back(path);
    elementPaths(node.kids[i], path, out);
    path.pop_back();
  }
}

// Every list made from `der` by one change to one element: dropped, doubled,
// swapped with the next, a NULL put after it, or its tag replaced.
std::vector<Bytes> damagedCopies(const Bytes& der) {
  Node root;
  parseNode(der.data(), der.size(), &root);
  std::vector<std::vector<size_t>> paths;
  std::vector<size_t> path;
  elementPaths(root, path, &paths);
  // Where an element already bears the tag, the "damaged" copy equals the original list. That is
  // harmless, as both decoders then have to take it.
  const uint8_t kTags[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0c, 0x13, 0x17,
                           0x18, 0x1e, 0x30, 0x31, 0x80, 0xa0, 0xa1, 0xa3};
  // Values of `change` below this are the structural moves; the rest, less kMoves, index kTags.
  // With 17 tags that makes 21 changes for an element, or 20 if it is the last child and has no
  // neighbour to swap with. A new move needs both a case and a higher kMoves.
  constexpr int kMoves = 4;
  std::vector<Bytes> out;
  for (const std::vector<size_t>& at : paths) {
    for (int change = 0; change < kMoves + static_cast<int>(sizeof kTags); ++change) {
      // Nodes own their children by value, so this is a deep copy and `root` stays whole for the
      // next change.
      Node copy = root;
      Node* parent = &copy;
      // Stops one index short, at the parent, because dropping, inserting and swapping work on the
      // parent's list. For {0,2} the parent is the root's first child and i is 2. A path is never
      // empty, since elementPaths leaves out the outermost element.
      for (size_t k = 0; k + 1 < at.size(); ++k) parent = &parent->kids[at[k]];
      std::vector<Node>& kids = parent->kids;
      const size_t i = at.back();
      const auto pos = kids.begin() + static_cast<std::ptrdiff_t>(i);
      switch (change) {
        case 0:
          kids.erase(pos);
          break;
        case 1: {
          Node twin = kids[i];
          kids.insert(pos, twin);
          break;
        }
        case 2:
          // This continues the loop over changes, not the switch, so no copy is stored for a swap
          // that cannot be made.
          if (i + 1 == kids.size()) continue;
          std::swap(kids[i], kids[i + 1]);
          break;
        case 3: {
          Node null;
          // With no contents and `constructed` false this encodes as 05 00.
          null.identifier = {0x05};
          kids.insert(pos + 1, null);
          break;
        }
        default:
          kids[i].identifier = {kTags[change - kMoves]};
      }
      out.push_back(encode(copy));
    }
  }
  return out;
}

// ---- Tests ------------------------------------------------------------------------

TEST(HostCrl, EveryPkitsListReadsAsLibcryptoReadsIt) {
  size_t lists = 0, revoked = 0;
  for (const auto& f : std::filesystem::directory_iterator(data("pkits-crls"))) {
    SCOPED_TRACE(f.path().filename().string());
    Bytes der = quarn::test::readFile(f.path().string());
    CrlReading mine = host(der);
    ASSERT_EQ(mine.code, 0);
    EXPECT_TRUE(mine == libcrypto(der));
    ++lists;
    revoked += mine.serials.size();
  }
  // The totals do not depend on the order in which the folder is listed. They also make the test
  // fail if the folder is incomplete, when the loop would otherwise pass with little or nothing
  // compared.
  EXPECT_EQ(lists, 173u);
  EXPECT_EQ(revoked, 40u);  // what the suite revokes
}

// Damaged copies of lists with entry extensions, list extensions, a delta
// indicator and DSA parameters: each is refused or taken as libcrypto does.
TEST(HostCrl, DamagedPkitsListsGetLibcryptosVerdict) {
  const char* files[] = {"GoodCACRL.crl", "UnknownCRLEntryExtensionCACRL.crl",
                         "deltaCRLCA1deltaCRL.crl", "DSAParametersInheritedCACRL.crl",
                         "NegativeSerialNumberCACRL.crl"};
  size_t taken = 0, refused = 0, framing = 0;
  for (const char* file : files) {
    Bytes der = quarn::test::readFile(data(std::string("pkits-crls/") + file));
    for (const Bytes& damaged : damagedCopies(der)) {
      CrlReading mine = host(damaged);
      // readWithLibcrypto gives either 0 or VOR_ASN_ERROR_WRONG_TYPE, so a framing code could
      // never compare equal.
      if (quarn::test::refusedAsFraming(mine.code)) {
        ++framing;
        continue;
      }
      CrlReading theirs = libcrypto(damaged);
      // If both refuse, the other fields are still empty and the codes decide. If both take the
      // list, issuer, times and serials must match too.
      ASSERT_TRUE(mine == theirs) << file << ": host code " << mine.code << ", libcrypto code "
                                  << theirs.code << ", bytes " << quarn::test::ToHex(damaged);
      (mine.code == 0 ? taken : refused)++;
    }
  }
  // The sweep must reach both sides of the verdict, not only the DER check.
  EXPECT_GT(taken, 50u);
  EXPECT_GT(refused, 500u);
  EXPECT_GT(framing, 100u);
}

TEST(HostCrl, ShapeRulesOfTheList) {
  // The shortest body that is taken: no version and nothing after thisUpdate. Rows append to it,
  // or write the fields out when one of these three has to change.
  const Bytes base = cat({kAlg, kIssuer, kTime});
  struct Row {
    const char* what;
    Bytes der;
    int code;
  };
  const Row rows[] = {
      {"version 1: no version, nothing after thisUpdate", list(base), 0},
      {"empty revokedCertificates", list(cat({base, tlv(0x30, Bytes{})})), 0},
      {"entries without nextUpdate", list(cat({base, tlv(0x30, entry("01"))})), 0},
      {"a version number libcrypto does not check", list(cat({tlv(0x02, hex("05")), base})), 0},
      {"no parameters in the algorithm",
       list(cat({tlv(0x30, tlv(0x06, hex("2a864886f70d01010b"))), kIssuer, kTime})), 0},
      {"a sequence as the algorithm's parameters",
       list(cat({tlv(0x30, cat({tlv(0x06, hex("2a03")), tlv(0x30, tlv(0x1e, "abc"))})), kIssuer,
                 kTime})),
       0},
      {"an unknown critical extension",
       v2(tlv(0xa0, tlv(0x30, extension("2a03", Bytes{'x'}, hex("0101ff"))))), 0},
      {"an extension value that is no DER (not looked into)",
       v2(tlv(0xa0, tlv(0x30, extension("551d14", Bytes{'j', 'u', 'n', 'k'})))), 0},
      {"an entry with empty extensions", v2(tlv(0x30, entry("01", tlv(0x30, Bytes{})))), 0},
      // Refused as the wrong type: the shape is not a CertificateList's.
      {"no thisUpdate", list(cat({kAlg, kIssuer})), VOR_ASN_ERROR_WRONG_TYPE},
      {"thisUpdate as a PrintableString", list(cat({kAlg, kIssuer, tlv(0x13, "260101000000Z")})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"three times", list(cat({base, kTime, kTime})), VOR_ASN_ERROR_WRONG_TYPE},
      {"revokedCertificates as a SET", list(cat({base, tlv(0x31, entry("01"))})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an entry without revocationDate",
       list(cat({base, tlv(0x30, tlv(0x30, tlv(0x02, hex("01"))))})), VOR_ASN_ERROR_WRONG_TYPE},
      {"an entry's serial as an OBJECT IDENTIFIER",
       list(cat({base, tlv(0x30, tlv(0x30, cat({tlv(0x06, hex("01")), kTime})))})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an element after an entry's extensions",
       v2(tlv(0x30, entry("01", cat({tlv(0x30, extension("551d15", tlv(0x0a, hex("01")))),
                                     hex("0500")})))),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an extension without extnValue",
       v2(tlv(0xa0, tlv(0x30, tlv(0x30, tlv(0x06, hex("2a03")))))), VOR_ASN_ERROR_WRONG_TYPE},
      {"critical as an INTEGER",
       v2(tlv(0xa0, tlv(0x30, extension("2a03", Bytes{}, hex("020101"))))),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"empty [0]", v2(tlv(0xa0, Bytes{})), VOR_ASN_ERROR_WRONG_TYPE},
      {"crlExtensions twice",
       v2(cat({tlv(0xa0, tlv(0x30, extension("2a03", Bytes{}))),
               tlv(0xa0, tlv(0x30, extension("2a03", Bytes{})))})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"crlExtensions as [1]", v2(tlv(0xa1, tlv(0x30, extension("2a03", Bytes{})))),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an element after the extensions",
       v2(cat({tlv(0xa0, tlv(0x30, extension("2a03", Bytes{}))), hex("0500")})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an element after the signature", tlv(0x30, cat({tlv(0x30, base), kAlg, kSig, hex("0500")})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"no signature", tlv(0x30, cat({tlv(0x30, base), kAlg})), VOR_ASN_ERROR_WRONG_TYPE},
      {"the signature as an OCTET STRING", tlv(0x30, cat({tlv(0x30, base), kAlg, tlv(0x04, "x")})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"a BMPString parameter of an odd length",
       list(cat({tlv(0x30, cat({tlv(0x06, hex("2a03")), tlv(0x1e, "abc")})), kIssuer, kTime})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"a UniversalString parameter of six octets",
       list(cat({tlv(0x30, cat({tlv(0x06, hex("2a03")), tlv(0x1c, "abcdef")})), kIssuer, kTime})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an algorithm with two parameters",
       list(cat(
           {tlv(0x30, cat({tlv(0x06, hex("2a03")), hex("0500"), hex("0500")})), kIssuer, kTime})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an issuer whose value is an INTEGER",
       list(cat(
           {kAlg,
            tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex("550403")), tlv(0x02, hex("01"))})))),
            kTime})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"an issuer BMPString of an odd length",
       list(cat({kAlg,
                 tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex("550403")), tlv(0x1e, "abc")})))),
                 kTime})),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"a certificate's shape", quarn::test::readFile(data("GoodCACert.crt")),
       VOR_ASN_ERROR_WRONG_TYPE},
      // Refused before the shape is looked at.
      {"an entry cut short inside",
       tlv(0x30, cat({tlv(0x30, cat({base, tlv(0x30, hex("3005020101"))})), kAlg, kSig})),
       VOR_ASN_ERROR_MALFORMED},
      {"a list with a byte after it", cat({list(base), hex("00")}), VOR_ASN_ERROR_TRAILING_DATA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CrlReading mine = host(row.der);
    EXPECT_EQ(mine.code, row.code);
    // The last two rows stop here, having been refused as framing. In the one cut short, 30 05 02
    // 01 01 promises five octets and holds three.
    if (!quarn::test::refusedAsFraming(mine.code)) {
      EXPECT_TRUE(mine == libcrypto(row.der));
    }
  }
}

TEST(HostCrl, TimesAsTheAccessorsGiveThem) {
  struct Row {
    Bytes thisUpdate;
    // Empty means that the list is taken although its time cannot be given; it does not mean a
    // refusal.
    const char* text;
  };
  const Row rows[] = {
      {tlv(0x17, "260101000000Z"), "2026-01-01T00:00:00Z"},
      {tlv(0x17, "491231235959Z"), "2049-12-31T23:59:59Z"},
      {tlv(0x17, "500101000000Z"), "1950-01-01T00:00:00Z"},
      {tlv(0x18, "21000101000000Z"), "2100-01-01T00:00:00Z"},
      {tlv(0x17, "261301000000Z"), ""},  // month 13: taken, no time to give
      {tlv(0x17, "hello"), ""},
      {tlv(0x17, Bytes{}), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The same element serves as thisUpdate and nextUpdate, so one row covers both accessors. The
    // rows for 49 and 50 sit on either side of the point where a two-digit year changes century.
    Bytes der = list(cat({kAlg, kIssuer, row.thisUpdate, row.thisUpdate}));
    CrlReading mine = host(der);
    ASSERT_EQ(mine.code, 0);
    EXPECT_EQ(mine.thisUpdate, row.text);
    EXPECT_EQ(mine.nextUpdate, row.text);
    EXPECT_TRUE(mine == libcrypto(der));
  }
}

TEST(HostCrl, SerialNumbersAsText) {
  struct Row {
    // The octets are two's complement, and the text is a sign and the magnitude in whole octets.
    // FF7F is 0xFF7F - 0x10000 = -0x81, hence "-81". A padding octet goes, so 0080 gives "80", and
    // zero alone is a single digit.
    const char* contents;
    const char* text;
  };
  const Row rows[] = {
      {"00", "0"},
      {"01", "01"},
      {"7F", "7F"},
      {"0080", "80"},
      {"0100", "0100"},
      {"00FF", "FF"},
      {"FF", "-01"},
      {"80", "-80"},
      {"FF7F", "-81"},
      {"FF00", "-0100"},
      {"8000", "-8000"},
      {"FF01", "-FF"},
      {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"800000000000000000000000000000000000000000", "-800000000000000000000000000000000000000000"},
  };
  // All serials go into one list, so the comparison below checks their order as well as their
  // text.
  Bytes entries;
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    Bytes e = entry(row.contents);
    entries.insert(entries.end(), e.begin(), e.end());
    expected.push_back(row.text);
  }
  Bytes der = list(cat({kAlg, kIssuer, kTime, tlv(0x30, entries)}));
  CrlReading mine = host(der);
  ASSERT_EQ(mine.code, 0);
  EXPECT_EQ(mine.serials, expected);
  EXPECT_TRUE(mine == libcrypto(der));
}

// The object keeps its own bytes: the caller's buffer may go once decoded.
TEST(HostCrl, AccessorsDoNotNeedTheCallersBytes) {
  Bytes der = quarn::test::readFile(data("GoodCACRL.crl"));
  CrlReading expected = host(der);
  VORASNCertificateList crl;
  {
    Bytes scratch = der;
    VORASNUtility::setDEREncoding(VORASNCBuffer(scratch.data(), scratch.size()), crl);
    // Overwritten before it is freed, so an object still pointing into the buffer would read zeros
    // and not leftover octets that happen to be right.
    std::fill(scratch.begin(), scratch.end(), 0);
  }
  EXPECT_EQ(crl.getIssuer().toString(), "CN=Good CA,O=Test Certificates 2011,C=US");
  EXPECT_EQ(crl.getThisUpdate().str(), expected.thisUpdate);
  EXPECT_EQ(crl.getNextUpdate().str(), expected.nextUpdate);
  std::vector<std::string> serials;
  for (const VORString& s : crl.getRevokedSerialNumbers()) serials.push_back(s.str());
  EXPECT_EQ(serials, expected.serials);
}

TEST(HostCrl, ADecodeReplacesOrKeepsTheWholeList) {
  Bytes good = quarn::test::readFile(data("GoodCACRL.crl"));
  Bytes other = quarn::test::readFile(data("TrustAnchorRootCRL.crl"));
  Bytes wrong = list(cat({kAlg, kIssuer}));  // well-formed, no thisUpdate
  VORASNCertificateList crl;
  VORASNUtility::setDEREncoding(VORASNCBuffer(good.data(), good.size()), crl);
  // The bytes pass as DER and fail on their shape, so the refusal comes late in the decode. The
  // checks that follow show that issuer, serials and encoding are still those of the first list.
  EXPECT_THROW(VORASNUtility::setDEREncoding(VORASNCBuffer(wrong.data(), wrong.size()), crl),
               VORASNException);
  EXPECT_EQ(crl.getIssuer().toString(), "CN=Good CA,O=Test Certificates 2011,C=US");
  EXPECT_EQ(crl.getRevokedSerialNumbers().size(), 2u);
  EXPECT_EQ(crl.getDEREncoding(), VORBuffer(good.size(), good.data()));

  VORASNUtility::setDEREncoding(VORASNCBuffer(other.data(), other.size()), crl);
  EXPECT_EQ(crl.getIssuer().toString(), "CN=Trust Anchor,O=Test Certificates 2011,C=US");
  // One serial, not three: a decode that succeeds replaces the earlier entries and does not add to
  // them.
  ASSERT_EQ(crl.getRevokedSerialNumbers().size(), 1u);
  EXPECT_EQ(crl.getRevokedSerialNumbers()[0], "68");
}

TEST(HostCrl, ManyEntriesComeBackInOrder) {
  // Enough entries for a three-octet length of revokedCertificates.
  constexpr size_t kEntries = 20000;
  // A template of 23 octets: 2 of header, 6 of serial and 15 of time. The 20000 copies make 460000
  // octets, whose length is written 83 07 04 e0. The leading 01 of the serial is never
  // overwritten, so each number stays positive and four octets long.
  const Bytes one = entry("01000000");
  Bytes entries;
  entries.reserve(kEntries * one.size());
  for (size_t i = 0; i < kEntries; ++i) {
    entries.insert(entries.end(), one.begin(), one.end());
    // The serial's last three octets: 30 LL 02 04 01 xx xx xx.
    uint8_t* serial = &entries[entries.size() - one.size() + 5];
    serial[0] = static_cast<uint8_t>(i >> 16);
    serial[1] = static_cast<uint8_t>(i >> 8);
    serial[2] = static_cast<uint8_t>(i);
  }
  Bytes der = v2(tlv(0x30, entries));
  VORASNCertificateList crl;
  VORASNUtility::setDEREncoding(VORASNCBuffer(der.data(), der.size()), crl);
  std::vector<VORString> serials = crl.getRevokedSerialNumbers();
  ASSERT_EQ(serials.size(), kEntries);
  EXPECT_EQ(serials.front(), "01000000");
  EXPECT_EQ(serials[0x1234], "01001234");
  // The last index is 19999, which is 0x4E1F.
  EXPECT_EQ(serials.back(), "01004E1F");
  EXPECT_EQ(crl.getNextUpdate(), "2036-01-01T00:00:00Z");
}

}  // namespace
