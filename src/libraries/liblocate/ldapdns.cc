// DNS-based server location: the query context, discovery of the machine's
// domains and name servers, the (service, protocol) pairs, the name-server
// loop over the cache file and DNS, suffix filtering and load balancing, and
// the host list that ldap_init uses for a URL without a host, and the base
// DN kept from such a URL.
#include "src/libraries/liblocate/ldapdns.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/thread_annotations.h"

namespace {

constexpr const char kResolvConf[] = "/etc/resolv.conf";
constexpr size_t kResolvLine = 256;
constexpr size_t kMaxHostName = 256;
// Holds only for a null request. The timeout of a given request is taken as it is, even 0.
constexpr int kDefaultTimeout = 10;

std::atomic<bool> g_fixed_seed{false};
std::atomic<unsigned int> g_seed{0};
// The pointer is stored, not the text, so the string must stay alive while lookups can read it.
std::atomic<const char*> g_resolv_conf_path{nullptr};

// ---- String lists --------------------------------------------------------

size_t count_strings(const char* const* list) {
  size_t n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  return n;
}

// Appends a copy of s[0, n) to the heap list *list.  0 or 90.
int push_string(char*** list, const char* s, size_t n) {
  size_t count = count_strings(*list);
  // A new array is built for each string: the old pointers, the new one, and a null end that
  // calloc supplies. Until both allocations have succeeded *list is untouched, so a failure loses
  // nothing.
  char** grown = static_cast<char**>(ldap_int_calloc(count + 2, sizeof(char*)));
  char* copy = ldap_int_strndup(s, n);
  if (grown == nullptr || copy == nullptr) {
    free(grown);
    free(copy);
    return LDAP_NO_MEMORY;
  }
  for (size_t i = 0; i < count; ++i) grown[i] = (*list)[i];
  grown[count] = copy;
  // Only the old array is freed; its strings now belong to the new one.
  free(*list);
  *list = grown;
  return 0;
}

// A deep copy of a given list (null stays null).  0 or 90.
int copy_strings(const char* const* from, char*** to) {
  *to = nullptr;
  // A list without any strings comes out as null too, since nothing is pushed.
  for (size_t i = 0; from != nullptr && from[i] != nullptr; ++i) {
    if (push_string(to, from[i], strlen(from[i])) != 0) {
      ldap_dns_free_strings(*to);
      *to = nullptr;
      return LDAP_NO_MEMORY;
    }
  }
  return 0;
}

// "{a, b}" or "NULL" for the request trace.
void format_list(const char* const* list, char* out, size_t cap) {
  if (list == nullptr) {
    snprintf(out, cap, "NULL");
    return;
  }
  size_t o = 0;
  // snprintf returns the length it wanted to write, so o can pass cap once the text is cut. The
  // loop and the last line test o < cap before they compute cap - o, which would wrap otherwise.
  o += static_cast<size_t>(snprintf(out, cap, "{"));
  for (size_t i = 0; list[i] != nullptr && o < cap; ++i)
    o += static_cast<size_t>(snprintf(out + o, cap - o, "%s%s", i ? ", " : "", list[i]));
  if (o < cap) snprintf(out + o, cap - o, "}");
}

const char* or_null(const char* s) { return s != nullptr ? s : "NULL"; }

bool starts_word(const char* line, const char* word) {
  size_t n = strlen(word);
  return strncmp(line, word, n) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ---- Query context ----------------------------------------------------------

struct Context {
  // Copied request settings.
  int search_source = 0;
  // This pointer and the four after it are borrowed from the request, which must outlive the
  // Context. The lists and the saved label below are owned.
  const char* config_file = nullptr;
  const char* service_key = nullptr;
  const char* enetwork_domain = nullptr;
  const char* dn_filter = nullptr;
  const char* protocol = nullptr;
  char** name_servers = nullptr;
  char** domains = nullptr;
  char* saved_label = nullptr;  // the user's saved network domain
  // The current query.
  char service[LDAP_DNS_MAX_NAME + 1] = {};
  const char* proto_label = nullptr;
  const char* domain = nullptr;
  char query_name[LDAP_DNS_MAX_NAME + 1] = {};
  LDAPDnsClient dns;
  ServerInfoEntry* found = nullptr;   // servers of the current name
  ServerInfoEntry* result = nullptr;  // accumulated
  ServerInfoEntry* cache = nullptr;   // read from the cache file
  // State for rand_r, advanced by each draw, so a fixed seed repeats all the choices of one
  // lookup.
  unsigned int seed = 0;

  // The early returns of the functions below rely on this cleanup. Whoever passes a list on must
  // clear its pointer here first, or the list would be freed twice.
  ~Context() {
    ldap_dns_destroy(&dns);
    ldap_dns_free_entries(found);
    ldap_dns_free_entries(result);
    ldap_dns_free_entries(cache);
    ldap_dns_free_strings(name_servers);
    ldap_dns_free_strings(domains);
    free(saved_label);
  }
};

// ---- Discovery ----------------------------------------------------------------

// Reads the resolv.conf file: 0, 90, or an errno for a file that cannot be
// opened.
int read_resolv_conf(LDAPResolvConf* out) {
  const char* path = g_resolv_conf_path.load();
  FILE* f = fopen(path != nullptr ? path : kResolvConf, "re");
  // The fallback keeps a failed open from returning 0, which would look like success.
  if (f == nullptr) return errno != 0 ? errno : ENOENT;
  // The file is small; read it whole and let the text parser split it.
  char* data = nullptr;
  size_t len = 0, cap = 0;
  char chunk[4096];
  size_t n;
  int rc = 0;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (len + n > cap) {
      // The capacity starts at 8192 and doubles, so two full chunks of 4096 fit before the first
      // copy into a larger buffer.
      size_t grown = (cap == 0 ? 8192 : cap * 2);
      while (grown < len + n) grown *= 2;
      char* bigger = static_cast<char*>(ldap_int_malloc(grown));
      if (bigger == nullptr) {
        rc = LDAP_NO_MEMORY;
        break;
      }
      if (len != 0) memcpy(bigger, data, len);
      free(data);
      data = bigger;
      cap = grown;
    }
    memcpy(data + len, chunk, n);
    len += n;
  }
  fclose(f);
  // Parsed only when the whole file was read into memory. An empty file leaves data null and is
  // parsed as empty text.
  if (rc == 0) rc = ldap_dns_parse_resolv_conf(data != nullptr ? data : "", len, out);
  free(data);
  return rc;
}

// The part of the host name after its first '.': 0, 90 or 136.
int domain_from_hostname(char*** domains) {
  char name[kMaxHostName + 1];
  if (gethostname(name, kMaxHostName) != 0) return LDAP_DNS_RESOLVE_ERROR;
  // gethostname need not terminate a name that it had to cut, so the last byte is set here.
  name[kMaxHostName] = '\0';
  const char* dot = strchr(name, '.');
  // "host.example.com" gives "example.com". A name without a dot, or with nothing after its first
  // one, offers no domain.
  if (dot == nullptr || dot[1] == '\0') return LDAP_DNS_RESOLVE_ERROR;
  return push_string(domains, dot + 1, strlen(dot + 1));
}

// The whole value becomes one domain and is not split at blanks. An unset or empty variable
// returns 0 and leaves *domains null, so discover goes on to its next source.
int domain_from_env(char*** domains) {
  char* env = ldap_getenv("LOCALDOMAIN");
  if (env == nullptr) return 0;
  int rc = env[0] != '\0' ? push_string(domains, env, strlen(env)) : 0;
  free(env);
  return rc;
}

// Fills what the request left out of the domains and name servers.
int discover(Context* ctx, bool need_servers) {
  // Domains come from the first source that has some: the request, LOCALDOMAIN, the resolv.conf
  // file, then the host name.
  int rc = 0;
  // Without a need for name servers, a file that cannot be read is no error and the host name
  // still gets its turn. When servers are needed, the file must open and name at least one.
  if (!need_servers) {
    if (ctx->domains != nullptr) return 0;
    if ((rc = domain_from_env(&ctx->domains)) != 0) return rc;
    if (ctx->domains == nullptr) {
      LDAPResolvConf conf = {};
      rc = read_resolv_conf(&conf);
      if (rc == LDAP_NO_MEMORY) return rc;
      if (rc == 0 && conf.domains != nullptr) {
        // The list changes owner; clearing the field keeps ldap_dns_free_resolv_conf from
        // releasing it.
        ctx->domains = conf.domains;
        conf.domains = nullptr;
      }
      ldap_dns_free_resolv_conf(&conf);
    }
    if (ctx->domains == nullptr) return domain_from_hostname(&ctx->domains);
    return 0;
  }
  if (ctx->domains == nullptr && (rc = domain_from_env(&ctx->domains)) != 0) return rc;
  LDAPResolvConf conf = {};
  rc = read_resolv_conf(&conf);
  if (rc == LDAP_NO_MEMORY) return rc;
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Can't open /etc/resolv.conf: rc = %d\n", rc);
    return LDAP_DNS_RESOLVE_ERROR;
  }
  if (conf.name_servers == nullptr) {
    ldap_dns_free_resolv_conf(&conf);
    return LDAP_DNS_RESOLVE_ERROR;
  }
  if (ctx->name_servers == nullptr) {
    ctx->name_servers = conf.name_servers;
    conf.name_servers = nullptr;
  }
  if (ctx->domains == nullptr && conf.domains != nullptr) {
    ctx->domains = conf.domains;
    conf.domains = nullptr;
  }
  ldap_dns_free_resolv_conf(&conf);
  if (ctx->domains == nullptr) return domain_from_hostname(&ctx->domains);
  return 0;
}

// ---- Cache lookup and DNS queries --------------------------------------------

// Appends the cache entries for the current name: 0, 90 or 133.
int cache_lookup(Context* ctx) {
  // Hits are gathered apart from ctx->result, so balancing mixes only the entries of this domain
  // and those of earlier domains stay in front.
  ServerInfoEntry* hits = nullptr;
  for (const ServerInfoEntry* e = ctx->cache; e != nullptr; e = e->next) {
    // A cache entry that lacks its service or domain matches no name.
    if (e->service == nullptr || e->domain == nullptr ||
        strcasecmp(e->service, ctx->service) != 0 || strcasecmp(e->domain, ctx->domain) != 0 ||
        !ldap_dns_suffix_matches(ctx->dn_filter, e->suffix))
      continue;
    // Copied because the cache list is searched again for other domains, labels and pairs.
    ServerInfoEntry* copy = ldap_dns_copy_entry(e);
    if (copy == nullptr) {
      ldap_dns_free_entries(hits);
      return LDAP_NO_MEMORY;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: CONF record found: %d %d %d %s\n", copy->priority,
               copy->weight, copy->port, copy->host);
    ldap_dns_insert_by_priority(&hits, copy);
  }
  if (hits == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: no LDAP servers found in configuration file\n");
    return LDAP_DNS_SERVERS_FOUND;
  }
  ldap_dns_load_balance(&hits, &ctx->seed);
  ldap_dns_append_list(&ctx->result, hits);
  return 0;
}

// One query for the current name over the open socket (opened when needed).
int server_query(Context* ctx, const char* name_server, bool tcp) {
  // Sends one ANY query for the service name, then one TXT query for each host found, all over the
  // same socket. The socket stays open afterwards for the next domain; name_server_loop closes it.
  LDAPDnsClient* dns = &ctx->dns;
  int rc = 0;
  if (dns->fd < 0 && (rc = ldap_dns_open(dns, name_server, tcp)) != 0) return rc;
  if ((rc = ldap_dns_send(dns, LDAP_DNS_TYPE_ANY, ctx->query_name)) != 0) return rc;
  if ((rc = ldap_dns_receive(dns)) != 0) return rc;

  ServerInfoEntry* found = nullptr;
  // The order is a ranking: the first type that gives an entry ends the search, so TXT records
  // count only without usable SRV records, and CNAME records only without either.
  static const int kTypes[] = {LDAP_DNS_TYPE_SRV, LDAP_DNS_TYPE_TXT, LDAP_DNS_TYPE_CNAME};
  for (int type : kTypes) {
    rc = ldap_dns_extract(&dns->reply, type, ctx->service, ctx->domain, &found);
    if (rc != 0) {
      ldap_dns_free_entries(found);
      return rc;
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: no LDAP servers found\n");
    return LDAP_DNS_SERVERS_FOUND;
  }
  // From here on ctx owns the list. The loop works on ctx->found because removing the first entry
  // changes the head.
  ctx->found = found;
  for (ServerInfoEntry* e = ctx->found; e != nullptr;) {
    // Saved first, as e may be removed and freed below.
    ServerInfoEntry* next = e->next;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: requesting host information for %s\n", e->host);
    rc = ldap_dns_send(dns, LDAP_DNS_TYPE_TXT, e->host);
    if (rc == 0) rc = ldap_dns_receive(dns);
    if (rc == 0) rc = ldap_dns_apply_host_txt(&dns->reply, e);
    // An error code in the reply to the host query leaves the entry with what the service record
    // said. Other failures discard the whole list.
    if (rc == LDAP_DNS_REPLY_RCODE) rc = 0;  // no information for this host
    if (rc != 0) {
      ldap_dns_free_entries(ctx->found);
      ctx->found = nullptr;
      return rc;
    }
    // Comes after the TXT attributes, because apply_service fills the port only while it is 0.
    if (e->port == 0) e->port = 389;
    // The test has to wait for the host's TXT record, which is where the suffix comes from.
    if (!ldap_dns_suffix_matches(ctx->dn_filter, e->suffix)) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: non-matching suffix, removing %s from list\n", e->host);
      ldap_dns_remove_entry(&ctx->found, e);
    }
    e = next;
  }
  // The host attributes may not change priorities: the list stays sorted.
  ldap_dns_load_balance(&ctx->found, &ctx->seed);
  // The list may be empty by now if each suffix failed the filter. The result is still 0, and
  // ldap_server_locate reports an empty total as LDAP_DNS_SERVERS_FOUND.
  ldap_dns_append_list(&ctx->result, ctx->found);
  ctx->found = nullptr;
  return 0;
}

// The name-server loop for the current service label: 0 with ctx->result,
// or the result of the last attempt.
int name_server_loop(Context* ctx) {
  int last = LDAP_DNS_SERVERS_FOUND;
  for (size_t s = 0; ctx->name_servers != nullptr && ctx->name_servers[s] != nullptr; ++s) {
    const char* ns = ctx->name_servers[s];
    // Each name server starts from nothing: entries and the truncation count of the one before are
    // dropped, so both belong to the server whose result is returned.
    ldap_dns_free_entries(ctx->result);
    ctx->result = nullptr;
    ctx->dns.truncations = 0;
    bool domain_ok = false, abandoned = false;
    int queries = 0, queries_ok = 0;
    for (size_t d = 0; ctx->domains != nullptr && ctx->domains[d] != nullptr; ++d) {
      ctx->domain = ctx->domains[d];
      // "ldap", "tcp" and "example.com" make "ldap.tcp.example.com". snprintf returns the full
      // length, so a value of the buffer size or more means that the name was cut.
      int n = snprintf(ctx->query_name, sizeof ctx->query_name, "%s.%s.%s", ctx->service,
                       ctx->proto_label, ctx->domain);
      if (n < 0 || static_cast<size_t>(n) >= sizeof ctx->query_name) {
        last = LDAP_DNS_INVALID_DATA;  // a name DNS cannot carry
        continue;
      }
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Querying for %s\n", ctx->query_name);
      // The cache is asked first, and a hit spares the DNS query for this domain.
      if (ctx->search_source != LDAP_LOCATE_DNS_ONLY) {
        int rc = cache_lookup(ctx);
        if (rc == LDAP_NO_MEMORY) return rc;
        if (rc == 0) {
          domain_ok = true;
          last = 0;
          continue;
        }
        // Cache-only lookups end here for each domain, so no socket is opened for them.
        if (ctx->search_source == LDAP_LOCATE_CACHE_ONLY) {
          last = rc;
          continue;
        }
      }
      int rc = 0;
      if (ctx->dns.connection_type == LDAP_LOCATE_UDP_THEN_TCP) {
        // UDP first; once this name server fell back to TCP it stays there.
        bool tcp = ctx->dns.fd >= 0 && ctx->dns.tcp;
        rc = server_query(ctx, ns, tcp);
        // One more try over TCP after a failed connection or a truncated reply. The UDP socket
        // must be closed first, because server_query opens a new one only while fd is negative.
        if (!tcp && (rc == LDAP_CONNECT_ERROR || rc == LDAP_DNS_TRUNCATED)) {
          ldap_dns_close(&ctx->dns);
          rc = server_query(ctx, ns, true);
        }
      } else {
        rc = server_query(ctx, ns, ctx->dns.connection_type == LDAP_LOCATE_TCP_ONLY);
      }
      // Without a connection the remaining domains are not asked at this server, and its entries
      // so far, cache hits included, do not count.
      if (rc == LDAP_CONNECT_ERROR) {
        last = rc;
        abandoned = true;
        break;
      }
      // These two results end the whole search; no other name server is tried.
      if (rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY) return rc;
      ++queries;
      if (rc == 0) {
        ++queries_ok;
        domain_ok = true;
      }
      last = rc;
    }
    // Closed after success and failure alike, so that the next server, label or pair opens its own
    // socket.
    ldap_dns_close(&ctx->dns);
    // Once DNS was asked, at least one query must have succeeded. If domain A comes from the cache
    // and the query for B fails, queries is 1 and queries_ok 0, so the next server is tried; with
    // A and B both from the cache queries is 0 and the result stands.
    if (!abandoned && domain_ok && (queries == 0 || queries_ok > 0)) return 0;
  }
  ldap_dns_free_entries(ctx->result);
  ctx->result = nullptr;
  return last;
}

// Runs the name-server loop for each service label of one (service,
// protocol) pair: 0, or the last result.
int query_pair(Context* ctx, const char* key, const char* proto) {
  ctx->proto_label = proto;
  const char* labels[2] = {nullptr, nullptr};
  int count = 0;
  // A network domain in the request is the only label tried. Otherwise the saved label comes first
  // and the bare key second.
  if (ctx->enetwork_domain != nullptr) {
    labels[count++] = ctx->enetwork_domain;  // "" stands for the bare key
  } else {
    if (ctx->saved_label != nullptr) labels[count++] = ctx->saved_label;
    labels[count++] = "";
  }
  int rc = LDAP_DNS_SERVERS_FOUND;
  for (int i = 0; i < count; ++i) {
    // The key "_ldap" with the label "eng" gives "_ldap.eng"; an empty label gives "_ldap" without
    // a dot.
    int n = labels[i][0] != '\0'
                ? snprintf(ctx->service, sizeof ctx->service, "%s.%s", key, labels[i])
                : snprintf(ctx->service, sizeof ctx->service, "%s", key);
    if (n < 0 || static_cast<size_t>(n) >= sizeof ctx->service) {
      rc = LDAP_DNS_INVALID_DATA;
      continue;
    }
    rc = name_server_loop(ctx);
    // Other failures move on to the next label, and rc keeps the latest of them.
    if (rc == 0 || rc == LDAP_NO_MEMORY || rc == LDAP_LOCAL_ERROR) return rc;
  }
  return rc;
}

int locate(Context* ctx, const ServerLocateRequest* req) {
  int rc = 0;
  int remembered = 0;
  if (ctx->search_source != LDAP_LOCATE_DNS_ONLY) {
    int r = ldap_server_cache_read(ctx->config_file, &ctx->cache);
    if (r == LDAP_NO_MEMORY) return r;
    // A failed cache read is only remembered. It is returned when the cache is the sole source;
    // otherwise the search goes on through DNS.
    remembered = r;
  }
  if (ctx->search_source == LDAP_LOCATE_CACHE_ONLY) {
    if (ctx->cache == nullptr) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: no LDAP servers found in configuration file\n");
      return remembered != 0 ? remembered : LDAP_DNS_SERVERS_FOUND;
    }
    ldap_dns_free_strings(ctx->name_servers);
    ctx->name_servers = nullptr;
    // name_server_loop runs once per name server, so a cache-only lookup needs one entry to get
    // its single round. The name is not contacted, since that mode leaves the domain loop before
    // any query. 11 is the length of the text.
    if ((rc = push_string(&ctx->name_servers, "dummyServer", 11)) != 0) return rc;
  }

  bool have_domains = req != nullptr && req->dns_domains != nullptr;
  bool have_servers = ctx->name_servers != nullptr;
  // A cache-only lookup needs nothing but domains, while DNS needs name servers as well.
  bool skip =
      ctx->search_source == LDAP_LOCATE_CACHE_ONLY ? have_domains : (have_domains && have_servers);
  if (!skip) {
    rc = discover(ctx, !have_servers);
    if (rc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "ldapdns: could not resolve system domain name(s) or name server list\n");
      return rc;
    }
  }

  if (ctx->enetwork_domain == nullptr) {
    char* label = nullptr;
    int len = 0;
    // The saved label is read only when the request gives no network domain. Apart from lack of
    // memory, a failure here just means that there is no label.
    int urc = user_info_read(nullptr, LDAP_USER_INFO_NETWORK_DOMAIN, &label, &len);
    if (urc == LDAP_NO_MEMORY) return urc;
    if (urc == 0) {
      if (len > 0)
        ctx->saved_label = label;  // an empty saved label is no label
      else
        free(label);
    }
  }

  const char* key = ctx->service_key;
  const char* proto = ctx->protocol;
  struct Pair {
    const char* key;
    const char* proto;
  } pairs[2];
  int npairs = 0;
  // What the request leaves open is tried in two spellings, plain and with an underscore. With
  // both given there is a single pair.
  if (key == nullptr && proto == nullptr) {
    pairs[npairs++] = {"ldap", "tcp"};
    pairs[npairs++] = {"_ldap", "_tcp"};
  } else if (key == nullptr) {
    pairs[npairs++] = {"ldap", proto};
    pairs[npairs++] = {"_ldap", proto};
  } else if (proto == nullptr) {
    pairs[npairs++] = {key, "tcp"};
    pairs[npairs++] = {key, "_tcp"};
  } else {
    pairs[npairs++] = {key, proto};
  }
  rc = LDAP_DNS_SERVERS_FOUND;
  for (int i = 0; i < npairs; ++i) {
    rc = query_pair(ctx, pairs[i].key, pairs[i].proto);
    // The first pair that succeeds ends the search, so results of different pairs are not mixed.
    if (rc == 0 || rc == LDAP_NO_MEMORY || rc == LDAP_LOCAL_ERROR) break;
  }
  return rc;
}

}  // namespace

void ldap_dns_set_seed_for_testing(int enabled, unsigned int seed) {
  // The seed is stored before the flag, so a thread that sees the flag set also sees this seed.
  g_seed.store(seed);
  g_fixed_seed.store(enabled != 0);
}

void ldap_dns_set_resolv_conf_for_testing(const char* path) { g_resolv_conf_path.store(path); }

void ldap_dns_free_strings(char** list) {
  for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) free(list[i]);
  free(list);
}

void ldap_dns_free_resolv_conf(LDAPResolvConf* rc) {
  ldap_dns_free_strings(rc->name_servers);
  ldap_dns_free_strings(rc->domains);
  // Cleared so that a second call finds nothing left to free.
  rc->name_servers = rc->domains = nullptr;
}

int ldap_dns_parse_resolv_conf(const char* data, size_t len, LDAPResolvConf* out) {
  // Both lists start as null, whatever *out held before, so earlier contents must have been
  // released by the caller.
  out->name_servers = out->domains = nullptr;
  size_t pos = 0;
  while (pos < len) {
    // One line, read at most 255 bytes at a time as by a 256-byte buffer:
    // the rest of a longer line reads as a line of its own.
    char line[kResolvLine];
    size_t n = 0;
    while (pos < len && n < kResolvLine - 1) {
      char c = data[pos++];
      line[n++] = c;
      if (c == '\n') break;
    }
    line[n] = '\0';
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (memchr(line, '\0', n) != nullptr) n = strlen(line);  // a NUL ends the line
    // Blanks and a carriage return at the end are no part of a value.
    while (n > 0 && (is_blank(line[n - 1]) || line[n - 1] == '\r')) line[--n] = '\0';
    int rc = 0;
    // Name servers add up in file order. The value is the rest of the line after the blanks; a
    // line without one is ignored.
    if (starts_word(line, "nameserver")) {
      const char* v = line + 10;
      while (is_blank(*v)) ++v;
      if (*v != '\0') rc = push_string(&out->name_servers, v, strlen(v));
    } else if (starts_word(line, "domain") || starts_word(line, "search")) {
      // Both words have six letters, so the same offset below fits either of them.
      bool search = line[0] == 's';
      const char* v = line + 6;
      // The last domain or search line wins: each one discards what came before, even if it has no
      // value itself.
      ldap_dns_free_strings(out->domains);
      out->domains = nullptr;
      // "search a.example b.example" gives two domains, while a domain line takes the rest of the
      // line as one.
      while (rc == 0 && *v != '\0') {
        while (is_blank(*v)) ++v;
        const char* w = v;
        while (*v != '\0' && (search ? !is_blank(*v) : true)) ++v;
        if (v > w) rc = push_string(&out->domains, w, static_cast<size_t>(v - w));
      }
    }
    if (rc != 0) {
      // After a failure the caller gets two null lists and has nothing to free.
      ldap_dns_free_resolv_conf(out);
      return rc;
    }
  }
  return 0;
}

bool ldap_dns_suffix_matches(const char* filter, const char* suffix) {
  // An empty filter lets every server through; a real one refuses a server whose suffix is
  // unknown.
  if (filter == nullptr || filter[0] == '\0') return true;
  if (suffix == nullptr) return false;
  // Components from the right: [start, end) of each, blanks trimmed.
  const char* fe = filter + strlen(filter);
  const char* se = suffix + strlen(suffix);
  for (;;) {
    // With the filter "o=x, c=us" and the suffix "ou=eng,o=x,c=us" the rounds compare "c=us", then
    // "o=x", and the filter is used up, so it matches. The filter "ou=eng,o=x,c=us" against
    // "o=x,c=us" fails, as the suffix ends first.
    const char* fs = fe;
    while (fs > filter && fs[-1] != ',') --fs;
    const char* ss = se;
    while (ss > suffix && ss[-1] != ',') --ss;
    const char *a = fs, *ae = fe, *b = ss, *be = se;
    while (a < ae && is_blank(*a)) ++a;
    while (ae > a && is_blank(ae[-1])) --ae;
    while (b < be && is_blank(*b)) ++b;
    while (be > b && is_blank(be[-1])) --be;
    // A component under two characters matches nothing, so an empty one, as after a final comma,
    // makes the whole comparison fail.
    if (ae - a < 2 || be - b < 2 || ae - a != be - b ||
        strncasecmp(a, b, static_cast<size_t>(ae - a)) != 0)
      return false;
    if (fs == filter) return true;   // every filter component matched
    if (ss == suffix) return false;  // the suffix ran out first
    // Steps over the comma, so that the next round ends just before it.
    fe = fs - 1;
    se = ss - 1;
  }
}

// Reorders entries within runs of equal priority by weighted random draws and leaves the order of
// the runs alone. The list must already be sorted, or equal priorities would form separate runs.
void ldap_dns_load_balance(ServerInfoEntry** list, unsigned int* seed) {
  ServerInfoEntry* out = nullptr;
  ServerInfoEntry* rest = *list;
  while (rest != nullptr) {
    // Cut one run of equal priority off the front.
    ServerInfoEntry* run = rest;
    ServerInfoEntry* last = run;
    unsigned int count = 1;
    unsigned short sum = run->weight;
    while (last->next != nullptr && last->next->priority == run->priority) {
      last = last->next;
      sum = static_cast<unsigned short>(sum + last->weight);
      ++count;
    }
    rest = last->next;
    // Without this cut, unlinking the first entry of the next run would write into an entry
    // already moved to out.
    if (rest != nullptr) rest->previous = nullptr;
    last->next = nullptr;
    if (count == 1 || sum == 0) {
      ldap_dns_append_list(&out, run);
      continue;
    }
    unsigned int remaining = 0;
    for (ServerInfoEntry* e = run; e != nullptr; e = e->next) remaining += e->weight;
    while (run != nullptr && remaining > 0) {
      // For the weights 10, 30 and 60 and r = 0.35 the shares add up to 0.1 and then 0.4, so the
      // second entry is taken. remaining drops to 70, and the next draw uses the shares 10/70 and
      // 60/70.
      float r = static_cast<float>(rand_r(seed)) / static_cast<float>(RAND_MAX);
      float acc = 0.0f;
      ServerInfoEntry* pick = nullptr;
      ServerInfoEntry* last_weighted = nullptr;
      for (ServerInfoEntry* e = run; e != nullptr; e = e->next) {
        // Skipped because a draw of exactly 0 would otherwise pick such an entry: r <= acc holds
        // while acc is still 0.
        if (e->weight == 0) continue;
        last_weighted = e;
        acc += static_cast<float>(e->weight) / static_cast<float>(remaining);
        if (r <= acc) {
          pick = e;
          break;
        }
      }
      // Rounding may leave the sum of the shares just below r: the last
      // weighted entry takes that sliver.
      if (pick == nullptr) pick = last_weighted;
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: loadBalance select: %d %f %d/%d %s\n", pick->priority,
                 static_cast<double>(r), pick->weight, remaining, pick->host);
      remaining -= pick->weight;
      if (pick->previous != nullptr) pick->previous->next = pick->next;
      if (pick->next != nullptr) pick->next->previous = pick->previous;
      if (run == pick) run = pick->next;
      // next must be null before the append, which would otherwise take the rest of the run along.
      pick->previous = pick->next = nullptr;
      ldap_dns_append_list(&out, pick);
    }
    ldap_dns_append_list(&out, run);  // the weight-0 entries, in their order
  }
  *list = out;
}

extern "C" LDAP_API int ldap_server_locate(ServerLocateRequest* req,
                                           ServerInfoEntry** server_info_listpp) {
  if (req == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_locate(NULL, x)\n");
  } else if (ldap_trace_mask() != 0) {
    char servers[512], domains[512];
    format_list(req->name_servers, servers, sizeof servers);
    format_list(req->dns_domains, domains, sizeof domains);
    ldap_trace(LDAP_TRC_FLOW,
               "ldap_server_locate({%d, %s, x, %s, %s, %s, %s, %s, %d, %d, %s, x}, x)\n",
               req->search_source, or_null(req->config_file), or_null(req->service_key),
               or_null(req->protocol), or_null(req->enetwork_domain), servers, domains,
               req->connection_type, req->connection_timeout, or_null(req->dn_filter));
  }
  if (server_info_listpp == nullptr) return LDAP_PARAM_ERROR;
  *server_info_listpp = nullptr;

  Context ctx;
  ctx.dns.timeout = kDefaultTimeout;
  int rc = 0;
  if (req != nullptr) {
    ctx.search_source = req->search_source;
    ctx.config_file = req->config_file;
    ctx.service_key = req->service_key;
    ctx.enetwork_domain = req->enetwork_domain;
    ctx.dn_filter = req->dn_filter;
    ctx.protocol = req->protocol;
    ctx.dns.connection_type = req->connection_type;
    ctx.dns.timeout = req->connection_timeout;
    // Copies, so that the Context can replace and free these lists while the request's own stay
    // untouched.
    if ((rc = copy_strings(req->name_servers, &ctx.name_servers)) == 0)
      rc = copy_strings(req->dns_domains, &ctx.domains);
  }
  ctx.seed = g_fixed_seed.load() ? g_seed.load() : static_cast<unsigned int>(time(nullptr));
  if (rc == 0) rc = locate(&ctx, req);
  ldap_dns_close(&ctx.dns);
  // An error code from the server is not passed to the caller. It leaves no result, so the call
  // ends with LDAP_DNS_SERVERS_FOUND.
  if (rc == LDAP_DNS_REPLY_RCODE) rc = 0;
  if (rc == 0) {
    if (ctx.result == nullptr) {
      rc = LDAP_DNS_SERVERS_FOUND;
    } else {
      // A truncated reply returns a nonzero code together with a list. Callers must free the list
      // in that case too.
      if (ctx.dns.truncations > 0) rc = LDAP_DNS_TRUNCATED;
      *server_info_listpp = ctx.result;
      // The list now belongs to the caller; the destructor of ctx must not find it.
      ctx.result = nullptr;
    }
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_locate: *server_info_listpp = %p\n",
             (void*)*server_info_listpp);
  return rc;
}

// Returns the servers as one heap string of words separated by blanks, or null. With domains
// given, *domains gets a second string, also for the caller to free, whose words match the hosts
// one for one.
char* auto_server_locate(ServerLocateRequest* request, int want_ssl, char** domains) {
  if (domains != nullptr) *domains = nullptr;
  ServerInfoEntry* list = nullptr;
  int rc = ldap_server_locate(request, &list);
  if (rc != 0 || list == nullptr) {
    // The list can be set although rc is not 0, namely after a truncated reply, which counts as a
    // failure here.
    ldap_dns_free_entries(list);
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - auto_server_locate: ldap_server_locate rc=%d\n",
               rc != 0 ? rc : LDAP_DNS_SERVERS_FOUND);
    return nullptr;
  }
  // "host:port" per entry; an IPv6 literal in brackets (6 for ":65535").
  size_t cap = 1;
  size_t domain_cap = 1;
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    // Nine more bytes: a blank, two brackets and six for the port. cap starts at 1 for the
    // terminator, so the snprintf calls below cannot be cut.
    cap += strlen(e->host) + 9;
    // An entry without a domain (none in practice) still takes a word.
    domain_cap += (e->domain != nullptr ? strlen(e->domain) : 1) + 1;
  }
  char* hosts = static_cast<char*>(ldap_int_malloc(cap));
  char* found_in = domains != nullptr ? static_cast<char*>(ldap_int_malloc(domain_cap)) : nullptr;
  if (hosts == nullptr || (domains != nullptr && found_in == nullptr)) {
    free(hosts);
    free(found_in);
    ldap_dns_free_entries(list);
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - auto_server_locate: ldap_server_locate rc=%d\n",
               LDAP_NO_MEMORY);
    return nullptr;
  }
  size_t o = 0;
  size_t d = 0;
  hosts[0] = '\0';
  if (found_in != nullptr) found_in[0] = '\0';
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    // An entry with a sec_flag of 0, where no service URL told the kind, is listed for both kinds
    // of request.
    if ((want_ssl == 0 && e->sec_flag == 2) || (want_ssl != 0 && e->sec_flag == 1)) continue;
    bool v6 = strchr(e->host, ':') != nullptr && e->host[0] != '[';
    const char* open = v6 ? "[" : "";
    const char* close = v6 ? "]" : "";
    // The separator depends on o, not on the position in the list, so skipped entries leave no
    // leading blank.
    int n = e->port != 0
                ? snprintf(hosts + o, cap - o, "%s%s%s%s:%d", o ? " " : "", open, e->host, close,
                           e->port)
                : snprintf(hosts + o, cap - o, "%s%s%s%s", o ? " " : "", open, e->host, close);
    if (n > 0) o += static_cast<size_t>(n);
    if (found_in != nullptr) {
      // One word per entry; a domain that could not be one (empty, with a
      // blank) stands as ".", which no certificate proves.
      const char* domain =
          e->domain != nullptr && e->domain[0] != '\0' && strpbrk(e->domain, " \t\n") == nullptr
              ? e->domain
              : ".";
      int m = snprintf(found_in + d, domain_cap - d, "%s%s", d ? " " : "", domain);
      if (m > 0) d += static_cast<size_t>(m);
    }
  }
  ldap_dns_free_entries(list);
  // There were servers, but none of the wanted kind.
  if (o == 0) {
    free(hosts);
    free(found_in);
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - auto_server_locate: ldap_server_locate rc=%d\n",
               LDAP_DNS_SERVERS_FOUND);
    return nullptr;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "auto_server_locate: hosts list=%s\n", hosts);
  if (domains != nullptr) *domains = found_in;
  return hosts;
}

// ---- The base DN of ldap_init URLs without a host --------------------------

namespace {

// The DN of the last ldap_init URL that named no host: the base under which
// DNS server location looks for servers.
ldap_mutex_t g_base_dn_mutex = PTHREAD_MUTEX_INITIALIZER;
char* g_base_dn GUARDED_BY(g_base_dn_mutex) = nullptr;

}  // namespace

void ldap_keep_locate_base_dn(const char* dn) {
  // Copied before the lock is taken, and a failed copy leaves the earlier DN in place.
  char* copy = ldap_int_strdup(dn);
  if (copy == nullptr) return;
  ldap_mutex_enter(&g_base_dn_mutex);
  free(g_base_dn);
  g_base_dn = copy;
  ldap_mutex_leave(&g_base_dn_mutex);
}

char* ldap_locate_base_dn(void) {
  ldap_mutex_enter(&g_base_dn_mutex);
  // The copy is made under the lock, because another thread may free g_base_dn as soon as it is
  // released. The caller frees the copy; null means that no DN was kept or that memory ran out.
  char* copy = g_base_dn != nullptr ? ldap_int_strdup(g_base_dn) : nullptr;
  ldap_mutex_leave(&g_base_dn_mutex);
  return copy;
}
