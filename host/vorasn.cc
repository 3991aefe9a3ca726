// ASN.1 objects, containers and DER decoding of the host stand-in:
// certificates and names on libcrypto's X.509 decoder, revocation lists read
// in place (crl_layout.h).
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "host/crl_layout.h"
#include "host/der_check.h"
#include "host/vorname_internal.h"
#include "vorhost.h"

namespace {

// Decodes DER certificates, X.500 names and revocation lists into objects that keep a copy of the
// bytes, and groups such objects in containers. A decode first checks that the input is one whole
// DER element, then parses it, and replaces the held value only after that, so refused input
// leaves the earlier value in place. Certificates and names hold a libcrypto object beside the
// bytes. Certificates and lists must be decoded before their contents are asked for, or the
// getters throw, while a name starts out as a valid empty one. Names taken from a certificate or
// list are decoded anew and do not depend on it afterwards.
[[noreturn]] void throwAsn(int code, const std::string& message) {
  throw VORASNException(__FILE__, __LINE__, code, VORString(message));
}

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so that
// nothing left over is blamed on a later call. The result is empty when no error was queued, which
// callers must allow for.
std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// Strict framing first: exactly one DER element, nothing after it.
void checkFraming(const unsigned char* der, size_t length, const char* what) {
  // The three failures have codes of their own and are told apart in this order: no bytes, a
  // broken element, then a good element with more behind it. If the element takes 20 of 23 bytes,
  // the last check reports 3 trailing bytes.
  if (length == 0) throwAsn(VOR_ASN_ERROR_EMPTY, std::string("no DER bytes to decode as ") + what);
  size_t used = 0;
  std::string why;
  if (!vorhost::checkDerElement(der, length, &used, &why))
    throwAsn(VOR_ASN_ERROR_MALFORMED, std::string("not DER (") + why + ") decoding " + what);
  if (used != length)
    throwAsn(VOR_ASN_ERROR_TRAILING_DATA,
             std::to_string(length - used) + " bytes after the DER element decoding " + what);
}

// The decoded element must be exactly what the caller handed over.
template <class T, class D>
T* decodeWith(D d2i, const unsigned char* der, size_t length, const char* what) {
  // Runs before libcrypto sees the input, so a d2i failure further down means well-formed DER of
  // the wrong type, not broken framing.
  checkFraming(der, length, what);
  // d2i takes a signed long; a larger size_t would not survive the cast below.
  if (length > static_cast<size_t>(LONG_MAX)) throwAsn(VOR_ASN_ERROR_MALFORMED, "input too large");
  // d2i moves this pointer past what it consumed; `der` stays at the start so that the difference
  // gives the number of bytes read.
  const unsigned char* p = der;
  // Errors queued by earlier, unrelated calls are dropped, so the reason reported below belongs to
  // this decode.
  ERR_clear_error();
  T* object = d2i(nullptr, &p, static_cast<long>(length));
  if (!object) {
    std::string reason = opensslReason();
    throwAsn(VOR_ASN_ERROR_WRONG_TYPE, std::string("DER element is not a valid ") + what +
                                           (reason.empty() ? "" : ": " + reason));
  }
  if (static_cast<size_t>(p - der) != length) {
    ERR_clear_error();
    throwAsn(VOR_ASN_ERROR_TRAILING_DATA, std::string("bytes left after decoding ") + what);
  }
  return object;
}

// A missing time, or one that libcrypto cannot break down, gives an empty string and no exception.
VORString timeText(const ASN1_TIME* t) {
  if (!t) return VORString();
  struct tm tm = {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return VORString();
  // Large enough for any field values: six ints of at most 11 characters, six separators and the
  // terminator make 73.
  char buf[80];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return VORString(buf);
}

// Goes through a BIGNUM to get hex text in whole bytes: the serial 0x1A2 becomes "01A2". A null
// serial or a failed conversion gives an empty string.
VORString serialText(const ASN1_INTEGER* serial) {
  if (!serial) return VORString();
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return VORString();
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return VORString();
  VORString s(hex);
  OPENSSL_free(hex);
  return s;
}

VORASNx500Name nameOf(const X509_NAME* name) {
  // A null output pointer makes i2d allocate the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  if (n <= 0) {
    ERR_clear_error();
    throwAsn(VOR_ASN_ERROR_MALFORMED, "cannot encode a name");
  }
  // The bytes are copied so that libcrypto's buffer can be released before the name is decoded, a
  // step that may throw.
  VORBuffer copy(static_cast<size_t>(n), der);
  OPENSSL_free(der);
  return VORASNx500Name(copy.get());
}

[[noreturn]] void notDecoded(const char* what) {
  throwAsn(VOR_ASN_ERROR_NOT_DECODED, std::string(what) + " holds no decoded value");
}

}  // namespace

// ---- VORASNObject --------------------------------------------------------------

VORASNObject::VORASNObject(int securityType) : m_securityType(securityType), m_decoded(false) {}
VORASNObject::~VORASNObject() = default;
VORASNObject::VORASNObject(const VORASNObject& other) = default;
VORASNObject& VORASNObject::operator=(const VORASNObject& other) = default;
int VORASNObject::getSecurityType() const { return m_securityType; }
bool VORASNObject::isDecoded() const { return m_decoded; }
const VORBuffer& VORASNObject::getDEREncoding() const { return m_der; }
VORString VORASNObject::getClassName() const { return "VORASNObject"; }
bool VORASNObject::isKindOf(const VORString& name) const { return name == "VORASNObject"; }
// Copies the caller's bytes, which may be freed afterwards, and sets the flag with them so that
// the two stay in step.
void VORASNObject::setEncoding(const unsigned char* der, size_t length) {
  m_der = VORBuffer(length, der);
  m_decoded = true;
}
// Resets only the bytes and the flag; what a derived class has parsed is not touched here.
void VORASNObject::clearEncoding() {
  m_der = VORBuffer();
  m_decoded = false;
}

// ---- VORASNx509Certificate -----------------------------------------------------

struct VORASNx509Certificate::Impl {
  // Owned by the enclosing object and null until the first successful decode; the getters test it
  // for that reason.
  X509* cert = nullptr;
};

VORASNx509Certificate::VORASNx509Certificate(int securityType)
    : VORASNObject(securityType), m_impl(new Impl) {}
VORASNx509Certificate::~VORASNx509Certificate() {
  X509_free(m_impl->cert);
  delete m_impl;
}
void VORASNx509Certificate::decode(const unsigned char* der, size_t length) {
  // Throws on bad input before anything is changed, so the old certificate is freed only once its
  // replacement exists.
  X509* cert = decodeWith<X509>(d2i_X509, der, length, "certificate");
  X509_free(m_impl->cert);
  m_impl->cert = cert;
  setEncoding(der, length);
}
VORASNx500Name VORASNx509Certificate::getSubject() const {
  if (!m_impl->cert) notDecoded("certificate");
  // libcrypto returns a pointer into the certificate; nameOf turns it into an independent name.
  return nameOf(X509_get_subject_name(m_impl->cert));
}
VORASNx500Name VORASNx509Certificate::getIssuer() const {
  if (!m_impl->cert) notDecoded("certificate");
  return nameOf(X509_get_issuer_name(m_impl->cert));
}
VORString VORASNx509Certificate::getSerialNumber() const {
  if (!m_impl->cert) notDecoded("certificate");
  return serialText(X509_get0_serialNumber(m_impl->cert));
}
VORString VORASNx509Certificate::getNotBefore() const {
  if (!m_impl->cert) notDecoded("certificate");
  return timeText(X509_get0_notBefore(m_impl->cert));
}
VORString VORASNx509Certificate::getNotAfter() const {
  if (!m_impl->cert) notDecoded("certificate");
  return timeText(X509_get0_notAfter(m_impl->cert));
}
VORString VORASNx509Certificate::getClassName() const { return "VORASNx509Certificate"; }
// Tests its own name, then asks the base class, so a certificate also answers true to
// "VORASNObject".
bool VORASNx509Certificate::isKindOf(const VORString& name) const {
  return name == "VORASNx509Certificate" || VORASNObject::isKindOf(name);
}

// ---- VORASNCertificateList ----------------------------------------------------

// A list is kept as its DER alone (getDEREncoding) with the places of its
// parts; the accessors read them from there.  libcrypto's CRL object would
// hold the list several times over (its own copies of large elements, the
// cached and re-encoded signed part), and a CA's list can be tens of
// megabytes.
struct VORASNCertificateList::Impl {
  // Holds offsets from the start of the stored DER, not pointers, and so must be replaced whenever
  // the encoding is.
  vorhost::CrlLayout layout;
};

namespace {

const char kCrlKind[] = "certificate revocation list";

// The issuer must be a Name as the name decoder reads one.
void checkIssuer(const unsigned char* der, size_t length) {
  // The parsed name is thrown away: this is only a test, made so that a bad issuer fails in decode
  // and not later in getIssuer, which runs the same decoder on the same bytes.
  X509_NAME_free(decodeWith<X509_NAME>(d2i_X509_NAME, der, length,
                                       "issuer name of a certificate revocation list"));
}

VORString timeAt(const unsigned char* der, const vorhost::DerSpan& span) {
  // An absent field, such as the optional nextUpdate, reads as an empty string, as does one that
  // cannot be decoded.
  if (!span.present()) return VORString();
  const unsigned char* p = der + span.offset;
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(span.size));
  if (!t) {
    ERR_clear_error();
    return VORString();
  }
  VORString text = timeText(t);
  ASN1_TIME_free(t);
  return text;
}

}  // namespace

VORASNCertificateList::VORASNCertificateList(int securityType)
    : VORASNObject(securityType), m_impl(new Impl) {}
VORASNCertificateList::~VORASNCertificateList() { delete m_impl; }
void VORASNCertificateList::decode(const unsigned char* der, size_t length) {
  checkFraming(der, length, kCrlKind);
  // Filled in locally, so that a list refused by one of the checks below leaves the old layout and
  // bytes as they were.
  vorhost::CrlLayout layout;
  std::string why;
  if (!vorhost::readCrlLayout(der, length, &layout, &why))
    throwAsn(VOR_ASN_ERROR_WRONG_TYPE,
             std::string("DER element is not a valid ") + kCrlKind + ": " + why);
  checkIssuer(der + layout.issuer.offset, layout.issuer.size);
  // The offsets were measured in the caller's bytes and hold equally in this copy, which is
  // identical to them.
  setEncoding(der, length);
  m_impl->layout = layout;
}
VORASNx500Name VORASNCertificateList::getIssuer() const {
  // There is no parsed object to test for null here, so the base class flag tells whether a list
  // is held.
  if (!isDecoded()) notDecoded("revocation list");
  const vorhost::DerSpan& issuer = m_impl->layout.issuer;
  return VORASNx500Name(VORASNCBuffer(getDEREncoding().getValue() + issuer.offset, issuer.size));
}
VORString VORASNCertificateList::getThisUpdate() const {
  if (!isDecoded()) notDecoded("revocation list");
  return timeAt(getDEREncoding().getValue(), m_impl->layout.thisUpdate);
}
VORString VORASNCertificateList::getNextUpdate() const {
  if (!isDecoded()) notDecoded("revocation list");
  return timeAt(getDEREncoding().getValue(), m_impl->layout.nextUpdate);
}
std::vector<VORString> VORASNCertificateList::getRevokedSerialNumbers() const {
  if (!isDecoded()) notDecoded("revocation list");
  const unsigned char* der = getDEREncoding().getValue();
  // The list is walked twice: once to count, so that the vector is allocated a single time at its
  // final size, and once to fill it. With three revoked entries, room for three strings is
  // reserved before the first is made.
  size_t count = 0;
  vorhost::forEachRevokedSerial(der, m_impl->layout,
                                [&count](const unsigned char*, size_t) { ++count; });
  std::vector<VORString> serials;
  serials.reserve(count);
  vorhost::forEachRevokedSerial(der, m_impl->layout,
                                [&serials](const unsigned char* contents, size_t length) {
                                  // Serials are appended in the order they are visited, and
                                  // repeated ones are kept.
                                  serials.emplace_back(vorhost::integerHex(contents, length));
                                });
  return serials;
}
VORString VORASNCertificateList::getClassName() const { return "VORASNCertificateList"; }
bool VORASNCertificateList::isKindOf(const VORString& name) const {
  return name == "VORASNCertificateList" || VORASNObject::isKindOf(name);
}

// ---- VORASNx500Name ---------------------------------------------------------------

VORASNx500Name::VORASNx500Name() : m_impl(new Impl) {
  // From here on the name pointer is never null, so the other methods use it without a test.
  m_impl->name = X509_NAME_new();
  if (!m_impl->name) throw std::bad_alloc();
  static const unsigned char kEmptyName[] = {0x30, 0x00};
  // A default name thus counts as decoded, and equals a name decoded from these same two bytes.
  setEncoding(kEmptyName, sizeof kEmptyName);
}
// Delegating to the default constructor completes the object first, so if a later step throws, the
// destructor runs and frees what was allocated.
VORASNx500Name::VORASNx500Name(const VORString& rfc2253) : VORASNx500Name() {
  // The parsed name belongs to this constructor and is freed on both the failing and the normal
  // path.
  X509_NAME* parsed = vorhost::parseRFC2253(rfc2253.str());
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(parsed, &der);
  if (n <= 0) {
    X509_NAME_free(parsed);
    ERR_clear_error();
    throwAsn(VOR_ASN_ERROR_BAD_NAME, "cannot encode the name \"" + rfc2253.str() + "\"");
  }
  X509_NAME_free(parsed);
  // Decode the encoding again so that the name holds its AVAs in DER order
  // (DER sorts the members of a multi-valued RDN).
  VORBuffer copy(static_cast<size_t>(n), der);
  // Freed before decode, which can throw and would otherwise leak it.
  OPENSSL_free(der);
  decode(copy.getValue(), copy.getLength());
}
VORASNx500Name::VORASNx500Name(const VORASNCBuffer& der) : VORASNx500Name() {
  decode(der.getValue(), der.getLength());
}
VORASNx500Name::VORASNx500Name(const VORASNx500Name& other)
    : VORASNObject(other), m_impl(new Impl) {
  // A deep copy: both objects free their own name.
  m_impl->name = X509_NAME_dup(other.m_impl->name);
  if (!m_impl->name) {
    // This constructor does not delegate, so no destructor runs when it throws and m_impl has to
    // be deleted by hand.
    delete m_impl;
    throw std::bad_alloc();
  }
}
VORASNx500Name& VORASNx500Name::operator=(const VORASNx500Name& other) {
  // Assigning a name to itself changes nothing.
  if (this != &other) {
    // Duplicated before the old name is freed, so running out of memory here leaves the target
    // unchanged.
    X509_NAME* copy = X509_NAME_dup(other.m_impl->name);
    if (!copy) throw std::bad_alloc();
    X509_NAME_free(m_impl->name);
    m_impl->name = copy;
    VORASNObject::operator=(other);
  }
  return *this;
}
VORASNx500Name::~VORASNx500Name() {
  X509_NAME_free(m_impl->name);
  delete m_impl;
}
void VORASNx500Name::decode(const unsigned char* der, size_t length) {
  X509_NAME* name = decodeWith<X509_NAME>(d2i_X509_NAME, der, length, "name");
  X509_NAME_free(m_impl->name);
  m_impl->name = name;
  setEncoding(der, length);
}
size_t VORASNx500Name::getRDNCount() const {
  int n = X509_NAME_entry_count(m_impl->name);
  if (n <= 0) return 0;
  // libcrypto numbers the RDNs from 0 and gives the attributes of a multi-valued RDN the same
  // number, so the last entry's number plus one is the count. "CN=a+O=b,C=c" has three entries
  // numbered 0, 1, 1 and therefore two RDNs.
  return static_cast<size_t>(X509_NAME_ENTRY_set(X509_NAME_get_entry(m_impl->name, n - 1)) + 1);
}
VORString VORASNx500Name::toString() const {
  return VORASNUtility::getRFC2253String(*this, false, VOR_DN_RFC2253);
}
bool VORASNx500Name::operator==(const VORASNx500Name& other) const {
  // Compares encodings, not text: names that print alike but use different string types or letter
  // case are unequal.
  return getDEREncoding() == other.getDEREncoding();
}
VORString VORASNx500Name::getClassName() const { return "VORASNx500Name"; }
bool VORASNx500Name::isKindOf(const VORString& name) const {
  return name == "VORASNx500Name" || VORASNObject::isKindOf(name);
}

// ---- VORASNUtility ------------------------------------------------------------------

void VORASNUtility::setDEREncoding(const VORASNCBuffer& der, VORASNObject& object) {
  object.decode(der.getValue(), der.getLength());
}
void VORASNUtility::setDEREncoding(const VORBuffer& der, VORASNObject& object) {
  object.decode(der.getValue(), der.getLength());
}

VORString VORASNUtility::getRFC2253String(const VORASNx500Name& name, bool reverse, int type) {
  // Any other type is refused with a plain VORException of code 0.
  if (type != VOR_DN_RFC2253)
    throw VORException(__FILE__, __LINE__, 0,
                       VORString("unsupported name representation type " + std::to_string(type)));
  return VORString(vorhost::renderRFC2253(name.m_impl->name, reverse));
}

// ---- Containers ---------------------------------------------------------------------

VORASNObjectContainer::VORASNObjectContainer(int ownership) : m_ownership(ownership) {}
VORASNObjectContainer::~VORASNObjectContainer() { clear(); }
void VORASNObjectContainer::push_back(VORASNObject* object) {
  // A null pointer is ignored without an error, and the size stays the same.
  if (!object) return;
  // Derived containers narrow what they take by overriding accepts. The check comes before the
  // object is stored, so a refused one still belongs to the caller.
  if (!accepts(*object))
    throw VORException(
        __FILE__, __LINE__, 0,
        VORString(getClassName().str() + " cannot hold a " + object->getClassName().str()));
  // With ownership 1 the container will delete this object, so the same pointer must not be added
  // twice or deleted elsewhere.
  m_objects.push_back(object);
}
size_t VORASNObjectContainer::size() const { return m_objects.size(); }
bool VORASNObjectContainer::empty() const { return m_objects.empty(); }
VORASNObject* VORASNObjectContainer::at(size_t index) const {
  if (index >= m_objects.size())
    throw VORException(__FILE__, __LINE__, 0,
                       VORString("index " + std::to_string(index) + " out of range (size " +
                                 std::to_string(m_objects.size()) + ")"));
  return m_objects[index];
}
// Points into the vector's storage, so a later push_back or clear can invalidate it. An empty
// container gives begin() equal to end().
VORASNObject* const* VORASNObjectContainer::begin() const { return m_objects.data(); }
VORASNObject* const* VORASNObjectContainer::end() const {
  return m_objects.data() + m_objects.size();
}
int VORASNObjectContainer::getOwnership() const { return m_ownership; }
void VORASNObjectContainer::clear() {
  // Ownership 1 deletes the objects; with any other value they are only forgotten and remain the
  // caller's to free.
  if (m_ownership == 1)
    for (VORASNObject* o : m_objects) delete o;
  m_objects.clear();
}
VORString VORASNObjectContainer::getClassName() const { return "VORASNObjectContainer"; }
bool VORASNObjectContainer::isKindOf(const VORString& name) const {
  return name == "VORASNObjectContainer";
}
bool VORASNObjectContainer::accepts(const VORASNObject&) const { return true; }

VORASNCertificateContainer::VORASNCertificateContainer(int ownership)
    : VORASNObjectContainer(ownership) {}
VORASNCertificateContainer::~VORASNCertificateContainer() = default;
void VORASNCertificateContainer::push_back(VORASNx509Certificate* certificate) {
  VORASNObjectContainer::push_back(certificate);
}
VORASNx509Certificate* VORASNCertificateContainer::at(size_t index) const {
  // The static cast is valid because accepts lets in nothing but certificates, even when an object
  // is added through the base class. The index is checked by the base.
  return static_cast<VORASNx509Certificate*>(VORASNObjectContainer::at(index));
}
VORString VORASNCertificateContainer::getClassName() const { return "VORASNCertificateContainer"; }
bool VORASNCertificateContainer::isKindOf(const VORString& name) const {
  return name == "VORASNCertificateContainer" || VORASNObjectContainer::isKindOf(name);
}
bool VORASNCertificateContainer::accepts(const VORASNObject& object) const {
  // Tests the real type, not the class name, so classes derived from the certificate are accepted
  // too.
  return dynamic_cast<const VORASNx509Certificate*>(&object) != nullptr;
}

VORASNCRLContainer::VORASNCRLContainer(int ownership) : VORASNObjectContainer(ownership) {}
VORASNCRLContainer::~VORASNCRLContainer() = default;
void VORASNCRLContainer::push_back(VORASNCertificateList* list) {
  VORASNObjectContainer::push_back(list);
}
VORASNCertificateList* VORASNCRLContainer::at(size_t index) const {
  // Relies on accepts in the same way: only revocation lists can have been stored.
  return static_cast<VORASNCertificateList*>(VORASNObjectContainer::at(index));
}
VORString VORASNCRLContainer::getClassName() const { return "VORASNCRLContainer"; }
bool VORASNCRLContainer::isKindOf(const VORString& name) const {
  return name == "VORASNCRLContainer" || VORASNObjectContainer::isKindOf(name);
}
bool VORASNCRLContainer::accepts(const VORASNObject& object) const {
  return dynamic_cast<const VORASNCertificateList*>(&object) != nullptr;
}
