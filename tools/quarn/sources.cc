/*
 * Works out which entry and attribute an object came from, by a second search or straight from the
 * request. A SourceQuery is filled from an entry name or a URL; AddSources decides whether the
 * lookup is needed, and LookUpSources runs it, indexing the values found by their bytes and
 * matching them against the objects' DER encodings. Where a URL names one entry and one attribute
 * type, SourceOfUrl extracts the pair, and SetSources can stamp such a pair on the objects without
 * a search. Either way an object's kind changes only when the attribute implies one.
 */
#include "tools/quarn/sources.h"

#include <ctype.h>
#include <strings.h>
#include <sys/time.h>

#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <utility>

#include "tools/quarn/errors.h"
#include "tools/quarn/ldap_owners.h"

namespace quarn::tool {
namespace {

// A colon in the host means an IPv6 literal: "::1" becomes "[::1]", so that the ":port" appended
// later can be told from the address.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The host the plug-in makes of a DN's dc= parts: "dc=example,dc=com" gives
// example.com.
std::string HostOfDomainComponents(const std::string& dn) {
  std::string lower = dn;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // RDNs before the first dc= are skipped: in "ou=PKI,dc=example,dc=com" the walk starts at offset
  // 7, takes "example" up to the comma at 17, then "com". The offset found in the lowered copy is
  // valid in dn too, because lowering works byte by byte.
  std::size_t at = lower.find("dc=");
  if (at == std::string::npos) return "";
  std::string host;
  for (std::size_t p = at; p != std::string::npos;) {
    std::size_t end = dn.find(',', p);
    std::string rdn = dn.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (rdn.size() > 3 && strncasecmp(rdn.c_str(), "dc=", 3) == 0) {
      host += (host.empty() ? "" : ".") + rdn.substr(3);
    }
    p = end == std::string::npos ? end : end + 1;
  }
  return host;
}

// The bytes a value stands for: a "{ASN}" text value's hexadecimal, else
// the value itself.
std::string ValueBytes(const struct berval* v) {
  std::string bytes(v->bv_val, v->bv_len);
  if (bytes.size() <= 5 ||
      (bytes.compare(0, 5, "{ASN}") != 0 && bytes.compare(0, 5, "{Asn}") != 0)) {
    return bytes;
  }
  std::string out;
  for (std::size_t i = 5; i + 1 < bytes.size(); i += 2) {
    // One pair that is not hexadecimal makes the whole text an ordinary value, returned with its
    // prefix; "{ASN}3082" gives the two bytes 0x30 0x82.
    if (!isxdigit(static_cast<unsigned char>(bytes[i])) ||
        !isxdigit(static_cast<unsigned char>(bytes[i + 1]))) {
      return bytes;
    }
    out.push_back(static_cast<char>(std::stoi(bytes.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

SourceQuery QueryForEntry(const Invocation& inv, const std::string& dn, int scope,
                          const std::vector<std::string>& attrs) {
  SourceQuery q;
  q.server = inv.ServerText();
  q.bind = !inv.bind_dn.empty();
  q.base = dn;
  q.scope = scope;
  q.attrs = attrs;
  // One attribute gives "(a=*)"; two give "(|(a=*)(b=*))", so an entry holding either of them is
  // found.
  for (const std::string& a : attrs) q.filter += "(" + a + "=*)";
  if (attrs.size() > 1) q.filter = "(|" + q.filter + ")";
  return q;
}

// Also returns false when neither the host part nor the DN yields a host. *q is untouched on
// failure; on success the attributes are appended, so pass in a query whose list is empty.
bool QueryForUrl(const Invocation& inv, const std::string& url, SourceQuery* q) {
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != 0) return false;
  UrlDescPtr owner(lud);
  std::string host = lud->lud_host != nullptr ? lud->lud_host : "";
  if (host.empty()) host = HostOfDomainComponents(lud->lud_dn != nullptr ? lud->lud_dn : "");
  if (host.empty()) return false;
  q->server = "ldap://" + Bracketed(host) + ":" + std::to_string(lud->lud_port);
  // The plug-in's session is bound on its own server only.
  q->bind = !inv.bind_dn.empty() && strcasecmp(host.c_str(), inv.host.c_str()) == 0 &&
            lud->lud_port == inv.port;
  q->base = lud->lud_dn != nullptr ? lud->lud_dn : "";
  q->scope = lud->lud_scope;
  q->filter = lud->lud_filter != nullptr ? lud->lud_filter : "(objectClass=*)";
  for (char** a = lud->lud_attrs; a != nullptr && *a != nullptr; ++a) q->attrs.emplace_back(*a);
  return true;
}

bool LookUpSources(const Invocation& inv, const SourceQuery& q, const std::string& password,
                   std::vector<Object>* objects, std::string* why) {
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, q.server.c_str());
  if (rc != LDAP_SUCCESS) {
    *why = DescribeFailure(rc);
    return false;
  }
  SessionPtr session(raw);
  int version = inv.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (inv.timeout > 0) {
    const void* arg = version == LDAP_VERSION3
                          ? static_cast<const void*>(&inv.timeout)
                          : reinterpret_cast<const void*>(static_cast<intptr_t>(inv.timeout));
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, arg);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, arg);
  }
  // LDAP version 2 requires a bind before other operations, so an anonymous one with null name and
  // password is made even when no login is wanted.
  if (q.bind || version == LDAP_VERSION2) {
    rc = ldap_simple_bind_s(raw, q.bind ? inv.bind_dn.c_str() : nullptr,
                            q.bind ? password.c_str() : nullptr);
    if (rc != LDAP_SUCCESS) {
      *why = "the login failed: " + DescribeFailure(rc);
      return false;
    }
  }
  // The search call wants a null-terminated array of mutable char pointers. They point into this
  // copy, which must not change or go away before the search returns.
  std::vector<std::string> names = q.attrs;
  std::vector<char*> attrs;
  for (std::string& a : names) attrs.push_back(a.data());
  attrs.push_back(nullptr);
  struct timeval limit = {inv.timeout, 0};
  LDAPMessage* res = nullptr;
  rc = ldap_search_ext_s(raw, q.base.c_str(), q.scope, q.filter.c_str(),
                         names.empty() ? nullptr : attrs.data(), 0, nullptr, nullptr,
                         inv.timeout > 0 ? &limit : nullptr, 0, &res);
  // Takes ownership before the code is checked, since a failed search can still hand back a
  // message to free. Being declared after the session, it is also released before it.
  MessagePtr result(res);
  if (rc != LDAP_SUCCESS) {
    *why = "the search failed: " + DescribeFailure(rc);
    return false;
  }
  // Every value, by its bytes, with where it is, in result order.
  std::map<std::string, std::deque<std::pair<std::string, std::string>>> found;
  for (LDAPMessage* e = ldap_first_entry(raw, res); e != nullptr; e = ldap_next_entry(raw, e)) {
    LdapString dn(ldap_get_dn(raw, e));
    std::string entry = dn ? dn.get() : "";
    BerElement* ber = nullptr;
    LdapString name(ldap_first_attribute(raw, e, &ber));
    BerStatePtr state(ber);
    for (; name != nullptr; name.reset(ldap_next_attribute(raw, e, ber))) {
      BervalsPtr values(ldap_get_values_len(raw, e, name.get()));
      for (struct berval** v = values.get(); v != nullptr && *v != nullptr; ++v) {
        // Equal values held by several entries queue up under one key, in the order the server
        // returned them.
        found[ValueBytes(*v)].emplace_back(entry, name.get());
      }
    }
  }
  // Objects are first modified here, after the search has succeeded, so a failed lookup leaves
  // them as they were.
  for (Object& o : *objects) {
    const VORBuffer& der = o.object->getDEREncoding();
    auto it =
        found.find(std::string(reinterpret_cast<const char*>(der.getValue()), der.getLength()));
    if (it == found.end() || it->second.empty()) continue;
    o.entry = it->second.front().first;
    o.attribute = AttributeType(it->second.front().second);
    // Each match is used up: of three identical objects and two stored copies, the first two
    // objects get one location each and the third stays without a source.
    it->second.pop_front();
    std::string kind = KindOfAttribute(o.attribute);
    if (!kind.empty()) o.kind = kind;
  }
  return true;
}

void AddSources(const Invocation& inv, const SourceQuery& query, const std::string& password,
                bool cached, std::vector<Object>* objects) {
  if (objects->empty() || !ShowsSources(inv) || cached) return;
  std::string why;
  if (!LookUpSources(inv, query, password, objects, &why)) {
    std::cerr << "quarn: the entries the objects came from are unknown: " << why << "\n";
  }
}

void SetSources(const std::string& entry, const std::string& attribute,
                std::vector<Object>* objects) {
  for (Object& o : *objects) {
    o.entry = entry;
    o.attribute = attribute;
    std::string kind = KindOfAttribute(attribute);
    if (!kind.empty()) o.kind = kind;
  }
}

std::string AttributeType(const std::string& description) {
  static const char kBinary[] = ";binary";
  std::string out = description;
  // After an erase the position stays put, because the next option has moved into it:
  // "userCertificate;binary;lang-en" becomes "userCertificate;lang-en". The check for the end or a
  // ';' keeps a longer option such as ";binaryx" intact.
  for (std::size_t at = 0; (at = out.find(';', at)) != std::string::npos;) {
    if (strncasecmp(out.c_str() + at, kBinary, sizeof kBinary - 1) == 0 &&
        (out.size() == at + sizeof kBinary - 1 || out[at + sizeof kBinary - 1] == ';')) {
      out.erase(at, sizeof kBinary - 1);
    } else {
      ++at;
    }
  }
  return out;
}

bool SourceOfUrl(const std::string& url, std::string* entry, std::string* attribute) {
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != 0) return false;
  UrlDescPtr owner(lud);
  if (lud->lud_dn == nullptr || lud->lud_scope != LDAP_SCOPE_BASE || lud->lud_attrs == nullptr) {
    return false;
  }
  std::string type = AttributeType(lud->lud_attrs[0]);
  for (char** a = lud->lud_attrs + 1; *a != nullptr; ++a) {
    // Types are compared without ";binary" and without regard to case, so
    // "cACertificate,cACertificate;binary" still counts as one type. The outputs are written after
    // this loop, so a false return leaves them alone.
    if (strcasecmp(AttributeType(*a).c_str(), type.c_str()) != 0) return false;
  }
  *entry = lud->lud_dn;
  *attribute = type;
  return true;
}

}  // namespace quarn::tool
