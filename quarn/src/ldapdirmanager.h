// LDAPDIRManager: the host's directory manager for one LDAP directory.  It
// fetches CA and user certificates, CRLs and ARLs of a name and the
// revocation lists at an LDAP URL, tests the connection and copies itself.
//
// Thread-safety: none; the host calls one manager from one thread at a time.
// Separate managers are independent.
#ifndef QUARN_PLUGIN_LDAPDIRMANAGER_H
#define QUARN_PLUGIN_LDAPDIRMANAGER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crlcache.h"
#include "ldapclient.h"
#include "ldapsearch.h"
#include "serverlist.h"
#include "vorhost.h"

namespace quarn {

// Decodes one value of the results model into `object`.  A text value is
// accepted only when it starts with "{ASN}" or "{Asn}", the rest being the
// hexadecimal DER; any other value is DER itself.  Returns whether the value
// was accepted; VORASNException from the decoder leaves unchanged.
bool decodeValue(const LDAPValue& value, VORASNObject& object);

class LDAPDIRManager : public VORDIRManager {
 public:
  // Takes a copy of the record.  Throws VORDIRException 576001 when the
  // record's driver cannot be bound.
  explicit LDAPDIRManager(const VORDIRConnectInfo::LDAP& info);
  LDAPDIRManager(const LDAPDIRManager& other);
  ~LDAPDIRManager() override;
  LDAPDIRManager& operator=(const LDAPDIRManager&) = delete;

  // The virtual operations, in the host's slot order.
  VORDIRManager* duplicate() const override;
  VORASNCertificateContainer* getCACertificates(const VORASNx500Name& subject) override;
  VORASNCertificateContainer* getUserCertificates(const VORASNx500Name& subject) override;
  VORASNCRLContainer* getARLs(const VORASNx500Name& issuer) override;
  VORASNCRLContainer* getCRLs(const VORASNx500Name& issuer) override;
  VORASNCRLContainer* getViaURI(const VORString& url) override;
  bool validateConnection() override;
  bool isKindOf(const VORString& name) const override;
  VORString getClassName() const override;

  // For tests and the host program's diagnostics.
  LDAPClient* client() const { return client_.get(); }
  const VORDIRConnectInfo::LDAP& connectInfo() const { return *info_; }

  // Whether a failed search's code means the server is gone (81, 91).
  bool serverIsDown(int code) const;

 private:
  void commonCtor();
  // Logs in to the record's servers, one at a time, those that failed
  // recently last (unless the back-off is off or the host is "URI").
  void login();
  void loginTo(const VORConstString& host);
  // Down, unreachable or out of time (81, 91, 85): the server is marked.
  bool serverUnreachable(int code) const;
  bool maybeThrowIt(const VORDIRException& e);
  // The error policy: whether a directory error `code` with the LDAP result
  // `ldap_code` behind it reaches the host.
  bool policyPasses(int code, int ldap_code) const;
  // Keeps a retrieval's failure for the cache (thrown or absorbed).
  void noteFailure(const VORDIRException& e);

  // Runs `fetch` (which fills `container` from the directory) through the
  // retrieval cache under `key`: a fresh answer is decoded from the cache
  // instead, a recent failure replayed through the error policy; what the
  // fetch finds is kept.  `lists`: the objects are revocation lists, fresh
  // until their nextUpdate.
  template <class Object, class Container, class Fetch>
  void throughCache(const std::string& key, bool lists, Container& container, Fetch fetch);
  // The cache key of a retrieval by name or by URL.
  std::string cacheKeyByName(const char* kind, const std::string& base,
                             const std::vector<VORString>& names) const;
  std::string cacheKeyByURI(const VORString& url);

  // The frame of every retrieval: without a client throws VORDIRException
  // 576002 with `noClient`; otherwise makes the container, lets `fill` fill
  // it and hands it over (deleted with its contents when filling throws).
  template <class Container, class Fill>
  Container* retrieve(const char* noClient, Fill fill);

  void getCertificates(const std::string& base, const std::vector<VORString>& names,
                       VORASNCertificateContainer& container, int scope);
  void getRevocationLists(const std::string& base, const std::vector<VORString>& names,
                          VORASNCRLContainer& container);
  void getRevocationListsByURI(const VORString& url, VORASNCRLContainer& container);
  int doSearch(const std::string& base, const std::vector<VORString>& names, int scope);
  int doSearchByURI(const VORString& url, int attrsonly);
  // Whether the URL names one of the record's servers, or no server.
  bool urlNamesOwnServer(const VORString& url);
  // The results model of the last search; null when one of its entries
  // cannot be decoded and the error policy swallows that failure.
  std::unique_ptr<LDAPSearchResults> readResults();

  std::unique_ptr<VORDIRConnectInfo::LDAP> info_;
  std::unique_ptr<LDAPClient> client_;
  // The failure of the last search or login, thrown or absorbed.
  std::optional<CacheFailure> last_failure_;
  // Whether the record's bind DN and password were taken by a server: until
  // then the cache serves this manager nothing it would have to log in for.
  bool credentials_verified_ = false;
  // The server the open session logged in to (when logged in one by one).
  std::optional<ServerEntry> current_server_;
};

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDAPDIRMANAGER_H
