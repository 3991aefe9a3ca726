// Drives the DNS answer reader with whole messages, through the same code
// location uses: the header and question check (with the message's own
// identifier and question, so the fuzzer gets past it), then SRV, TXT and
// CNAME extraction and the host TXT attributes.  Checks that every entry
// built has a valid host and consistent links.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "src/libraries/liblocate/ldapdns.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_list(const ServerInfoEntry* list, const char* domain) {
  const ServerInfoEntry* prev = nullptr;
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    check(e->previous == prev);
    check(ldap_dns_valid_host(e->host));
    check(strcmp(e->domain, domain) == 0);
    if (prev != nullptr) check(prev->priority <= e->priority);
    prev = e;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char qname[LDAP_DNS_MAX_NAME + 1];
  size_t pos = LDAP_DNS_HEADER_LEN;
  if (size < LDAP_DNS_HEADER_LEN + 5 || ldap_dns_read_name(data, size, &pos, size, qname) != 0 ||
      pos + 4 > size)
    return 0;
  check(strlen(qname) <= 253);
  int qtype = (data[pos] << 8) | data[pos + 1];
  uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
  LDAPDnsReply reply{};
  int rc = ldap_dns_check_reply(data, size, id, qname, qtype, &reply);
  check(rc == 0 || rc == LDAP_DNS_REPLY_FOREIGN || rc == LDAP_DNS_REPLY_RCODE ||
        rc == LDAP_DNS_INVALID_DATA);
  if (rc != 0) return 0;
  check(reply.answers <= size);
  for (int type : {LDAP_DNS_TYPE_SRV, LDAP_DNS_TYPE_TXT, LDAP_DNS_TYPE_CNAME}) {
    ServerInfoEntry* list = nullptr;
    rc = ldap_dns_extract(&reply, type, "ldap", "fuzz.test", &list);
    check(rc == 0 || rc == LDAP_DNS_INVALID_DATA);
    check_list(list, "fuzz.test");
    if (list != nullptr) {
      int arc = ldap_dns_apply_host_txt(&reply, list);
      check(arc == 0 || arc == LDAP_DNS_INVALID_DATA);
      check(ldap_dns_valid_host(list->host));
      check(list->sec_flag >= 0 && list->sec_flag <= 2);
      if (list->suffix != nullptr) check(list->suffix[0] != '\0');
    }
    ldap_server_free_list(list);
  }
  // The host attributes on an entry of its own.
  ServerInfoEntry* e = ldap_dns_new_entry();
  e->host = strdup("h.fuzz.test");
  int arc = ldap_dns_apply_host_txt(&reply, e);
  check(arc == 0 || arc == LDAP_DNS_INVALID_DATA);
  check(ldap_dns_valid_host(e->host));
  ldap_server_free_list(e);
  return 0;
}
