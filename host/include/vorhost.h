// vorhost.h -- the host security toolkit interfaces that the Quarn plug-in
// uses: strings, buffers, trace, exceptions, ASN.1 objects and containers,
// the directory-manager base, the library manager and the library loader.
//
// The implementation is libvorhost.so (host/), a stand-in for the toolkit
// built on OpenSSL's libcrypto.  This header does not depend on OpenSSL.
//
// ABI: the plug-in and the host programs are built with the same compiler
// and standard library as libvorhost.  Every polymorphic class below has an
// out-of-line virtual destructor, so its vtable and type information live in
// libvorhost only; an exception thrown by the plug-in is caught by type in
// the host program.
//
// Thread safety: VORLibraryManager, the library loader and VORTrace may be
// used from any thread.  Every other object serves one thread at a time.
#ifndef QUARN_VORHOST_H
#define QUARN_VORHOST_H

#include <cstddef>
#include <exception>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define VOR_API __attribute__((visibility("default")))
#else
#define VOR_API
#endif

class VORASNx500Name;
class VORASNCertificateContainer;
class VORASNCRLContainer;

// ---- Strings ---------------------------------------------------------------

// A growable byte string.  Positions and counts are in bytes; npos means
// "to the end" as a count and "not found" as a result.  Positions past the
// end are clamped to the end (no exception).
class VOR_API VORString {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  VORString();
  VORString(const char* text);                // null gives the empty string
  VORString(const char* text, size_t count);  // count bytes, may hold zeros
  VORString(const std::string& text);
  VORString(const VORString& other, size_t position, size_t count = npos);
  VORString(const VORString& other);
  VORString(VORString&& other) noexcept;
  VORString& operator=(const VORString& other);
  VORString& operator=(VORString&& other) noexcept;
  VORString& operator=(const char* text);
  virtual ~VORString();

  // Always terminated; valid until the string is next changed.
  const char* c_str() const;
  const char* data() const;
  size_t length() const;
  size_t size() const;
  bool empty() const;
  char operator[](size_t position) const;

  // 0 when equal, negative / positive as in strcmp over the bytes.
  int compare(const VORString& other) const;
  int compare(const char* other) const;
  bool equalsIgnoreCase(const VORString& other) const;

  // Index of the first occurrence at or after start, or npos.
  size_t find(const VORString& needle, size_t start = 0) const;
  size_t find(char c, size_t start = 0) const;
  size_t find_ignorecase(const VORString& needle, size_t start = 0) const;

  VORString substr(size_t position, size_t count = npos) const;
  VORString& erase(size_t position = 0, size_t count = npos);
  VORString& insert(size_t position, const VORString& text);
  VORString& append(const VORString& text);
  VORString& append(const char* text, size_t count);
  VORString& push_back(char c);
  VORString& operator+=(const VORString& text);
  VORString& operator+=(const char* text);
  VORString& operator+=(char c);

  // Copies at most count characters from position into buffer, which must
  // hold count + 1 bytes, and terminates it.  Returns the number copied.
  size_t asCString(char* buffer, size_t count, size_t position = 0) const;

  // Writes the characters (no terminator) to the stream.
  void display(std::ostream& stream) const;

  std::string str() const;

 private:
  std::string m_text;
};

VOR_API bool operator==(const VORString& a, const VORString& b);
VOR_API bool operator!=(const VORString& a, const VORString& b);
VOR_API bool operator<(const VORString& a, const VORString& b);
VOR_API VORString operator+(const VORString& a, const VORString& b);
VOR_API std::ostream& operator<<(std::ostream& stream, const VORString& text);

// A read-only string: the const operations of VORString.
class VOR_API VORConstString {
 public:
  static constexpr size_t npos = VORString::npos;

  VORConstString();
  VORConstString(const char* text);
  VORConstString(const char* text, size_t count);
  VORConstString(const std::string& text);
  VORConstString(const VORString& text);
  VORConstString(const VORString& text, size_t position, size_t count = npos);
  VORConstString(const VORConstString& other);
  VORConstString& operator=(const VORConstString& other);
  virtual ~VORConstString();

  const char* c_str() const;
  const char* data() const;
  size_t length() const;
  size_t size() const;
  bool empty() const;
  char operator[](size_t position) const;
  int compare(const VORConstString& other) const;
  int compare(const char* other) const;
  size_t find(const VORConstString& needle, size_t start = 0) const;
  size_t find_ignorecase(const VORConstString& needle, size_t start = 0) const;
  VORString substr(size_t position, size_t count = npos) const;
  size_t asCString(char* buffer, size_t count, size_t position = 0) const;
  void display(std::ostream& stream) const;

  const VORString& toString() const;
  operator const VORString&() const;

 private:
  VORString m_text;
};

VOR_API bool operator==(const VORConstString& a, const VORConstString& b);
VOR_API bool operator!=(const VORConstString& a, const VORConstString& b);
VOR_API std::ostream& operator<<(std::ostream& stream, const VORConstString& text);

// ---- Buffers ---------------------------------------------------------------

// A read-only view of bytes owned by someone else.
class VOR_API VORASNCBuffer {
 public:
  VORASNCBuffer();
  VORASNCBuffer(const unsigned char* bytes, size_t length);
  VORASNCBuffer(const void* bytes, size_t length);

  // Never null (points at a zero byte when the view is empty).
  const unsigned char* getValue() const;
  size_t getLength() const;
  const unsigned char* data() const { return getValue(); }
  size_t length() const { return getLength(); }

 private:
  const unsigned char* m_bytes;
  size_t m_length;
};

// An owned copy of some bytes.
class VOR_API VORBuffer {
 public:
  VORBuffer();
  VORBuffer(size_t length, const void* bytes);  // copies length bytes
  explicit VORBuffer(const VORASNCBuffer& view);
  VORBuffer(const VORBuffer& other);
  VORBuffer(VORBuffer&& other) noexcept;
  VORBuffer& operator=(const VORBuffer& other);
  VORBuffer& operator=(VORBuffer&& other) noexcept;
  virtual ~VORBuffer();

  // Never null (points at a zero byte when the buffer is empty).
  const unsigned char* getValue() const;
  size_t getLength() const;
  VORASNCBuffer get() const;  // a view, valid while this buffer is unchanged

  // Overwrites the bytes with zeros (for secrets), then empties the buffer.
  void wipe();

 private:
  std::vector<unsigned char> m_bytes;
};

VOR_API bool operator==(const VORBuffer& a, const VORBuffer& b);

// ---- Exceptions ------------------------------------------------------------

// Thrown by value.  file is normally __FILE__ and is copied.
class VOR_API VORException : public std::exception {
 public:
  VORException(const char* file, int line, int code, const VORString& message);
  VORException(const VORException& other);
  VORException& operator=(const VORException& other);
  ~VORException() override;

  int getError() const;
  const char* getFile() const;
  int getLine() const;
  const VORString& getMessage() const;
  // "message (code N)" -- for logs; stays valid as long as the exception.
  const char* what() const noexcept override;

 private:
  VORString m_file;
  int m_line;
  int m_code;
  VORString m_message;
  VORString m_what;
};

// Directory errors (codes 57xxxx).
class VOR_API VORDIRException : public VORException {
 public:
  VORDIRException(const char* file, int line, int code, const VORString& message);
  VORDIRException(const VORDIRException& other);
  VORDIRException& operator=(const VORDIRException& other);
  ~VORDIRException() override;
};

// Undecodable ASN.1 input; code is one of the VOR_ASN_* values below.
class VOR_API VORASNException : public VORException {
 public:
  VORASNException(const char* file, int line, int code, const VORString& message);
  VORASNException(const VORASNException& other);
  VORASNException& operator=(const VORASNException& other);
  ~VORASNException() override;
};

enum {
  VOR_ASN_ERROR_MALFORMED = 10001,      // not DER, truncated, bad length
  VOR_ASN_ERROR_TRAILING_DATA = 10002,  // bytes after the outer element
  VOR_ASN_ERROR_WRONG_TYPE = 10003,     // well-formed, but not what the object holds
  VOR_ASN_ERROR_EMPTY = 10004,          // no bytes at all
  VOR_ASN_ERROR_BAD_NAME = 10005,       // a distinguished-name string that does not parse
  VOR_ASN_ERROR_NOT_DECODED = 10006,    // accessor called on an object never decoded
};

// ---- Trace -----------------------------------------------------------------

// One trace record as written.
struct VOR_API VORTraceRecord {
  std::string file;  // empty when none was given
  int line = 0;
  unsigned long component = 0;
  unsigned long level = 0;
  std::string text;
};

// The host's trace object.  A record is written only when the object is
// enabled and both its component and its level have a bit in common with
// the masks.  Written records go to standard error, to a file, to an
// in-memory list (for tests) and to an optional callback.
//
// The default object (s_defaultTracePtr) starts from the environment:
//   QUARN_HOST_TRACE=1            enable it (component and level masks all ones)
//   QUARN_HOST_TRACE_COMPONENTS   component mask (strtoul, base 0: 0x100)
//   QUARN_HOST_TRACE_LEVELS       level mask
//   QUARN_HOST_TRACE_FILE         append the lines to this file, not stderr
// Line format:
//   "2026-12-22 16:30:05.123 vortrace comp=0x00000100 level=0x80000000 ldapclient.cc:42 text"
// (the file part is left out when there is no file).
class VOR_API VORTrace {
 public:
  static VORTrace* s_defaultTracePtr;

  using Sink = std::function<void(const VORTraceRecord&)>;

  VORTrace();
  virtual ~VORTrace();
  VORTrace(const VORTrace&) = delete;
  VORTrace& operator=(const VORTrace&) = delete;

  bool isEnabled() const;
  void setEnabled(bool enabled);
  unsigned long getComponentMask() const;
  void setComponentMask(unsigned long mask);
  unsigned long getLevelMask() const;
  void setLevelMask(unsigned long mask);
  // Enabled, and component and level both in the masks.
  bool isTracing(unsigned long component, unsigned long level) const;

  // Record without a component: written when enabled and level is in the
  // level mask; recorded with component 0.  text may be null when length is
  // 0.  file may be null.  Returns whether the record was written.
  bool write(const char* file, int line, unsigned long level, const char* text, size_t length);
  bool write(const char* file, int line, unsigned long component, unsigned long level,
             const char* text, size_t length);
  // The text is what the stream holds (std::ostringstream / std::stringstream;
  // any other stream kind writes an empty text).
  bool write(const char* file, int line, unsigned long component, unsigned long level,
             const std::ostream& stream);

  // Where written lines go.  An empty path means standard error.  Returns
  // false when the file cannot be opened (the output is left unchanged).
  bool setOutputFile(const std::string& path);
  // Turn the printed lines off or on (records still reach capture and sink).
  void setPrinting(bool printing);

  // In-memory capture of written records, for tests.
  void setCapture(bool capture);
  std::vector<VORTraceRecord> getRecords() const;
  void clearRecords();
  // Called for every written record (under the trace lock; must not trace).
  void setSink(Sink sink);

  // Re-reads the QUARN_HOST_TRACE* variables above.
  void configureFromEnvironment();

 private:
  struct State;
  State* m_state;
};

// ---- ASN.1 objects -----------------------------------------------------------

// Base of the decoded ASN.1 objects.  An object starts empty; DER is put
// into it by VORASNUtility::setDEREncoding.
class VOR_API VORASNObject {
 public:
  explicit VORASNObject(int securityType = 0);
  virtual ~VORASNObject();
  VORASNObject(const VORASNObject& other);
  VORASNObject& operator=(const VORASNObject& other);

  int getSecurityType() const;
  bool isDecoded() const;
  // The DER the object was decoded from (or encoded to); empty before.
  const VORBuffer& getDEREncoding() const;

  virtual VORString getClassName() const;
  virtual bool isKindOf(const VORString& name) const;

 protected:
  friend class VORASNUtility;
  // Decodes der (strict DER, exactly one element) into the object, or throws
  // VORASNException and leaves the object unchanged.
  virtual void decode(const unsigned char* der, size_t length) = 0;
  void setEncoding(const unsigned char* der, size_t length);
  void clearEncoding();

 private:
  int m_securityType;
  VORBuffer m_der;
  bool m_decoded;
};

// A distinguished name (X.501 Name).
class VOR_API VORASNx500Name : public VORASNObject {
 public:
  VORASNx500Name();  // the empty name (no RDNs)
  // From an RFC 2253 string, e.g. "CN=Issuing CA,O=Example,C=US".  Throws
  // VORASNException (VOR_ASN_ERROR_BAD_NAME) when it does not parse.
  explicit VORASNx500Name(const VORString& rfc2253);
  // From the DER of a Name.  Throws VORASNException.
  explicit VORASNx500Name(const VORASNCBuffer& der);
  VORASNx500Name(const VORASNx500Name& other);
  VORASNx500Name& operator=(const VORASNx500Name& other);
  ~VORASNx500Name() override;

  size_t getRDNCount() const;
  // getRFC2253String(*this, false, 5).
  VORString toString() const;
  bool operator==(const VORASNx500Name& other) const;  // same DER

  VORString getClassName() const override;
  bool isKindOf(const VORString& name) const override;

 protected:
  void decode(const unsigned char* der, size_t length) override;

 private:
  friend class VORASNUtility;
  struct Impl;
  Impl* m_impl;
};

// An X.509 certificate.
class VOR_API VORASNx509Certificate : public VORASNObject {
 public:
  explicit VORASNx509Certificate(int securityType = 0);
  ~VORASNx509Certificate() override;
  VORASNx509Certificate(const VORASNx509Certificate&) = delete;
  VORASNx509Certificate& operator=(const VORASNx509Certificate&) = delete;

  // Accessors throw VORASNException (VOR_ASN_ERROR_NOT_DECODED) before decoding.
  VORASNx500Name getSubject() const;
  VORASNx500Name getIssuer() const;
  // Upper-case hex, two digits per byte as openssl prints it ("02", "0E",
  // "0" for zero, '-' before a negative one).
  VORString getSerialNumber() const;
  VORString getNotBefore() const;  // "YYYY-MM-DDTHH:MM:SSZ" (UTC)
  VORString getNotAfter() const;

  VORString getClassName() const override;
  bool isKindOf(const VORString& name) const override;

 protected:
  void decode(const unsigned char* der, size_t length) override;

 private:
  struct Impl;
  Impl* m_impl;
};

// An X.509 certificate revocation list (CRL or ARL).
class VOR_API VORASNCertificateList : public VORASNObject {
 public:
  explicit VORASNCertificateList(int securityType = 0);
  ~VORASNCertificateList() override;
  VORASNCertificateList(const VORASNCertificateList&) = delete;
  VORASNCertificateList& operator=(const VORASNCertificateList&) = delete;

  VORASNx500Name getIssuer() const;
  VORString getThisUpdate() const;  // "YYYY-MM-DDTHH:MM:SSZ"
  VORString getNextUpdate() const;  // empty when the list has none
  // Serial numbers of the revoked certificates, in list order, as in
  // VORASNx509Certificate::getSerialNumber.
  std::vector<VORString> getRevokedSerialNumbers() const;

  VORString getClassName() const override;
  bool isKindOf(const VORString& name) const override;

 protected:
  void decode(const unsigned char* der, size_t length) override;

 private:
  struct Impl;
  Impl* m_impl;
};

// ---- Containers ------------------------------------------------------------

// An ordered list of ASN.1 objects.  With ownership 1 the container owns what
// is pushed into it and deletes it with itself; with 0 it only refers to it.
class VOR_API VORASNObjectContainer {
 public:
  explicit VORASNObjectContainer(int ownership = 1);
  virtual ~VORASNObjectContainer();
  VORASNObjectContainer(const VORASNObjectContainer&) = delete;
  VORASNObjectContainer& operator=(const VORASNObjectContainer&) = delete;

  // Appends object (null is ignored).  Throws VORException (code 0) and takes
  // nothing over when the object is of a kind the container does not hold.
  void push_back(VORASNObject* object);
  size_t size() const;
  bool empty() const;
  // Throws VORException (code 0) when index >= size().
  VORASNObject* at(size_t index) const;
  VORASNObject* const* begin() const;
  VORASNObject* const* end() const;
  int getOwnership() const;
  // Removes (and, with ownership 1, deletes) every object.
  void clear();

  virtual VORString getClassName() const;
  virtual bool isKindOf(const VORString& name) const;

 protected:
  virtual bool accepts(const VORASNObject& object) const;

 private:
  int m_ownership;
  std::vector<VORASNObject*> m_objects;
};

class VOR_API VORASNCertificateContainer : public VORASNObjectContainer {
 public:
  explicit VORASNCertificateContainer(int ownership = 1);
  ~VORASNCertificateContainer() override;
  using VORASNObjectContainer::push_back;
  void push_back(VORASNx509Certificate* certificate);
  VORASNx509Certificate* at(size_t index) const;
  VORString getClassName() const override;
  bool isKindOf(const VORString& name) const override;

 protected:
  bool accepts(const VORASNObject& object) const override;
};

class VOR_API VORASNCRLContainer : public VORASNObjectContainer {
 public:
  explicit VORASNCRLContainer(int ownership = 1);
  ~VORASNCRLContainer() override;
  using VORASNObjectContainer::push_back;
  void push_back(VORASNCertificateList* list);
  VORASNCertificateList* at(size_t index) const;
  VORString getClassName() const override;
  bool isKindOf(const VORString& name) const override;

 protected:
  bool accepts(const VORASNObject& object) const override;
};

// ---- Utilities -------------------------------------------------------------

enum {
  VOR_DN_RFC2253 = 5,  // string-representation type of getRFC2253String
};

class VOR_API VORASNUtility {
 public:
  // Decodes der into object: exactly one DER element of the object's kind
  // (a Certificate into VORASNx509Certificate, a CertificateList into
  // VORASNCertificateList, a Name into VORASNx500Name).  BER-only forms
  // (indefinite or non-minimal lengths), truncation, trailing bytes, an
  // element of another kind, or empty input throw VORASNException and
  // leave the object as it was.
  static void setDEREncoding(const VORASNCBuffer& der, VORASNObject& object);
  static void setDEREncoding(const VORBuffer& der, VORASNObject& object);

  // Renders name as an RFC 2253 string: the RDNs from the last to the first
  // (most specific first), separated by ','; the AVAs of a multi-valued RDN
  // by '+', in DER's SET OF order of the encodings their text parses back to,
  // so that the string of a name parsed from this string is this string.
  // Attribute types are rendered as the upper-case short names of
  // RFC 4514 section 3 (CN, L, ST, O, OU, C, STREET, DC, UID), SN, and a few
  // other types by the names that LDAP schemas give them (givenName,
  // initials, generationQualifier, dnQualifier, serialNumber, title,
  // emailAddress, postalCode, name, pseudonym); any other type as its
  // dotted OID with the value as '#' and the hex of its DER.  Parsing takes
  // these names in any case, their long forms (commonName, ...), dotted OIDs
  // (also as "OID.2.5.4.3"), quoted values and ';' as RDN separator.  Values are UTF-8 with the RFC
  // 4514 section 2.4 escapes (backslash before , + " \ < > ; a leading '#' or space and a trailing
  // space; \XX for control bytes).  reverse = true keeps the DER order
  // (least specific first).  type must be VOR_DN_RFC2253 (5), else
  // VORException (code 0).
  static VORString getRFC2253String(const VORASNx500Name& name, bool reverse = false,
                                    int type = VOR_DN_RFC2253);
};

class VOR_API VORUtility {
 public:
  // The bytes of a string of hexadecimal digits (either case, two per byte,
  // no separators).  Text of odd length or with any other character gives an
  // empty buffer, which no decoder accepts.
  static VORBuffer hexStringToBinary(const VORString& text);
  // Upper-case hex of the bytes.
  static VORString binaryToHexString(const VORASNCBuffer& bytes);
};

// ---- Directory managers ----------------------------------------------------

// A connection record handed to a directory-manager library entry.
class VOR_API VORDIRConnectInfo {
 public:
  class LDAP;

  VORDIRConnectInfo();
  VORDIRConnectInfo(const VORDIRConnectInfo& other);
  VORDIRConnectInfo& operator=(const VORDIRConnectInfo& other);
  virtual ~VORDIRConnectInfo();
  virtual VORDIRConnectInfo* duplicate() const = 0;    // owned copy
  virtual bool isKindOf(const VORString& name) const;  // "VORDIRConnectInfo"
  static VORString getClassName();                     // "VORDIRConnectInfo"
};

// The record of an LDAP directory.  Fields in this order; read directly.
class VOR_API VORDIRConnectInfo::LDAP : public VORDIRConnectInfo {
 public:
  LDAP();
  LDAP(const VORString& host, int port, const VORString& userDN, const VORBuffer& password,
       int protocolVersion, int errorPolicy, const VORString& driverPath);
  LDAP(const LDAP& other);
  LDAP& operator=(const LDAP& other);
  ~LDAP() override;  // wipes the password

  LDAP* duplicate() const override;
  bool isKindOf(const VORString& name) const override;  // also "VORDIRConnectInfo::LDAP"
  static VORString getClassName();                      // "VORDIRConnectInfo::LDAP"

  VORString host;        // server host; "URI"/"uri" for URL-only use
  int port;              // default 389
  VORString userDN;      // empty: anonymous bind
  VORBuffer password;    // bind password bytes
  int protocolVersion;   // 1 selects LDAP version 3, anything else version 2
  int errorPolicy;       // 0 pass every error on, 1 all but "no such object", else none
  VORString driverPath;  // empty: the plug-in's built-in LDAP library
};

// Base of the directory managers that plug-ins create.  The host calls the
// virtual operations by position; their order is fixed.  Results are new
// objects owned by the caller.
class VOR_API VORDIRManager {
 public:
  VORDIRManager();
  VORDIRManager(const VORDIRManager& other);
  VORDIRManager& operator=(const VORDIRManager& other);
  virtual ~VORDIRManager();
  virtual VORDIRManager* duplicate() const = 0;
  virtual VORASNCertificateContainer* getCACertificates(const VORASNx500Name& subject) = 0;
  virtual VORASNCertificateContainer* getUserCertificates(const VORASNx500Name& subject) = 0;
  virtual VORASNCRLContainer* getARLs(const VORASNx500Name& issuer) = 0;
  virtual VORASNCRLContainer* getCRLs(const VORASNx500Name& issuer) = 0;
  virtual VORASNCRLContainer* getViaURI(const VORString& url) = 0;
  virtual bool validateConnection() = 0;
  virtual bool isKindOf(const VORString& name) const;  // "VORDIRManager"
  virtual VORString getClassName() const;              // "VORDIRManager"
};

// ---- Library manager and loader --------------------------------------------

// The entry function of a plug-in library: a connection record in, a new
// directory manager out (both as untyped pointers).
typedef void* (*VORLibFunction)(void* args);

// Process-wide registry of library entries by name.  Thread-safe.
class VOR_API VORLibraryManager {
 public:
  // Adds (name, function); an entry of the same name added later wins.
  static void addLibEntry(const VORString& name, VORLibFunction function);
  // Removes every entry bound to function, whatever its name.
  static void removeLibEntries(VORLibFunction function);
  // The function most recently added under name (exact), or null.
  static VORLibFunction getLibEntry(const VORString& name);
  static size_t countLibEntries(VORLibFunction function);
  static size_t countLibEntries();
};

// The dynamic linker, as the toolkit offers it.  0 means success; on failure
// the out parameter is set to null and the result is one of the VOR_LOAD_*
// codes.  vor_load_library_error gives the linker's last message of the
// calling thread (empty when none).
enum {
  VOR_LOAD_OK = 0,
  VOR_LOAD_BAD_ARGUMENT = 1,
  VOR_LOAD_NOT_FOUND = 2,  // library could not be opened
  VOR_LOAD_NO_SYMBOL = 3,  // function not in the library
  VOR_LOAD_CLOSE_FAILED = 4,
};
extern "C" {
VOR_API int vor_load_library(const char* path, void** handle);
VOR_API int vor_get_func_address(void* handle, const char* name, void** address);
VOR_API int vor_free_library(void* handle);
VOR_API const char* vor_load_library_error(void);
}

// Toolkit-wide state kept alive while a user of the toolkit is loaded.
class VOR_API VORCMSGlobal {
 public:
  VORCMSGlobal();
  ~VORCMSGlobal();
  VORCMSGlobal(const VORCMSGlobal&) = delete;
  VORCMSGlobal& operator=(const VORCMSGlobal&) = delete;
  static int getInstanceCount();
};

#endif  // QUARN_VORHOST_H
