// Drives the server information cache file reader with arbitrary text, and
// writes what it read back through ldap_server_cache_save to read it again:
// the second reading gives the same entries, less those whose line would
// not fit the reader's line buffer (the writer leaves them out).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "src/libraries/liblocate/ldapdns.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// The length of the line the writer makes for e, without its end.
size_t written_length(const ServerInfoEntry* e) {
  auto word = [](const char* w) { return w == nullptr || *w == '\0' ? 1 : strlen(w); };
  auto quoted = [](const char* q) {
    size_t n = 3;  // the blank before it and the quotes
    for (; q != nullptr && *q != '\0'; ++q) n += *q == '"' || *q == '\\' ? 2 : 1;
    return n;
  };
  char numbers[80];
  int k = snprintf(numbers, sizeof numbers, " %d %d %d %d %d", e->priority, e->weight, e->port,
                   e->replica, e->sec_flag);
  return word(e->service) + 1 + word(e->domain) + 1 + word(e->host) + static_cast<size_t>(k) +
         quoted(e->suffix) + quoted(e->vendor) + quoted(e->info);
}

// The longest line the reader takes (its buffer, less the end of line).
constexpr size_t kMaxLine = 1022;

std::string temp_path() {
  static std::string path = [] {
    // Memory-backed when the system has it: every run writes the file.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl += "/quarn-fuzz-cache-XXXXXX";
    char* dir = mkdtemp(tmpl.data());
    return std::string(dir != nullptr ? dir : "/tmp") + "/servers.conf";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerInfoEntry* list = nullptr;
  int rc = ldap_server_cache_parse(reinterpret_cast<const char*>(data), size, 1000000, &list);
  check(rc == 0 || rc == LDAP_DNS_CONF_FILE_ERROR);
  check(rc == 0 || list == nullptr);
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    check(e->service != nullptr && e->domain != nullptr && e->host != nullptr);
    check(e->service[0] != '\0' && e->host[0] != '\0');
  }
  // Only lists whose words survive a round trip are compared: words cannot
  // hold blanks, and a control character in a string is written as a blank.
  if (rc == 0 && list != nullptr) {
    std::string path = temp_path();
    check(ldap_server_cache_save(path.c_str(), 0, list) == 0);
    ServerInfoEntry* back = nullptr;
    check(ldap_server_cache_read(path.c_str(), &back) == 0);
    const ServerInfoEntry* a = list;
    const ServerInfoEntry* b = back;
    bool clean = true;
    for (const ServerInfoEntry* e = list; e != nullptr; e = e->next)
      for (const char* s : {e->suffix, e->vendor, e->info, e->service, e->host, e->domain})
        for (; s != nullptr && *s != '\0'; ++s)
          if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) clean = false;
    for (; clean && a != nullptr && b != nullptr; a = a->next, b = b->next) {
      while (a != nullptr && written_length(a) > kMaxLine) a = a->next;
      if (a == nullptr) break;
      check(same(a->service, b->service) && same(a->domain, b->domain) && same(a->host, b->host));
      check(a->priority == b->priority && a->weight == b->weight && a->port == b->port);
      check(a->replica == b->replica && a->sec_flag == b->sec_flag);
      check(same(a->suffix, b->suffix) && same(a->vendor, b->vendor) && same(a->info, b->info));
    }
    while (a != nullptr && written_length(a) > kMaxLine) a = a->next;
    if (clean) check(a == nullptr && b == nullptr);
    ldap_server_free_list(back);
  }
  ldap_server_free_list(list);
  return 0;
}
