// LDAPDIRManager: construction, login, the connection test, the error policy
// and the certificate and revocation-list retrievals.
#include "ldapdirmanager.h"

#include <cstring>
#include <sstream>

#include "ldapsearch.h"
#include "methodtrace.h"
#include "serverlist.h"

namespace quarn {

namespace {

// Error policies of the connection record.
constexpr int kPolicyPassAll = 0;
constexpr int kPolicyAllButNoSuchObject = 1;

const char kUnableToLogin[] = "Unable to login to LDAP Server";

// The hexadecimal text form of a DER value (matched exactly).
constexpr std::size_t kHexPrefixLength = 5;
bool hasHexPrefix(const unsigned char* bytes, std::size_t length) {
  return length >= kHexPrefixLength && (std::memcmp(bytes, "{ASN}", kHexPrefixLength) == 0 ||
                                        std::memcmp(bytes, "{Asn}", kHexPrefixLength) == 0);
}

}  // namespace

bool decodeValue(const LDAPValue& value, VORASNObject& object) {
  if (value.isText()) {
    if (!hasHexPrefix(value.data(), value.size())) return false;
    VORString hex(reinterpret_cast<const char*>(value.data()) + kHexPrefixLength,
                  value.size() - kHexPrefixLength);
    VORBuffer der = VORUtility::hexStringToBinary(hex);
    VORASNUtility::setDEREncoding(der, object);
    return true;
  }
  // The host's decoder keeps its own copy: it is handed the bytes in place.
  VORASNUtility::setDEREncoding(value.get(), object);
  return true;
}

// ---- Lifecycle --------------------------------------------------------------

LDAPDIRManager::LDAPDIRManager(const VORDIRConnectInfo::LDAP& info)
    : VORDIRManager(), info_(info.duplicate()) {
  commonCtor();
}

LDAPDIRManager::LDAPDIRManager(const LDAPDIRManager& other)
    : VORDIRManager(other), info_(other.info_->duplicate()) {
  commonCtor();
}

LDAPDIRManager::~LDAPDIRManager() {
  QUARN_TRACE_METHOD("~LDAPDIRManager");
  client_.reset();
  info_.reset();
}

void LDAPDIRManager::commonCtor() {
  QUARN_TRACE_METHOD("commonCtor");
  int version = info_->protocolVersion == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  client_.reset();
  client_ = std::make_unique<LDAPClient>(VORConstString(info_->host),
                                         VORConstString(info_->driverPath), info_->port, version);
}

void LDAPDIRManager::login() {
  QUARN_TRACE_METHOD("login");
  if (info_->userDN.empty()) {
    client_->login(nullptr, nullptr);
  } else {
    client_->login(VORConstString(info_->userDN), info_->password.get());
  }
}

VORDIRManager* LDAPDIRManager::duplicate() const {
  QUARN_TRACE_METHOD("duplicate");
  return new LDAPDIRManager(*this);
}

bool LDAPDIRManager::validateConnection() {
  QUARN_TRACE_METHOD("validateConnection");
  if (client_ == nullptr) {
    throw VORDIRException(__FILE__, __LINE__, kDirNoConnection, VORString(kUnableToLogin));
  }
  if (!client_->hasSession()) login();
  client_->logout(true);
  return true;
}

bool LDAPDIRManager::isKindOf(const VORString& name) const {
  if (name.compare("LDAPDIRManager") == 0) return true;
  return VORDIRManager::isKindOf(name);
}

VORString LDAPDIRManager::getClassName() const { return VORString("LDAPDIRManager"); }

bool LDAPDIRManager::serverIsDown(int code) const {
  QUARN_TRACE_METHOD("serverIsDown");
  return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR;
}

bool LDAPDIRManager::maybeThrowIt(const VORDIRException& e) {
  QUARN_TRACE_METHOD("maybeThrowIt");
  switch (info_->errorPolicy) {
    case kPolicyPassAll:
      return true;
    case kPolicyAllButNoSuchObject:
      // Only a search whose base entry is missing counts as finding nothing;
      // a bind refused because the bind DN does not exist (also result 32)
      // is a failed login and is passed on.
      return client_ == nullptr || e.getError() != kDirSearchFailed ||
             client_->getErrno() != LDAP_NO_SUCH_OBJECT;
    default:
      return false;
  }
}

// ---- Searches ---------------------------------------------------------------

int LDAPDIRManager::doSearch(const std::string& base, const std::vector<VORString>& names,
                             int scope) {
  QUARN_TRACE_METHOD("doSearch");
  // (a=*) for one name, (|(a=*)(b=*)...) for several.
  std::string filter = names.size() > 1 ? "(|" : "";
  for (const VORString& name : names) {
    filter += '(';
    filter += name.str();
    filter += "=*)";
  }
  if (names.size() > 1) filter += ')';

  std::vector<std::string> attr_texts;
  for (const VORString& name : names) attr_texts.push_back(name.str());
  std::vector<char*> attrs;
  for (std::string& text : attr_texts) attrs.push_back(text.data());
  attrs.push_back(nullptr);

  int retries_left = 1;
  for (;;) {
    try {
      if (!client_->hasSession()) login();
      return client_->search(base.c_str(), scope, filter.c_str(), attrs.data(), 0);
    } catch (const VORDIRException& e) {
      if (e.getError() == kDirSearchFailed && serverIsDown(client_->getErrno()) &&
          retries_left > 0) {
        --retries_left;
        try {
          QUARN_TRACE_DIAG("Error(" << client_->getErrno() << ") from ldap_search()."
                                    << "  " << client_->errorMessage(0) << "  Retrying.");
        } catch (...) {
          // The retry goes on without its record.
        }
        client_->logout(false);
        continue;
      }
      if (maybeThrowIt(e)) throw e;
      return 0;
    }
  }
}

std::unique_ptr<LDAPSearchResults> LDAPDIRManager::readResults() {
  QUARN_TRACE_METHOD("readResults");
  try {
    auto results = std::make_unique<LDAPSearchResults>(*client_);
    // Everything the walk needs is in the model now: the received message
    // goes before the values are decoded, so a large revocation list is not
    // held as the message, the values and the host's objects at once.
    client_->releaseLastResult();
    return results;
  } catch (const VORDIRException& e) {
    // An entry that cannot be decoded: a failed search, by the policy.
    try {
      QUARN_TRACE_DIAG(e.getMessage());
    } catch (...) {
    }
    if (maybeThrowIt(e)) throw;
    return nullptr;
  }
}

int LDAPDIRManager::doSearchByURI(const VORString& url, int attrsonly) {
  QUARN_TRACE_METHOD("doSearchByURI");
  try {
    // With credentials the manager logs in first when the URL names its own
    // server, or none: the URL is then searched on the bound session.  A URL
    // naming another server is searched as it is, so the manager's own
    // server being down or refusing the login does not fail it.  Without
    // credentials an anonymous session will do.
    if (!client_->hasSession() && !info_->userDN.empty() && urlNamesOwnServer(url)) login();
    client_->init_client();
    return client_->searchByURI(VORString(url), attrsonly);
  } catch (const VORDIRException& e) {
    try {
      QUARN_TRACE_DIAG("Error(" << client_->getErrno() << ") from ldap_url_search_st()."
                                << "  " << client_->errorMessage(0));
    } catch (...) {
    }
    if (maybeThrowIt(e)) throw e;
    return 0;
  }
}

bool LDAPDIRManager::urlNamesOwnServer(const VORString& url) {
  std::string host;
  int port = 0;
  // A URL that does not parse fails in the search, as before.
  if (!client_->urlServer(url, &host, &port)) return true;
  if (host.empty()) return true;
  if (port == 0) port = LDAP_PORT;
  for (const ServerEntry& e : parseServerList(info_->host.str(), info_->port)) {
    if (sameHost(e.host, host) && e.port == port) return true;
  }
  return false;
}

// ---- Retrievals ---------------------------------------------------------------

namespace {

// What a retrieval does with a value whose DER does not decode.
enum class Undecodable {
  kThrow,  // by name: VORASNException leaves the retrieval
  kSkip,   // by URL: the value is left out and the walk goes on
};

// Decodes one value of the results model into a new object of the
// container's kind and pushes it when the value is accepted.
template <class Object, class Container>
void addDecoded(const LDAPValue& value, Container& container, Undecodable rule) {
  auto object = std::make_unique<Object>(0);
  bool accepted = false;
  if (rule == Undecodable::kThrow) {
    accepted = decodeValue(value, *object);
  } else {
    try {
      accepted = decodeValue(value, *object);
    } catch (const VORASNException&) {
      // Names, classes and other attributes of an entry are no lists.
      accepted = false;
    }
  }
  if (accepted) {
    container.push_back(object.get());
    object.release();
  }
}

// The search base of a retrieval by name: the name in RFC 2253 form.
std::string baseDN(const VORASNx500Name& name) {
  return VORASNUtility::getRFC2253String(name, false, 5).str();
}

}  // namespace

template <class Container, class Fill>
Container* LDAPDIRManager::retrieve(const char* noClient, Fill fill) {
  if (client_ == nullptr) {
    throw VORDIRException(__FILE__, __LINE__, kDirNoConnection, VORString(noClient));
  }
  // Deleted with everything in it when filling throws.
  auto container = std::make_unique<Container>(1);
  fill(*container);
  return container.release();
}

// ---- Certificates -------------------------------------------------------------

VORASNCertificateContainer* LDAPDIRManager::getCACertificates(const VORASNx500Name& subject) {
  QUARN_TRACE_METHOD("getCACertificates");
  return retrieve<VORASNCertificateContainer>(kUnableToLogin, [&](auto& container) {
    getCertificates(baseDN(subject), {VORString("cACertificate")}, container, LDAP_SCOPE_BASE);
  });
}

VORASNCertificateContainer* LDAPDIRManager::getUserCertificates(const VORASNx500Name& subject) {
  QUARN_TRACE_METHOD("getUserCertificates");
  return retrieve<VORASNCertificateContainer>(kUnableToLogin, [&](auto& container) {
    getCertificates(baseDN(subject), {VORString("userCertificate")}, container, LDAP_SCOPE_SUBTREE);
  });
}

void LDAPDIRManager::getCertificates(const std::string& base, const std::vector<VORString>& names,
                                     VORASNCertificateContainer& container, int scope) {
  QUARN_TRACE_METHOD("getCertificates");
  int n = doSearch(base, names, scope);
  if (n == 0) return;
  std::unique_ptr<LDAPSearchResults> read = readResults();
  if (read == nullptr) return;
  LDAPSearchResults& results = *read;
  const std::string name = names.front().str();
  // Servers that follow the binary transfer rules for certificates (RFC 4522,
  // RFC 4523) answer a request for "cACertificate" with
  // "cACertificate;binary".
  const std::string binary_name = name + ";binary";
  while (LDAPEntry* entry = results.next()) {
    std::vector<const LDAPValue*> values = entry->values(name);
    if (values.empty()) values = entry->values(binary_name);
    for (const LDAPValue* value : values) {
      addDecoded<VORASNx509Certificate>(*value, container, Undecodable::kThrow);
    }
  }
}

// ---- Revocation lists -------------------------------------------------------

VORASNCRLContainer* LDAPDIRManager::getCRLs(const VORASNx500Name& issuer) {
  QUARN_TRACE_METHOD("getCRLs");
  return retrieve<VORASNCRLContainer>(kUnableToLogin, [&](auto& container) {
    getRevocationLists(
        baseDN(issuer),
        {VORString("certificateRevocationList;binary"), VORString("certificateRevocationList")},
        container);
  });
}

VORASNCRLContainer* LDAPDIRManager::getARLs(const VORASNx500Name& issuer) {
  QUARN_TRACE_METHOD("getARLs");
  return retrieve<VORASNCRLContainer>(kUnableToLogin, [&](auto& container) {
    getRevocationLists(
        baseDN(issuer),
        {VORString("authorityRevocationList;binary"), VORString("authorityRevocationList"),
         VORString("certificateRevocationList;binary"), VORString("certificateRevocationList")},
        container);
  });
}

VORASNCRLContainer* LDAPDIRManager::getViaURI(const VORString& url) {
  QUARN_TRACE_METHOD("getViaURI");
  return retrieve<VORASNCRLContainer>(
      "No LDAP client available",
      [&](VORASNCRLContainer& container) { getRevocationListsByURI(url, container); });
}

void LDAPDIRManager::getRevocationLists(const std::string& base,
                                        const std::vector<VORString>& names,
                                        VORASNCRLContainer& container) {
  QUARN_TRACE_METHOD("getRevocationLists");
  int n = doSearch(base, names, LDAP_SCOPE_BASE);
  if (n == 0) return;
  std::unique_ptr<LDAPSearchResults> read = readResults();
  if (read == nullptr) return;
  LDAPSearchResults& results = *read;
  for (const VORString& name : names) {
    while (LDAPEntry* entry = results.next()) {
      for (const LDAPValue* value : entry->values(name.str())) {
        addDecoded<VORASNCertificateList>(*value, container, Undecodable::kThrow);
      }
    }
    results.rewind();
  }
}

void LDAPDIRManager::getRevocationListsByURI(const VORString& url, VORASNCRLContainer& container) {
  QUARN_TRACE_METHOD("getRevocationListsByURI");
  int n = doSearchByURI(url, 0);
  if (n == 0) return;
  std::unique_ptr<LDAPSearchResults> read = readResults();
  if (read == nullptr) return;
  LDAPSearchResults& results = *read;
  while (LDAPEntry* entry = results.next()) {
    for (const auto& pair : *entry) {
      addDecoded<VORASNCertificateList>(pair.second, container, Undecodable::kSkip);
    }
  }
}

}  // namespace quarn
