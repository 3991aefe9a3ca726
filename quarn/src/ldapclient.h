// LDAPClient: one LDAP session of one directory manager, with the function
// table it reaches its LDAP library through and the result of its last
// search.  Failures become VORDIRExceptions with readable messages.
//
// Thread-safety: none inside; one caller at a time (the owning manager).
#ifndef QUARN_PLUGIN_LDAPCLIENT_H
#define QUARN_PLUGIN_LDAPCLIENT_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ldapfunctions.h"
#include "ldapsearch.h"
#include "vorhost.h"

namespace quarn {

// Directory error codes carried by VORDIRException.
inline constexpr int kDirInvalidArgument = 571002;
inline constexpr int kDirDriverError = 576001;
inline constexpr int kDirNoConnection = 576002;
inline constexpr int kDirSearchFailed = 576004;
inline constexpr int kDirBadCredentials = 576009;

// The modifications of one entry: one LDAPMod per distinct attribute name
// except "dn", with LDAP_MOD_BVALUES set in its operation, each holding berval
// records that point into the entry's own buffers
// (nothing is copied, so the entry must outlive the array).  Text values are
// sent without the terminating zero byte the model stores.
class LdapModArray {
 public:
  // `operation`: LDAP_MOD_ADD or LDAP_MOD_REPLACE.
  LdapModArray(const LDAPEntry& entry, int operation);
  ~LdapModArray();
  LdapModArray(const LdapModArray&) = delete;
  LdapModArray& operator=(const LdapModArray&) = delete;

  // The null-terminated array in the LDAP C API's shape.
  LDAPMod** get() { return array_.data(); }
  std::size_t size() const { return mods_.size(); }
  const LDAPMod& at(std::size_t i) const { return *mods_[i]; }

  // Diagnostics: " Operation: N", " Attribute: NAME", "  (Len)Val: (L) VALUE".
  void display(std::ostream& os) const;

 private:
  std::vector<std::unique_ptr<LDAPMod>> mods_;
  std::vector<std::unique_ptr<std::vector<struct berval*>>> value_arrays_;
  std::vector<std::unique_ptr<struct berval>> bervals_;
  std::vector<LDAPMod*> array_;  // ends with a null
};

std::ostream& operator<<(std::ostream& os, const LdapModArray& mods);

// Owners of the library's handles; they release through the function table.
struct DriverCloser {
  void operator()(void* handle) const;
};
struct SessionUnbinder {
  SessionUnbinder(decltype(LDAPFunctionTable::ldap_unbind) fn = nullptr) : unbind(fn) {}
  decltype(LDAPFunctionTable::ldap_unbind) unbind;
  void operator()(LDAP* ld) const {
    if (unbind != nullptr) unbind(ld);
  }
};
struct MessageFreer {
  MessageFreer(decltype(LDAPFunctionTable::ldap_msgfree) fn = nullptr) : msgfree(fn) {}
  decltype(LDAPFunctionTable::ldap_msgfree) msgfree;
  void operator()(LDAPMessage* msg) const {
    if (msgfree != nullptr) msgfree(msg);
  }
};

class LDAPClient {
 public:
  // Binds the function table at once: the built-in library for an empty
  // driver path, else the driver library.  Throws VORDIRException 576001
  // when the driver cannot be loaded or lacks a required function.
  LDAPClient(const VORConstString& host, const VORConstString& driverPath, int port,
             int protocolVersion);
  // Releases the last result, unbinds, then releases a driver library.
  ~LDAPClient();
  LDAPClient(const LDAPClient&) = delete;
  LDAPClient& operator=(const LDAPClient&) = delete;

  // Opens and binds a session.  The password is copied into a buffer of its
  // own that is overwritten with zeros on every way out.  Returns 0; throws
  // VORDIRException 576002 (no session, other bind failures) or 576009 (bind
  // result 32 or 49), leaving the client logged out.
  int login(const VORConstString& userDN, const VORASNCBuffer& password);
  // Null DN and password: anonymous bind.
  int login(const char* userDN, const char* password);
  // Logs out with unbind, takes a new host and port, then logs in.
  int login(const VORConstString& host, int port, const VORConstString& userDN,
            const VORASNCBuffer& password);

  // The host (or host list) the next login opens its session to.
  void setHost(const VORConstString& host) { host_ = host; }
  const VORConstString& host() const { return host_; }

  // Ends the session: with unbind sends the unbind request; without it the
  // session is only dropped from use (a server found down is not written
  // to).  A dropped handle is released when the next session replaces it or
  // when the client goes, so a client holds at most one.  Returns 0.
  int logout(bool unbind);

  // Opens a session without host (the URL of a search names the server) when
  // none is open.  Returns whether a session is open.
  bool init_client();
  bool hasSession() const { return session_ != nullptr; }
  LDAP* session() const { return session_.get(); }

  // Searches; returns the number of entries.  Throws VORDIRException 576002
  // without session, 576004 when the search fails.
  int search(const char* base, int scope, const char* filter, char** attrs, int attrsonly);
  // Searches by LDAP URL; a URL without host gets one from its DN's domain
  // components.  Throws VORDIRException 576004.
  int searchByURI(const VORString& url, int attrsonly);

  // The server an LDAP URL names: false when the URL does not parse; else
  // *host is its host (empty when it names none) and *port its port (0 when
  // it names none).
  bool urlServer(const VORString& url, std::string* host, int* port);

  // The text of `code`, or of the current error when code is 0.
  VORString errorMessage(int code = 0);
  // Inserts the host named by the "dc=" components of the URL's DN after
  // "ldap://"; a URL without "dc=" comes back unchanged.
  VORString convertDCtoHost(const VORString& url);

  // Reads every entry of the last result once, in order: the DN as the
  // attribute "dn", then each attribute's values with their text flags.  The
  // values are views into the library's value arrays (no copy), released
  // through the function table with the last value of each attribute, so
  // the entries must not outlive the client.  Throws VORDIRException 576004
  // when an entry, a name or the values of an attribute cannot be decoded.
  LDAPEntries readEntries();
  // The number of entries the last search counted (negative: the count
  // failed; 0 before any search).
  int lastEntryCount() const { return last_entry_count_; }
  // Releases the last result (and the cursor into it); the entries read
  // from it stay valid.
  void releaseLastResult();
  // Whether a session dropped by logout(false) is still held.
  bool holdsDroppedSession() const { return dropped_session_ != nullptr; }

  // Walking the last result (the current entry is a cursor of the client).
  int countEntries();
  LDAPMessage* firstEntry();
  LDAPMessage* nextEntry();
  LDAPMessage* currentEntry() const { return current_entry_; }
  char* getDN();  // release with memFree
  void memFree(void* memory);
  char* firstAttribute(BerElement** state);  // release names with memFree
  char* nextAttribute(BerElement* state);
  struct berval** getValuesLen(const char* name);  // release with valueFreeLen
  void valueFreeLen(struct berval** values);
  void berFree(BerElement* state);
  // The session's last result code, or the client's when the library has no
  // ldap_get_errno or no session is open.
  int getErrno();

  // Adds one (name, value) pair to an entry, a copy: `length` bytes (text
  // followed by one terminating zero byte counts as the text alone), or the
  // zero-terminated text when length is 0.  A null value adds nothing.
  void addAttribute(LDAPEntry& entry, const char* name, const void* value, std::size_t length);
  // Removes every value of `name` from the entry.
  void removeAttribute(LDAPEntry& entry, const char* name);
  // The entry's first value of `name`, or null; it belongs to the entry.
  const LDAPValue* getAttributeValue(const LDAPEntry& entry, const char* name);

  // Directory writes.  True when the result code is 0; false otherwise and
  // without a session (nothing is sent then).  They never throw on an LDAP
  // failure.  A null DN takes the entry's first "dn" value.
  bool addEntry(const LDAPEntry& entry, const char* dn);
  bool modifyEntry(const LDAPEntry& entry, const char* dn);
  bool deleteEntry(const char* dn);
  // Only a flag byte of 1 asks to delete the old RDN.
  bool modifyRDN(const char* dn, const char* newRDN, unsigned char deleteOldRDN);

  int lastResultCode() const { return last_result_code_; }
  const LDAPFunctionTable& functions() const { return functions_; }
  void* driverHandle() const { return driver_.get(); }
  LDAPMessage* lastResult() const { return last_result_.get(); }
  int protocolVersion() const { return protocol_version_; }

 private:
  using SessionPtr = std::unique_ptr<LDAP, SessionUnbinder>;
  using MessagePtr = std::unique_ptr<LDAPMessage, MessageFreer>;

  void connectDynamic(const VORConstString& driverPath);
  // Keeps a search's result code and result as the last ones; returns the
  // number of entries, or throws VORDIRException 576004 with `failure`, the
  // code and its text when the code is not 0.
  int takeSearchResult(int rc, LDAPMessage* result, const char* failure);
  bool hostIsURI() const;
  SessionPtr ownSession(LDAP* ld) const { return SessionPtr(ld, {functions_.ldap_unbind}); }
  // Sets the protocol version and, on a session of the built-in library,
  // the time-outs of its connects and binds.
  void configureSession(LDAP* ld);
  // The time limit of one search (null when there is none), in *storage.
  struct timeval* searchTimeLimit(struct timeval* storage) const;
  // A diagnostic trace record of a failure: the server's diagnostic text and
  // matched DN, from the session (the built-in library only) or from the
  // failed search's result.
  void traceServerDiagnostic(const char* what, int code, LDAPMessage* result);

  // Declared first so that it is released after everything it serves.
  std::unique_ptr<void, DriverCloser> driver_;
  LDAPFunctionTable functions_;
  // The session last dropped without an unbind request (a server found
  // down), released when the next one replaces it.
  SessionPtr dropped_session_;
  SessionPtr session_;
  MessagePtr last_result_;
  LDAPMessage* current_entry_ = nullptr;
  int last_result_code_ = 0;
  int last_entry_count_ = 0;
  VORConstString host_;
  int port_;
  int protocol_version_;
  bool builtin_ = false;  // the function table is the built-in library's
  // Seconds a login or search may take (ZOT_LDAP_TIMEOUT; 0: no limit).
  int timeout_seconds_ = kDefaultTimeoutSeconds;

 public:
  static constexpr int kDefaultTimeoutSeconds = 30;
};

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDAPCLIENT_H
