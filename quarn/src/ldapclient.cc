// LDAPClient: sessions, searches, the driver binding and directory writes.
#include "ldapclient.h"

#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "methodtrace.h"
#include "secret.h"

namespace quarn {

namespace {

// The throw site passes its own file and line, so the exception points there and not at this
// helper. An empty message is allowed: the driver failures pass one.
VORDIRException dirError(const char* file, int line, int code, const std::string& message) {
  return VORDIRException(file, line, code, VORString(message));
}

// The time-out of logins and searches: ZOT_LDAP_TIMEOUT, seconds from 0 (no
// limit) to 86400; anything else leaves the default.
int timeoutFromEnvironment() {
  // Testing the first character turns away what strtol would accept, such as leading blanks or a
  // sign, and also the empty string. "30" gives 30 and "0" gives 0, while "30s", "+30" and ""
  // leave the default.
  const char* text = std::getenv("ZOT_LDAP_TIMEOUT");
  if (text == nullptr || *text < '0' || *text > '9') return LDAPClient::kDefaultTimeoutSeconds;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // A number too large for long comes back from strtol as LONG_MAX, so the upper bound catches it
  // without a look at errno. 86400 is accepted, 86401 is not.
  if (*end != '\0' || v < 0 || v > 86400) return LDAPClient::kDefaultTimeoutSeconds;
  return static_cast<int>(v);
}

// Deleter for the URL description in searchByURI. It carries the function pointer with it, so the
// description goes back to the library that parsed it, be that the built-in one or a driver.
struct UrlDescFreer {
  decltype(LDAPFunctionTable::ldap_free_urldesc) free_urldesc;
  void operator()(LDAPURLDesc* lud) const {
    if (free_urldesc != nullptr) free_urldesc(lud);
  }
};

}  // namespace

// ---- Construction and the function table ----------------------------------

void DriverCloser::operator()(void* handle) const {
  if (handle != nullptr) vor_free_library(handle);
}

// An empty driverPath selects the built-in library. No session is opened here; that is left to
// login or init_client. Throws kDirDriverError when the driver cannot be loaded or lacks a
// required function.
LDAPClient::LDAPClient(const VORConstString& host, const VORConstString& driverPath, int port,
                       int protocolVersion)
    : host_(host), port_(port), protocol_version_(protocolVersion) {
  QUARN_TRACE_METHOD("LDAPClient(" << host_ << " , " << port_ << " , " << protocol_version_
                                   << " )");
  // The entries must start out null: connectDynamic skips an optional function it cannot find, and
  // berFree and getErrno recognise its absence by the null.
  functions_ = LDAPFunctionTable{};
  builtin_ = driverPath.empty();
  timeout_seconds_ = timeoutFromEnvironment();
  connectDynamic(driverPath);
}

// login and init_client call this on each new handle. In login it has to come before the bind,
// because the protocol version applies to the bind request itself.
void LDAPClient::configureSession(LDAP* ld) {
  int version = protocol_version_;
  functions_.ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // These options are the built-in library's own (a driver may read the same
  // numbers with other types): with a driver only the searches are bounded.
  if (builtin_ && timeout_seconds_ > 0) {
    int seconds = timeout_seconds_;
    functions_.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &seconds);
    functions_.ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &seconds);
  }
}

// Fills the caller's storage and returns its address, or returns null for a search without limit.
// The storage must stay alive until the search call returns, which is why the callers keep it as a
// local beside that call.
struct timeval* LDAPClient::searchTimeLimit(struct timeval* storage) const {
  if (timeout_seconds_ <= 0) return nullptr;
  storage->tv_sec = timeout_seconds_;
  storage->tv_usec = 0;
  return storage;
}

// Reads the server's texts through the public functions and not through functions_, so it must run
// on a handle of the built-in library; a driver's handle has another layout and owner. The word in
// "what" is more than a label: "login" selects reading from the session instead of from a result.
void LDAPClient::traceServerDiagnostic(const char* what, int code, LDAPMessage* result) {
  if (!builtin_ || session_ == nullptr || !traceOn(kTraceComponent, kTraceDiagnosticLevel)) return;
  // A search that got no result (server down, time-out) has no server text.
  if (result == nullptr && std::strcmp(what, "login") != 0) return;
  char* text = nullptr;
  char* matched = nullptr;
  if (result != nullptr) {
    int parsed = 0;
    // The final 0 keeps the message alive, since last_result_ still owns it.
    if (::ldap_parse_result(session_.get(), result, &parsed, &matched, &text, nullptr, nullptr,
                            0) != LDAP_SUCCESS) {
      // Null here makes the trace below print empty texts in place of half-filled ones.
      text = matched = nullptr;
    }
    // The session's last result code stays the search's: the callers read it.
    (void)::ldap_result2error(session_.get(), result, 0);
  } else if (std::strcmp(what, "login") == 0) {
    // The session is unbound after a failed login: its code is not read again.
    (void)::ldap_get_option(session_.get(), LDAP_OPT_ERROR_STRING, &text);
    (void)::ldap_get_option(session_.get(), LDAP_OPT_MATCHED_DN, &matched);
  }
  QUARN_TRACE_DIAG(what << " failed with result " << code << ": server text \""
                        << (text != nullptr ? text : "") << "\", matched DN \""
                        << (matched != nullptr ? matched : "") << "\"");
  ::ldap_memfree(text);
  ::ldap_memfree(matched);
}

LDAPClient::~LDAPClient() {
  QUARN_TRACE_METHOD("~LDAPClient()");
  releaseLastResult();
  logout(true);
  dropped_session_.reset();
  driver_.reset();
}

// For a driver the required functions are all or nothing: one missing address closes the library,
// empties the table and throws. Optional functions may be absent.
void LDAPClient::connectDynamic(const VORConstString& driverPath) {
  QUARN_TRACE_METHOD("LDAPClient::connectDynamic(  Driver Path: " << driverPath << " )");
  if (driverPath.empty()) {
    std::size_t empty = bindBuiltinLdapFunctions(functions_);
    if (empty != 0) {
      // Gaps in the built-in table are traced and construction goes on, unlike a driver that lacks
      // a required function. The write methods therefore test their entry for null before the
      // call.
      QUARN_TRACE_DIAG("Built-in LDAP library lacks " << empty << " of " << kLdapFunctionCount
                                                      << " functions");
    }
    return;
  }

  void* handle = nullptr;
  int rc = vor_load_library(driverPath.c_str(), &handle);
  if (rc != 0 || handle == nullptr) {
    QUARN_TRACE_DIAG("Failed to open LDAP shared library client");
    driver_.reset();
    throw dirError(__FILE__, __LINE__, kDirDriverError, "");
  }
  // driver_ owns the library from here on; the plain handle is still used for the look-ups below,
  // and resetting driver_ closes it.
  driver_.reset(handle);

  const LDAPFunctionRow* rows = ldapFunctionRows();
  // The required functions must be the first kLdapRequiredFunctionCount rows of the table. An
  // optional function moved in among them would become mandatory for each driver.
  for (std::size_t i = 0; i < kLdapRequiredFunctionCount; ++i) {
    void* address = nullptr;
    if (vor_get_func_address(handle, rows[i].name, &address) != 0 || address == nullptr) {
      driver_.reset();
      // Rows stored before the failing one hold addresses inside the library just closed. A
      // failure at i = 5, for example, leaves five of them, so the whole table is emptied.
      functions_ = LDAPFunctionTable{};
      QUARN_TRACE_DIAG(rows[i].missing);
      throw dirError(__FILE__, __LINE__, kDirDriverError, "");
    }
    rows[i].store(functions_, address);
  }
  // The optional entries: ldap_ber_free first, then ldap_get_errno.
  for (LdapFunction optional : {LdapFunction::ldap_ber_free, LdapFunction::ldap_get_errno}) {
    const LDAPFunctionRow& row = ldapFunctionRow(optional);
    void* address = nullptr;
    if (vor_get_func_address(handle, row.name, &address) != 0 || address == nullptr) {
      QUARN_TRACE_DIAG(row.missing);
      // The entry stays null: berFree then does nothing, and getErrno falls back to
      // last_result_code_.
      continue;
    }
    row.store(functions_, address);
  }
}

// ---- Sessions ---------------------------------------------------------------

bool LDAPClient::hostIsURI() const {
  return host_.compare("URI") == 0 || host_.compare("uri") == 0;
}

// The C interface wants zero-ended strings, so both arguments are copied first. The copies live
// until the inner login returns, which covers the whole bind.
int LDAPClient::login(const VORConstString& userDN, const VORASNCBuffer& password) {
  QUARN_TRACE_METHOD("LDAPClient::login");
  SecretCopy password_copy(password.getValue(), password.getLength());
  std::string dn(userDN.c_str(), userDN.length());
  return login(dn.c_str(), password_copy.c_str());
}

int LDAPClient::login(const char* userDN, const char* password) {
  QUARN_TRACE_METHOD("LDAPClient::login(" << (userDN != nullptr ? userDN : "") << ")");
  const char* host = hostIsURI() ? nullptr : host_.c_str();
  LDAP* ld = functions_.ldap_init(host, port_);
  if (ld == nullptr) {
    std::ostringstream msg;
    msg << "Cannot open connection to LDAP server:  " << host_ << ":" << port_
        << ".  ldap_init() returned " << errorMessage(0);
    throw dirError(__FILE__, __LINE__, kDirNoConnection, msg.str());
  }
  // Callers log in only while logged out; an earlier session is not unbound
  // but only dropped.  The session dropped before is released now: it is
  // replaced, so it is never used again.
  dropped_session_.reset();
  if (session_ != nullptr) dropped_session_ = std::move(session_);
  session_ = ownSession(ld);
  configureSession(ld);

  // A URL-only client: the URL of each search names its server.
  if (hostIsURI()) return 0;

  last_result_code_ = functions_.ldap_simple_bind_s(ld, userDN, password);
  if (last_result_code_ != 0) {
    int code = last_result_code_;
    traceServerDiagnostic("login", code, nullptr);
    functions_.ldap_unbind(session_.release());
    std::ostringstream msg;
    msg << "Cannot bind to LDAP server, " << host_ << " userDN=" << (userDN ? userDN : "")
        << " ldap_simple_bind() rc=" << code << ". " << errorMessage(0);
    bool refused = code == LDAP_NO_SUCH_OBJECT || code == LDAP_INVALID_CREDENTIALS;
    throw dirError(__FILE__, __LINE__, refused ? kDirBadCredentials : kDirNoConnection, msg.str());
  }
  return 0;
}

// Moves the client to another server. The old session is unbound before host and port change, and
// the new values stay in place even when the login that follows throws.
int LDAPClient::login(const VORConstString& host, int port, const VORConstString& userDN,
                      const VORASNCBuffer& password) {
  QUARN_TRACE_METHOD("LDAPClient::login(" << host << " , " << port << " )");
  logout(true);
  host_ = host;
  port_ = port;
  return login(userDN, password);
}

int LDAPClient::logout(bool unbind) {
  QUARN_TRACE_METHOD("LDAPClient::logout()");
  if (session_ != nullptr) {
    if (unbind) {
      last_result_code_ = functions_.ldap_unbind(session_.release());
    } else {
      // No unbind request to a server found down: the retry must not wait
      // on it.  The handle is released when the next session replaces it.
      dropped_session_ = std::move(session_);
    }
  }
  session_.reset();
  return 0;
}

bool LDAPClient::init_client() {
  QUARN_TRACE_METHOD("init_client");
  if (session_ == nullptr) {
    LDAP* ld = functions_.ldap_init(nullptr, port_);
    if (ld != nullptr) {
      dropped_session_.reset();
      session_ = ownSession(ld);
      configureSession(ld);
    }
  }
  return session_ != nullptr;
}

// ---- Searches ---------------------------------------------------------------

void LDAPClient::releaseLastResult() {
  // current_entry_ points into the message chain that last_result_ owns, so both go together.
  // Entry pointers returned earlier by firstEntry and nextEntry become invalid here too.
  current_entry_ = nullptr;
  last_result_.reset();
}

// Returns the number of entries found. The previous result is released before anything can fail,
// so after an exception no entries of an older search can be walked by mistake.
int LDAPClient::search(const char* base, int scope, const char* filter, char** attrs,
                       int attrsonly) {
  releaseLastResult();
  if (session_ == nullptr) {
    std::ostringstream msg;
    msg << "LDAP server " << host_ << " did not bind";
    throw dirError(__FILE__, __LINE__, kDirNoConnection, msg.str());
  }
  QUARN_TRACE_METHOD("LDAPClient::search( -b " << (base ? base : "") << "  "
                                               << (filter ? filter : "") << " )");
  LDAPMessage* result = nullptr;
  struct timeval limit;
  int rc = functions_.ldap_search_st(session_.get(), base, scope, filter, attrs, attrsonly,
                                     searchTimeLimit(&limit), &result);
  return takeSearchResult(rc, result, "Error searching LDAP server. ldap_search_st()");
}

// When the URL names no server, one is derived from its "dc=" parts. A URL that cannot be parsed
// is passed on unchanged, and the search call itself then reports the error.
int LDAPClient::searchByURI(const VORString& url, int attrsonly) {
  releaseLastResult();
  VORString target = url;
  LDAPURLDesc* parsed = nullptr;
  functions_.ldap_url_parse(url.c_str(), &parsed);
  if (parsed != nullptr) {
    std::unique_ptr<LDAPURLDesc, UrlDescFreer> owner(parsed, {functions_.ldap_free_urldesc});
    if (parsed->lud_host == nullptr || parsed->lud_host[0] == '\0') target = convertDCtoHost(url);
  }
  QUARN_TRACE_METHOD("LDAPClient::searchByURI(" << target << " )");
  LDAPMessage* result = nullptr;
  struct timeval limit;
  int rc = functions_.ldap_url_search_st(session_.get(), target.c_str(), attrsonly,
                                         searchTimeLimit(&limit), &result);
  return takeSearchResult(rc, result, "Error searching LDAP server by URI. ldap_url_search_st()");
}

bool LDAPClient::urlServer(const VORString& url, std::string* host, int* port) {
  LDAPURLDesc* parsed = nullptr;
  if (functions_.ldap_url_parse(url.c_str(), &parsed) != 0 || parsed == nullptr) return false;
  std::unique_ptr<LDAPURLDesc, UrlDescFreer> owner(parsed, {functions_.ldap_free_urldesc});
  host->assign(parsed->lud_host != nullptr ? parsed->lud_host : "");
  *port = host->empty() ? 0 : parsed->lud_port;
  return true;
}

int LDAPClient::takeSearchResult(int rc, LDAPMessage* result, const char* failure) {
  last_result_code_ = rc;
  last_result_ = MessagePtr(result, {functions_.ldap_msgfree});
  last_entry_count_ = 0;
  if (last_result_code_ != 0) {
    traceServerDiagnostic("search", last_result_code_, last_result_.get());
    std::ostringstream msg;
    msg << failure << " rc=" << last_result_code_ << ". " << errorMessage(0);
    throw dirError(__FILE__, __LINE__, kDirSearchFailed, msg.str());
  }
  last_entry_count_ = functions_.ldap_count_entries(session_.get(), last_result_.get());
  return last_entry_count_;
}

// Code 0 stands for the latest error, which getErrno supplies. The text is empty when the table
// has no ldap_err2string or that function returns null.
VORString LDAPClient::errorMessage(int code) {
  QUARN_TRACE_METHOD("errorMessage");
  if (code == 0) code = getErrno();
  const char* text =
      functions_.ldap_err2string != nullptr ? functions_.ldap_err2string(code) : nullptr;
  return VORString(text != nullptr ? text : "");
}

VORString LDAPClient::convertDCtoHost(const VORString& url) {
  QUARN_TRACE_METHOD("convertDCtoHost");
  const VORString dc_key("dc=");
  std::size_t start = url.find_ignorecase(dc_key);
  if (start == VORString::npos) return url;
  std::size_t query = url.find('?', start);
  // Taken from the first "dc=" up to the "?", so leading parts such as "ou=people," stay out of
  // the host name.
  VORString host = url.substr(start, query == VORString::npos ? VORString::npos : query - start);
  host.erase(0, 3);
  // Each further "dc=" becomes a dot, with the comma before it still there: "example,dc=com" turns
  // into "example,.com". The next loop removes the commas and leaves "example.com".
  for (std::size_t at = host.find_ignorecase(dc_key); at != VORString::npos;
       at = host.find_ignorecase(dc_key, at + 1)) {
    host.erase(at, 3);
    host.insert(at, VORString("."));
  }
  // The search resumes at the same index, not one further, because erasing moves the following
  // character into that place.
  for (std::size_t at = host.find(','); at != VORString::npos; at = host.find(',', at)) {
    host.erase(at, 1);
  }
  // After the scheme's "://": seven characters for "ldap://", eight for
  // "ldaps://".
  std::size_t scheme_end = url.find(VORString("://"));
  std::size_t at = scheme_end == VORString::npos || scheme_end >= start ? 7 : scheme_end + 3;
  VORString result = url;
  result.insert(at, host);
  return result;
}

// ---- Walking the last result ------------------------------------------------

namespace {

// A received entry that cannot be decoded fails the retrieval instead of
// passing for one with fewer attributes (or none).
void throwIfDamaged(LDAPClient& client, const char* part) {
  int code = client.getErrno();
  if (code != LDAP_DECODING_ERROR) return;
  std::ostringstream msg;
  msg << "Error reading a search entry: " << part << " cannot be decoded rc=" << code << ". "
      << client.errorMessage(code);
  throw VORDIRException(__FILE__, __LINE__, kDirSearchFailed, VORString(msg.str()));
}

}  // namespace

LDAPEntries LDAPClient::readEntries() {
  QUARN_TRACE_METHOD("readEntries");
  LDAPEntries entries;
  auto free_text = [this](char* p) { functions_.ldap_memfree(p); };
  auto value_free = functions_.ldap_value_free_len;
  for (firstEntry(); current_entry_ != nullptr; nextEntry()) {
    auto entry = std::make_unique<LDAPEntry>();

    if (char* dn = getDN()) {
      std::unique_ptr<char, decltype(free_text)> owner(dn, free_text);
      entry->insert("dn", LDAPValue::copyOf(dn, std::strlen(dn)));
    } else {
      throwIfDamaged(*this, "its name");
    }

    BerElement* state = nullptr;
    char* name = firstAttribute(&state);
    // The iteration state is released after the last name, also when a copy
    // throws on the way.
    auto free_state = [this](BerElement* b) { berFree(b); };
    std::unique_ptr<BerElement, decltype(free_state)> state_owner(state, free_state);
    for (; name != nullptr; name = nextAttribute(state)) {
      std::unique_ptr<char, decltype(free_text)> name_owner(name, free_text);
      struct berval** values = getValuesLen(name);
      if (values == nullptr) {
        throwIfDamaged(*this, "the values of an attribute");
        continue;
      }
      // One owner for the attribute's array: its values are views into it.
      std::shared_ptr<const void> array(values, [value_free](const void* v) {
        value_free(static_cast<struct berval**>(const_cast<void*>(v)));
      });
      for (struct berval** v = values; *v != nullptr; ++v) {
        if ((*v)->bv_val == nullptr) continue;
        entry->insert(name, LDAPValue(array, (*v)->bv_val, (*v)->bv_len));
      }
    }
    // The walk also ends at an attribute that cannot be decoded.
    throwIfDamaged(*this, "an attribute");
    state_owner.reset();
    entries.push_back(std::move(entry));
  }
  return entries;
}

int LDAPClient::countEntries() {
  QUARN_TRACE_METHOD("countEntries");
  return functions_.ldap_count_entries(session_.get(), last_result_.get());
}

// Starts a walk and sets the cursor that getDN, firstAttribute, nextAttribute and getValuesLen
// read from. Null means that the result holds no entry.
LDAPMessage* LDAPClient::firstEntry() {
  QUARN_TRACE_METHOD("firstEntry");
  current_entry_ = functions_.ldap_first_entry(session_.get(), last_result_.get());
  return current_entry_;
}

// Continues from the entry of the previous call, so firstEntry must have returned one. At the end
// the cursor is null as well, and a new walk has to begin with firstEntry.
LDAPMessage* LDAPClient::nextEntry() {
  QUARN_TRACE_METHOD("nextEntry");
  current_entry_ = functions_.ldap_next_entry(session_.get(), current_entry_);
  return current_entry_;
}

// The string belongs to the caller and goes back through memFree, which uses the same function
// table and hence the same library that allocated it.
char* LDAPClient::getDN() {
  QUARN_TRACE_METHOD("getDN");
  return functions_.ldap_get_dn(session_.get(), current_entry_);
}

void LDAPClient::memFree(void* memory) {
  QUARN_TRACE_METHOD("memFree");
  functions_.ldap_memfree(memory);
}

// Creates the iteration state in *state, which is then handed to nextAttribute and finally to
// berFree. Each returned name is released with memFree.
char* LDAPClient::firstAttribute(BerElement** state) {
  QUARN_TRACE_METHOD("firstAttribute");
  return functions_.ldap_first_attribute(session_.get(), current_entry_, state);
}

char* LDAPClient::nextAttribute(BerElement* state) {
  QUARN_TRACE_METHOD("nextAttribute");
  return functions_.ldap_next_attribute(session_.get(), current_entry_, state);
}

// Values come with explicit lengths, so binary data survives. The array is released with
// valueFreeLen.
struct berval** LDAPClient::getValuesLen(const char* name) {
  QUARN_TRACE_METHOD("getValuesLen");
  return functions_.ldap_get_values_len(session_.get(), current_entry_, name);
}

void LDAPClient::valueFreeLen(struct berval** values) {
  QUARN_TRACE_METHOD("valueFreeLen");
  functions_.ldap_value_free_len(values);
}

void LDAPClient::berFree(BerElement* state) {
  QUARN_TRACE_METHOD("berFree");
  // The 0 tells the library to release the iteration state but not the buffer, which belongs to
  // the search result.
  if (functions_.ldap_ber_free != nullptr) functions_.ldap_ber_free(state, 0);
}

// Prefers the session's own error number, and uses the code of the last recorded operation when
// there is no session or the library has no such function.
int LDAPClient::getErrno() {
  QUARN_TRACE_METHOD("getErrno");
  if (functions_.ldap_get_errno != nullptr && session_ != nullptr) {
    return functions_.ldap_get_errno(session_.get());
  }
  return last_result_code_;
}

// ---- Entries and writes -----------------------------------------------------

void LDAPClient::addAttribute(LDAPEntry& entry, const char* name, const void* value,
                              std::size_t length) {
  QUARN_TRACE_METHOD("addAttribute");
  if (value == nullptr || name == nullptr) return;
  if (length == 0) {
    entry.insert(std::string(name),
                 LDAPValue::copyOf(value, std::strlen(static_cast<const char*>(value))));
  } else {
    entry.insert(std::string(name), VORBuffer(length, value));
  }
}

void LDAPClient::removeAttribute(LDAPEntry& entry, const char* name) {
  QUARN_TRACE_METHOD("removeAttribute");
  if (name != nullptr) entry.erase(std::string(name));
}

const LDAPValue* LDAPClient::getAttributeValue(const LDAPEntry& entry, const char* name) {
  QUARN_TRACE_METHOD("getAttributeValue");
  if (name == nullptr) return nullptr;
  auto it = entry.find(std::string(name));
  return it == entry.end() ? nullptr : &it->second;
}

namespace {

// The entry's DN when none is given: its first "dn" value, found without
// regard to case.  Null when the entry holds none.
const char* entryDN(const LDAPEntry& entry, std::string* storage) {
  auto it = entry.find("dn");
  if (it == entry.end()) return nullptr;
  *storage = it->second.str();
  return storage->c_str();
}

}  // namespace

// False has two meanings: the request was never sent (no session, DN or library function), or it
// failed. last_result_code_ changes in the second case alone.
bool LDAPClient::addEntry(const LDAPEntry& entry, const char* dn) {
  std::string storage;
  if (dn == nullptr) dn = entryDN(entry, &storage);
  QUARN_TRACE_METHOD("LDAPClient::addEntry( " << (dn ? dn : "null") << " )");
  if (session_ == nullptr || dn == nullptr || functions_.ldap_add_s == nullptr) return false;
  LdapModArray mods(entry, LDAP_MOD_ADD);
  last_result_code_ = functions_.ldap_add_s(session_.get(), dn, mods.get());
  return last_result_code_ == 0;
}

bool LDAPClient::modifyEntry(const LDAPEntry& entry, const char* dn) {
  std::string storage;
  if (dn == nullptr) dn = entryDN(entry, &storage);
  QUARN_TRACE_METHOD("LDAPClient::modifyEntry( " << (dn ? dn : "null") << " )");
  if (session_ == nullptr || dn == nullptr || functions_.ldap_modify_s == nullptr) return false;
  // Replace swaps out the full set of values of each attribute named in the entry; attributes the
  // entry does not name keep theirs on the server.
  LdapModArray mods(entry, LDAP_MOD_REPLACE);
  last_result_code_ = functions_.ldap_modify_s(session_.get(), dn, mods.get());
  return last_result_code_ == 0;
}

bool LDAPClient::deleteEntry(const char* dn) {
  QUARN_TRACE_METHOD("LDAPClient::deleteEntry( " << (dn ? dn : "null") << " )");
  if (session_ == nullptr || functions_.ldap_delete_s == nullptr) return false;
  last_result_code_ = functions_.ldap_delete_s(session_.get(), dn);
  return last_result_code_ == 0;
}

bool LDAPClient::modifyRDN(const char* dn, const char* newRDN, unsigned char deleteOldRDN) {
  QUARN_TRACE_METHOD("LDAPClient::modifyRDN( " << (dn ? dn : "null") << " , "
                                               << (newRDN ? newRDN : "null") << " )");
  if (session_ == nullptr || functions_.ldap_modrdn_s == nullptr) return false;
  // Exactly 1 asks the server to drop the old RDN value; any other number, such as 2, is sent as 0
  // and keeps it.
  last_result_code_ =
      functions_.ldap_modrdn_s(session_.get(), dn, newRDN, deleteOldRDN == 1 ? 1 : 0);
  return last_result_code_ == 0;
}

// ---- LdapModArray -----------------------------------------------------------

LdapModArray::LdapModArray(const LDAPEntry& entry, int operation) {
  QUARN_TRACE_METHOD("LdapModArray::LdapModArray");
  for (auto it = entry.begin(); it != entry.end();) {
    const std::string& name = it->first;
    auto range_end = it;
    while (range_end != entry.end() && !CaseInsensitiveLess()(name, range_end->first)) {
      ++range_end;
    }
    // Only the exact lower-case "dn" is the entry's DN; "DN" is sent.
    if (name != "dn") {
      auto values = std::make_unique<std::vector<struct berval*>>();
      for (auto v = it; v != range_end; ++v) {
        const LDAPValue& value = v->second;
        auto bv = std::make_unique<struct berval>();
        bv->bv_len = static_cast<unsigned long>(value.size());
        bv->bv_val = const_cast<char*>(reinterpret_cast<const char*>(value.data()));
        values->push_back(bv.get());
        bervals_.push_back(std::move(bv));
      }
      values->push_back(nullptr);
      auto mod = std::make_unique<LDAPMod>();
      mod->mod_op = operation | LDAP_MOD_BVALUES;
      mod->mod_type = const_cast<char*>(name.c_str());
      mod->mod_bvalues = values->data();
      array_.push_back(mod.get());
      mods_.push_back(std::move(mod));
      value_arrays_.push_back(std::move(values));
    }
    it = range_end;
  }
  array_.push_back(nullptr);
}

LdapModArray::~LdapModArray() { QUARN_TRACE_METHOD("~LdapModArray"); }

// The operation is printed with the LDAP_MOD_BVALUES flag included, so a replace shows as 130 (2
// plus 128). Values are written by length, as they need not end in a zero byte.
void LdapModArray::display(std::ostream& os) const {
  for (const auto& mod : mods_) {
    os << " Operation: " << mod->mod_op << "\n";
    os << " Attribute: " << mod->mod_type << "\n";
    for (struct berval** v = mod->mod_bvalues; v != nullptr && *v != nullptr; ++v) {
      os << "  (Len)Val: (" << (*v)->bv_len << ") ";
      os.write((*v)->bv_val, static_cast<std::streamsize>((*v)->bv_len));
      os << "\n";
    }
  }
}

std::ostream& operator<<(std::ostream& os, const LdapModArray& mods) {
  mods.display(os);
  return os;
}

}  // namespace quarn
