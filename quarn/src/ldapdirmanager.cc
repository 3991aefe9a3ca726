// LDAPDIRManager: construction, login, the connection test, the error policy
// and the certificate and revocation-list retrievals.
#include "ldapdirmanager.h"

#include <cstring>
#include <sstream>

#include "cachefile.h"
#include "ldapsearch.h"
#include "methodtrace.h"
#include "pluginsettings.h"
#include "serverbackoff.h"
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

void LDAPDIRManager::loginTo(const VORConstString& host) {
  client_->setHost(host);
  if (info_->userDN.empty()) {
    client_->login(nullptr, nullptr);
  } else {
    client_->login(VORConstString(info_->userDN), info_->password.get());
    credentials_verified_ = true;
  }
}

void LDAPDIRManager::login() {
  QUARN_TRACE_METHOD("login");
  const PluginSettings settings = pluginSettings();
  std::vector<ServerEntry> servers = parseServerList(info_->host.str(), info_->port);
  current_server_.reset();
  if (settings.backoff <= 0 || servers.empty() || client_->host().compare("URI") == 0 ||
      client_->host().compare("uri") == 0 || info_->host.compare("URI") == 0 ||
      info_->host.compare("uri") == 0) {
    loginTo(VORConstString(info_->host));
    return;
  }
  // One server at a time, those that failed recently last, so that each
  // failure is known by its server.
  std::vector<ServerEntry> order = orderServers(servers, cacheClock());
  for (std::size_t i = 0; i < order.size(); ++i) {
    try {
      loginTo(VORConstString(order[i].text));
      markServerAnswered(order[i]);
      current_server_ = order[i];
      return;
    } catch (const VORDIRException&) {
      int code = client_->getErrno();
      if (!serverUnreachable(code)) throw;
      markServerFailed(order[i], cacheClock(), settings.backoff, settings.backoff_max);
      if (i + 1 == order.size()) throw;
    }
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

bool LDAPDIRManager::serverUnreachable(int code) const {
  return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_TIMEOUT;
}

bool LDAPDIRManager::maybeThrowIt(const VORDIRException& e) {
  QUARN_TRACE_METHOD("maybeThrowIt");
  return policyPasses(e.getError(), client_ != nullptr ? client_->getErrno() : 0);
}

bool LDAPDIRManager::policyPasses(int code, int ldap_code) const {
  switch (info_->errorPolicy) {
    case kPolicyPassAll:
      return true;
    case kPolicyAllButNoSuchObject:
      // Only a search whose base entry is missing counts as finding nothing;
      // a bind refused because the bind DN does not exist (also result 32)
      // is a failed login and is passed on.
      return code != kDirSearchFailed || ldap_code != LDAP_NO_SUCH_OBJECT;
    default:
      return false;
  }
}

void LDAPDIRManager::noteFailure(const VORDIRException& e) {
  last_failure_ = CacheFailure{e.getError(), e.getMessage().str(), client_->getErrno()};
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
      if (e.getError() == kDirSearchFailed && serverUnreachable(client_->getErrno()) &&
          current_server_) {
        const PluginSettings settings = pluginSettings();
        markServerFailed(*current_server_, cacheClock(), settings.backoff, settings.backoff_max);
        current_server_.reset();
      }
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
      noteFailure(e);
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
    noteFailure(e);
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
    noteFailure(e);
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

// ---- The retrieval cache --------------------------------------------------------

namespace {

// Failures worth remembering: the server down, unreachable or out of time,
// or the entry missing.  Refused logins and the like are the record's own
// and are not shared.
bool cacheableFailure(const CacheFailure& f) {
  bool gone = f.ldap_code == LDAP_SERVER_DOWN || f.ldap_code == LDAP_CONNECT_ERROR ||
              f.ldap_code == LDAP_TIMEOUT;
  if (f.code == kDirNoConnection) return gone;
  return f.code == kDirSearchFailed && (gone || f.ldap_code == LDAP_NO_SUCH_OBJECT);
}

bool everyServerDown(const CacheFailure& f) {
  return f.ldap_code == LDAP_SERVER_DOWN || f.ldap_code == LDAP_CONNECT_ERROR ||
         f.ldap_code == LDAP_TIMEOUT;
}

template <class Object, class Container>
void decodeCached(const CachedLists& lists, Container& container) {
  for (const std::string& der : lists.ders) {
    auto object = std::make_unique<Object>(0);
    VORASNUtility::setDEREncoding(VORASNCBuffer(der.data(), der.size()), *object);
    container.push_back(object.get());
    object.release();
  }
}

// The earliest nextUpdate of the lists from position `from` on; false when
// one of them has none.
bool earliestNextUpdate(const VORASNCRLContainer& container, std::size_t from, long long* out) {
  long long earliest = 0;
  for (std::size_t i = from; i < container.size(); ++i) {
    long long next = parseHostTime(container.at(i)->getNextUpdate().str());
    if (next == 0) return false;
    if (earliest == 0 || next < earliest) earliest = next;
  }
  *out = earliest;
  return true;
}
bool earliestNextUpdate(const VORASNCertificateContainer&, std::size_t, long long* out) {
  *out = 0;
  return true;
}

// The lists of a disk entry, checked again: every one decodes and is fresh.
bool freshFromDisk(const CacheFileContents& file, bool lists, CachedLists* out) {
  long long earliest = 0;
  for (const std::string& der : file.ders) {
    if (!lists) continue;
    VORASNCertificateList list(0);
    try {
      VORASNUtility::setDEREncoding(VORASNCBuffer(der.data(), der.size()), list);
    } catch (const VORASNException&) {
      return false;
    }
    long long next = parseHostTime(list.getNextUpdate().str());
    if (next == 0) return false;
    if (earliest == 0 || next < earliest) earliest = next;
  }
  out->ders = file.ders;
  out->next_update = earliest;
  out->fetched_at = file.fetched_at;
  return true;
}

}  // namespace

std::string LDAPDIRManager::cacheKeyByName(const char* kind, const std::string& base,
                                           const std::vector<VORString>& names) const {
  std::vector<std::string> attributes;
  for (const VORString& n : names) attributes.push_back(n.str());
  return retrievalCacheKey(info_->host.str() + " port " + std::to_string(info_->port),
                           info_->userDN.str(), kind, base, attributes);
}

std::string LDAPDIRManager::cacheKeyByURI(const VORString& url) {
  // A URL naming its server is the same retrieval for every manager that
  // searches it anonymously; one searched on the manager's own login is
  // the manager's.
  bool own = urlNamesOwnServer(url);
  std::string servers =
      own ? info_->host.str() + " port " + std::to_string(info_->port) : std::string();
  return retrievalCacheKey(servers, own ? info_->userDN.str() : std::string(), "url", url.str(),
                           {});
}

template <class Object, class Container, class Fetch>
void LDAPDIRManager::throughCache(const std::string& key, bool lists, Container& container,
                                  Fetch fetch) {
  const PluginSettings settings = pluginSettings();
  const bool memory = settings.cacheOn();
  const bool disk = !settings.cache_dir.empty() && settings.cache_max_age > 0;
  // A manager with credentials is served from the cache once a server has
  // taken them: the cache is no way round a refused login.
  const bool may_read = info_->userDN.empty() || credentials_verified_;
  if (!memory && !disk) {
    last_failure_.reset();
    fetch();
    return;
  }
  RetrievalCache& cache = RetrievalCache::instance();
  long long now = cacheClock();
  // Without a verified login the cache is not read, but what the login and
  // search then find is kept.
  CacheLookup found;
  if (may_read) found = cache.lookup(key, now);
  switch (found.answer) {
    case CacheAnswer::kFresh:
      decodeCached<Object>(*found.lists, container);
      return;
    case CacheAnswer::kNothing:
      return;
    case CacheAnswer::kFailed:
      if (found.lists != nullptr && everyServerDown(found.failure)) {
        QUARN_TRACE_DIAG("cache serves lists past their freshness while every server is down: "
                         << describeCacheKey(key));
        decodeCached<Object>(*found.lists, container);
        return;
      }
      if (policyPasses(found.failure.code, found.failure.ldap_code)) {
        throw VORDIRException(__FILE__, __LINE__, found.failure.code,
                              VORString(found.failure.message));
      }
      return;
    case CacheAnswer::kMiss:
      break;
  }
  std::optional<CacheFlight> flight;
  if (may_read) flight.emplace(cache, key);
  std::shared_ptr<const CachedLists> usable = found.lists;
  CacheFolder folder(settings.cache_dir);
  std::string why;
  bool folder_ok = disk && folder.usable(&why);
  if (disk && !folder_ok) {
    QUARN_TRACE_DIAG("cache folder " << settings.cache_dir << " not used: " << why);
  }
  if (folder_ok && may_read) {
    CacheFileContents file;
    auto from_disk = std::make_shared<CachedLists>();
    if (folder.read(key, &file) && freshFromDisk(file, lists, from_disk.get())) {
      long long fresh_until = file.fetched_at + settings.cache_max_age;
      if (lists && from_disk->next_update < fresh_until) fresh_until = from_disk->next_update;
      long long usable_until =
          lists ? from_disk->next_update + settings.cache_stale_grace : fresh_until;
      if (now < fresh_until && now >= file.fetched_at - 300) {
        QUARN_TRACE_DIAG("cache hit (disk): " << describeCacheKey(key));
        if (memory) cache.storeLists(key, from_disk, fresh_until, usable_until, settings.cache_max);
        decodeCached<Object>(*from_disk, container);
        return;
      }
      if (lists && now >= from_disk->next_update) {
        QUARN_TRACE_DIAG(
            "cache refuses a list past its nextUpdate (disk): " << describeCacheKey(key));
      }
      if (now < usable_until && usable == nullptr) usable = from_disk;
    }
  }

  const std::size_t start = container.size();
  last_failure_.reset();
  // A failure the cache may remember: kept as a negative entry, and while
  // every server is down the stale lists are served if the grace allows.
  // True when the container was filled from the stale copy.
  const auto remember_failure = [&]() -> bool {
    if (!cacheableFailure(*last_failure_)) return false;
    if (memory && settings.cache_negative_ttl > 0) {
      cache.storeFailure(key, *last_failure_, now + settings.cache_negative_ttl,
                         settings.cache_max);
    }
    if (usable == nullptr || !everyServerDown(*last_failure_)) return false;
    QUARN_TRACE_DIAG("cache serves lists past their freshness while every server is down: "
                     << describeCacheKey(key));
    decodeCached<Object>(*usable, container);
    return true;
  };
  try {
    fetch();
  } catch (const VORDIRException& e) {
    if (last_failure_ && remember_failure()) return;
    throw;
  }
  if (last_failure_) {
    // Absorbed by the error policy: the container stays empty.
    remember_failure();
    return;
  }
  if (container.size() == start) {
    if (memory && settings.cache_negative_ttl > 0) {
      cache.storeNothing(key, now + settings.cache_negative_ttl, settings.cache_max);
    }
    return;
  }
  long long next_update = 0;
  if (!earliestNextUpdate(container, start, &next_update)) {
    QUARN_TRACE_DIAG("cache keeps no list without nextUpdate: " << describeCacheKey(key));
    return;
  }
  if (lists && next_update <= now) {
    QUARN_TRACE_DIAG("cache keeps no list past its nextUpdate: " << describeCacheKey(key));
    return;
  }
  std::size_t total = 0;
  for (std::size_t i = start; i < container.size(); ++i) {
    total += container.at(i)->getDEREncoding().getLength();
  }
  if (!folder_ok && (!memory || total > settings.cache_max)) {
    // Nowhere to keep it: a CA's list can be tens of megabytes, not worth a
    // copy that would be dropped at once.
    QUARN_TRACE_DIAG("cache keeps nothing of " << total << " bytes (bound " << settings.cache_max
                                               << "): " << describeCacheKey(key));
    return;
  }
  auto fetched = std::make_shared<CachedLists>();
  fetched->next_update = next_update;
  fetched->fetched_at = now;
  for (std::size_t i = start; i < container.size(); ++i) {
    const VORBuffer& der = container.at(i)->getDEREncoding();
    fetched->ders.emplace_back(reinterpret_cast<const char*>(der.getValue()), der.getLength());
  }
  long long fresh_until = now + settings.cache_max_age;
  if (lists && next_update < fresh_until) fresh_until = next_update;
  long long usable_until = lists ? next_update + settings.cache_stale_grace : fresh_until;
  if (memory) cache.storeLists(key, fetched, fresh_until, usable_until, settings.cache_max);
  if (folder_ok) {
    CacheFileContents file{key, now, fetched->ders};
    if (!folder.write(file)) QUARN_TRACE_DIAG("cache cannot write to " << settings.cache_dir);
  }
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
  auto fetch = [&] {
    int n = doSearch(base, names, scope);
    if (n == 0) return;
    std::unique_ptr<LDAPSearchResults> read = readResults();
    if (read == nullptr) return;
    LDAPSearchResults& results = *read;
    const std::string name = names.front().str();
    // Servers that follow the binary transfer rules for certificates (RFC
    // 4522, RFC 4523) answer a request for "cACertificate" with
    // "cACertificate;binary".
    const std::string binary_name = name + ";binary";
    while (LDAPEntry* entry = results.next()) {
      std::vector<const LDAPValue*> values = entry->values(name);
      if (values.empty()) values = entry->values(binary_name);
      for (const LDAPValue* value : values) {
        addDecoded<VORASNx509Certificate>(*value, container, Undecodable::kThrow);
      }
    }
  };
  if (!pluginSettings().cache_certs) {
    fetch();
    return;
  }
  throughCache<VORASNx509Certificate>(
      cacheKeyByName(scope == LDAP_SCOPE_BASE ? "certificates" : "certificates-subtree", base,
                     names),
      false, container, fetch);
}

// ---- Revocation lists -------------------------------------------------------

VORASNCRLContainer* LDAPDIRManager::getCRLs(const VORASNx500Name& issuer) {
  QUARN_TRACE_METHOD("getCRLs");
  return retrieve<VORASNCRLContainer>(kUnableToLogin, [&](auto& container) {
    std::vector<VORString> names = {VORString("certificateRevocationList;binary"),
                                    VORString("certificateRevocationList")};
    // Delta CRLs (RFC 4523 deltaRevocationList) after the full ones, when
    // asked for: hosts that do not know them get what they always got.
    if (pluginSettings().delta_crls) {
      names.push_back(VORString("deltaRevocationList;binary"));
      names.push_back(VORString("deltaRevocationList"));
    }
    getRevocationLists(baseDN(issuer), names, container);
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
  throughCache<VORASNCertificateList>(cacheKeyByName("lists", base, names), true, container, [&] {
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
  });
}

void LDAPDIRManager::getRevocationListsByURI(const VORString& url, VORASNCRLContainer& container) {
  QUARN_TRACE_METHOD("getRevocationListsByURI");
  throughCache<VORASNCertificateList>(cacheKeyByURI(url), true, container, [&] {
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
  });
}

}  // namespace quarn
