// Server location: the DNS message codec, the DNS client, the server
// information cache file and the saved user information file.
//
// What DNS answers is outside input: it decides which server receives the
// bind password.  The message reader is bounds-checked everywhere (RFC 9267:
// backward compression pointers only, a bounded number of them, labels of at
// most 63 and names of at most 255 bytes, record lengths inside the message
// and inside their own fields), and every host name taken from an answer is
// checked before it is used (ldap_dns_valid_host).
//
// Ownership: every ServerInfoEntry and its strings are heap records freed
// with ldap_server_free_list (ldap_dns_free_entries inside the library); a list handed to a
// function that "takes" it belongs to that function afterwards.
//
// Thread-safety: everything here works on its arguments only (the test seed
// hook is atomic); location may run in several threads at once.
#ifndef QUARN_LIBLOCATE_LDAPDNS_H
#define QUARN_LIBLOCATE_LDAPDNS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "ldap.h"

// ---- Entries and lists ------------------------------------------------------

// A new zero-filled entry, or null when memory runs out.
ServerInfoEntry* ldap_dns_new_entry(void);
// A deep copy of one entry (links cleared), or null.
ServerInfoEntry* ldap_dns_copy_entry(const ServerInfoEntry* e);
// Inserts `e` into `*list` by ascending priority, after entries of equal
// priority.
void ldap_dns_insert_by_priority(ServerInfoEntry** list, ServerInfoEntry* e);
// Frees a list like ldap_server_free_list, without its trace.
void ldap_dns_free_entries(ServerInfoEntry* list);
// Appends the list `more` to the end of `*list` (takes it).
void ldap_dns_append_list(ServerInfoEntry** list, ServerInfoEntry* more);
// Unlinks and frees one entry of `*list`.
void ldap_dns_remove_entry(ServerInfoEntry** list, ServerInfoEntry* e);
size_t ldap_dns_list_length(const ServerInfoEntry* list);

// True when `host` is a host name (letters, digits, '-', '_' and '.', labels
// of 1 to 63 characters, at most 253 in all) or an address literal (IPv4
// dotted quad, or IPv6 in square brackets).
bool ldap_dns_valid_host(const char* host);

// True when `suffix` equals `dn_filter` or lies below it (components compared
// from the right without regard to case).  No filter matches everything; no
// suffix matches no filter.
bool ldap_dns_suffix_matches(const char* dn_filter, const char* suffix);

// Orders a list already sorted by priority: within each run of equal
// priority, entries are drawn with probability proportional to their weight
// from the generator seeded with *seed (rand_r); weight-0 entries follow.
void ldap_dns_load_balance(ServerInfoEntry** list, unsigned int* seed);

// Test hook: with `enabled`, location seeds the weighted draw with `seed`
// instead of the clock.
void ldap_dns_set_seed_for_testing(int enabled, unsigned int seed);

// ---- DNS messages -----------------------------------------------------------

enum {
  LDAP_DNS_TYPE_CNAME = 5,
  LDAP_DNS_TYPE_TXT = 16,
  LDAP_DNS_TYPE_SRV = 33,
  LDAP_DNS_TYPE_ANY = 255,
  LDAP_DNS_HEADER_LEN = 12,
  LDAP_DNS_MAX_NAME = 255,  // wire bytes of a name, length bytes included
  LDAP_DNS_MAX_LABEL = 63,
  LDAP_DNS_UDP_SIZE = 512,
  LDAP_DNS_FLAG_QR = 0x8000,
  LDAP_DNS_FLAG_TC = 0x0200,
  LDAP_DNS_FLAG_RD = 0x0100,
};

// Encodes a query for `name` (type 255 or 16, class 1, recursion desired)
// into buf[cap].  0 with *len set, or 135 for another type, an empty label,
// a label over 63 or a name over 255 bytes, or a buffer too small.
int ldap_dns_build_query(uint16_t id, const char* name, int type, uint8_t* buf, size_t cap,
                         size_t* len);

// Reads the name at msg[*pos] into out[LDAP_DNS_MAX_NAME + 1] as labels
// joined by '.' (the root name is ""; bytes below 0x20 and 0x7f read as '?').
// Labels up to `limit` are the name's own; compression pointers must point
// backwards, behind the header, and are followed a bounded number of times.
// On success *pos is the position after the name.  0, or 135.
int ldap_dns_read_name(const uint8_t* msg, size_t len, size_t* pos, size_t limit, char* out);

// A received message whose header and question were checked.
struct LDAPDnsReply {
  const uint8_t* msg;
  size_t len;
  uint16_t id;
  uint16_t flags;
  uint16_t ancount;
  size_t answers;  // where the answer section starts
  bool truncated;  // the truncation flag was set
};

enum {
  LDAP_DNS_REPLY_OK = 0,
  LDAP_DNS_REPLY_RCODE = -1,   // the server answered with an error response code
  LDAP_DNS_REPLY_FOREIGN = 1,  // not the answer to this query: read the next one
};

// Checks msg[len] as the answer to the query `id` for (`qname`, `qtype`,
// class 1): LDAP_DNS_REPLY_FOREIGN for another identifier, a message that is
// no response, or a question section that does not repeat the query's;
// LDAP_DNS_REPLY_RCODE for a nonzero response code (traced); 135 when the
// header or question is cut short; LDAP_DNS_REPLY_OK with *out filled.
int ldap_dns_check_reply(const uint8_t* msg, size_t len, uint16_t id, const char* qname, int qtype,
                         LDAPDnsReply* out);

// Turns the answer records of type `rtype` (33, 16 or 5) into entries with
// `service` and `domain` recorded, inserted into *list by priority.  Entries
// whose host is no valid host are dropped (traced).  0, 90, or 135 for a
// record that runs past the message or its own data (records cut off by a
// truncated answer end the section instead).
int ldap_dns_extract(const LDAPDnsReply* reply, int rtype, const char* service, const char* domain,
                     ServerInfoEntry** list);

// Applies the "service", "ldaptype", "ldapvendor" and "ldapinfo" attributes
// of the TXT answer records to `e`.  0, 90 or 135.
int ldap_dns_apply_host_txt(const LDAPDnsReply* reply, ServerInfoEntry* e);

// ---- DNS client -------------------------------------------------------------

struct LDAPDnsClient {
  int fd = -1;
  bool tcp = false;
  int connection_type = 0;  // LDAP_LOCATE_UDP_THEN_TCP, ...
  int timeout = 10;         // seconds; <= 0 waits without limit
  uint16_t query_id = 0;
  int query_type = 0;
  char query_name[LDAP_DNS_MAX_NAME + 1] = {};
  uint8_t* buf = nullptr;  // the last message received
  size_t buf_cap = 0;
  LDAPDnsReply reply = {};
  int truncations = 0;
};

// Opens a socket to `name_server` port 53 over UDP (connected, so only that
// address and port can answer) or TCP.  0, 82 or 91.
int ldap_dns_open(LDAPDnsClient* c, const char* name_server, bool tcp);
// Sends a query of `type` (255 or 16) for `name` under a fresh random
// identifier.  0, 82, 135 or 91.
int ldap_dns_send(LDAPDnsClient* c, int type, const char* name);
// Receives the answer to the last query into c->reply: 0, -1 (error response
// code), 91, 134 (truncated over UDP with LDAP_LOCATE_UDP_THEN_TCP), 135 or
// 90.  With a positive time-out the whole wait is bounded by it.
int ldap_dns_receive(LDAPDnsClient* c);
// Closes the socket, if any (the buffer stays for reuse).
void ldap_dns_close(LDAPDnsClient* c);
// Closes and frees the buffer.
void ldap_dns_destroy(LDAPDnsClient* c);

// ---- System configuration ---------------------------------------------------

// What "/etc/resolv.conf" says: name servers in file order, and the domain
// list of its last "domain" or "search" line (null-terminated heap arrays,
// null when none).  Lines are read 255 bytes at a time.
struct LDAPResolvConf {
  char** name_servers;
  char** domains;
};
// Parses resolv.conf text.  0 or 90 (then nothing is kept).
int ldap_dns_parse_resolv_conf(const char* data, size_t len, LDAPResolvConf* out);
void ldap_dns_free_resolv_conf(LDAPResolvConf* rc);
void ldap_dns_free_strings(char** list);

// Test hook: the path read instead of "/etc/resolv.conf" (null: the real one).
void ldap_dns_set_resolv_conf_for_testing(const char* path);

// ---- Server information cache file ----------------------------------------

// Parses cache-file text as of `now`: 0 with the entries in file order, 90,
// or 137 (expired, a line too long or invalid; traced).  133 is not given
// here: a file without server lines gives 0 and an empty list.
int ldap_server_cache_parse(const char* data, size_t len, time_t now, ServerInfoEntry** list);
// Reads the cache file `file` (null: the default).  0, 90 or 137.
int ldap_server_cache_read(const char* file, ServerInfoEntry** list);

// ---- Saved user information file --------------------------------------------

enum {
  LDAP_USER_INFO_TEXT = 1,
  LDAP_USER_INFO_OPAQUE = 2,
  LDAP_USER_INFO_NETWORK_DOMAIN = 3,
};

// Reads entry `kind` of the current user's record from `path` (null:
// "$HOME_OF_UID/ldap_user_info").  0 with a heap copy in *value (free; texts
// also NUL-terminated) and its byte count in *length (may be null); 89 without
// `value`; 82 when the user or the home directory is unknown; 32 when the
// file, the record or the entry is absent; 21 for a malformed file; 90.
// *value is null on every failure.
extern "C" int user_info_read(const char* path, int kind, char** value, int* length);

// The parser behind it, over the file's bytes, for the user `user`.
int ldap_user_info_parse(const uint8_t* data, size_t len, const char* user, int kind, char** value,
                         int* length);

// ---- ldap_init --------------------------------------------------------------

// Locates servers with `request` and returns the blank-separated host list of
// those of the wanted kind (want_ssl 1: sec_flag 0 or 2; 0: sec_flag 0 or
// 1), each "host:port" (IPv6 literals in brackets), or null (traced).  With
// `domains`, *domains receives as many blank-separated words, in the same
// order: the DNS domain each server was found in (the cache file's domain
// for its entries), which is the name the server must prove over TLS.  The
// caller frees both; *domains is null when the hosts are.
char* auto_server_locate(ServerLocateRequest* request, int want_ssl, char** domains = nullptr);

// Process-wide DN kept from an ldap_init URL without host, the base for DNS
// server location.  A copy the caller frees, or null.
char* ldap_locate_base_dn(void);
// Keeps a copy of `dn` as that base (silently kept as it was when memory
// runs out).
void ldap_keep_locate_base_dn(const char* dn);

#endif  // QUARN_LIBLOCATE_LDAPDNS_H
