// Fuzz target: the referral texts and URL lists servers send.  The first
// byte picks the path: a version 2 error text with "Referral:" lines, a list
// of version 3 URLs (one a line), or one URL that a stored search request is
// re-encoded for.  No request ever goes out: the stored element of the
// request is absent (every URL fails before a connection is made) or the
// hop limit is reached.  Checks the text of URLs not followed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/referral.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/fuzz/split.h"

namespace {

LDAP* Session() {
  static LDAP* ld = [] {
    LDAP* l = ldap_init("127.0.0.1", 389);
    int v3 = LDAP_VERSION3;
    ldap_set_option(l, LDAP_OPT_PROTOCOL_VERSION, &v3);
    return l;
  }();
  return ld;
}

// A stored search as a top-level request keeps it.
BerElement* StoredSearch(LDAP* ld) {
  BerElement* ber = alloc_ber_with_options(ld);
  char* attrs[] = {const_cast<char*>("cn"), nullptr};
  if (ber == nullptr ||
      ber_printf(ber, "{it{seeiib", 1, static_cast<ber_tag_t>(0x63), "o=top", 2, 0, 0, 0, 0) ==
          -1 ||
      ber_printf(ber, "ts", static_cast<ber_tag_t>(0x87), "objectClass") == -1 ||
      ber_printf(ber, "{v}}}", attrs) == -1) {
    ber_free(ber, 1);
    return nullptr;
  }
  ber_reset(ber, 1);
  return ber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  LDAP* ld = Session();
  if (ld == nullptr) abort();
  int mode = data[0] % 4;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // servers' texts end at a NUL for the C API

  auto* lr = static_cast<LDAPRequest*>(calloc(1, sizeof(LDAPRequest)));
  lr->rq_res_type = 0x65;
  ld->ld_refhoplimit = mode == 1 ? 0 : LDAP_DEFAULT_REFHOPLIMIT;
  int hadref = 0;
  if (mode == 0 || mode == 1) {
    bool found = false;
    LDAPChased** records = nullptr;
    int count = 0;
    char* unfollowed = nullptr;
    int n =
        record_v2_referrals(ld, lr, text.c_str(), &hadref, &found, &records, &count, &unfollowed);
    for (int i = 0; i < count && n == 0; ++i) {
      Chase sent = chase_recorded_referral(ld, lr, &unfollowed, records[i], kNoCall);
      // Nothing can have been sent.
      if (sent != Chase::kNotFollowed && sent != Chase::kFailed) abort();
      if (sent == Chase::kFailed) n = -1;
    }
    if (strcasestr(text.c_str(), "Referral:\n") == nullptr) {
      // Not a referral text: nothing recorded.
      if (found || count != 0 || unfollowed != nullptr || hadref) abort();
    } else if (n == 0 && unfollowed != nullptr && strncmp(unfollowed, "Referral:\n", 10) != 0) {
      abort();  // what is left is the URLs not followed
    }
    free(records);
    free(unfollowed);
  } else if (mode == 2) {
    std::vector<std::string> lines = quarn::fuzz::Split(text, '\n');
    std::vector<char*> refs = quarn::fuzz::NullEnded(lines);
    char* unfollowed = nullptr;
    LDAPChased* chased = nullptr;
    int n = record_referral_urls(ld, lr, &unfollowed, &hadref, refs.data(), &chased);
    if (n == 0 && chased != nullptr) {
      Chase sent = chase_recorded_referral(ld, lr, &unfollowed, chased, kNoCall);
      if (sent != Chase::kNotFollowed && sent != Chase::kFailed) abort();  // nothing was sent
      n = sent == Chase::kFailed ? -1 : 0;
    }
    if (n != 0 && n != -1) abort();
    if ((unfollowed != nullptr) != (hadref != 0 && n == 0)) abort();
    free(unfollowed);
  } else {
    LDAPURLDesc* lud = nullptr;
    BerElement* stored = StoredSearch(ld);
    if (stored != nullptr && ldap_url_parse_internal(text.c_str(), &lud) == 0) {
      BerElement* out = re_encode_request(ld, stored, 2, lud);
      if (out != nullptr && lud->lud_dn == nullptr) abort();
      ber_free(out, 1);
    }
    ldap_free_urldesc(lud);
    ber_free(stored, 1);
  }
  free_chased_list(lr->rq_chased);
  free(lr->rq_res_text);
  free(lr->rq_unfollowed);
  free(lr);
  return 0;
}
