/*
 * Builds BER input and LDAP messages in memory, so that encoders and result accessors can be
 * tested without a connection. MakeMessage makes single messages, Chain links them into the shape
 * of a result, and FreeChain takes such a list apart again. FakeSession supplies the handle those
 * accessors ask for.
 */
#include "tests/ops/ops_test_util.h"

#include <stdlib.h>
#include <string.h>

#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/operations/filter.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace quarn::test {

std::string Written(BerElement* ber) {
  struct berval* bv = nullptr;
  // A failed flatten also gives "", so a caller can't tell it from an element with nothing
  // written.
  if (ber_flatten(ber, &bv) != 0 || bv == nullptr) return "";
  std::string out(bv->bv_val != nullptr ? bv->bv_val : "", bv->bv_len);
  ber_bvfree(bv);
  return out;
}

FilterResult EncodeFilter(const std::string& filter, int is_utf8) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  FilterResult r;
  r.rc = put_filter(ber, filter.c_str(), is_utf8);
  r.hex = r.rc == 0 ? ToHex(Written(ber)) : "";
  ber_free(ber, 1);
  return r;
}

ResponseControls::ResponseControls(const char* oid, const char* hex) {
  std::string bytes = hex != nullptr ? FromHex<std::string>(hex) : "";
  // Null `hex` passes a null pointer, while "" passes a non-null pointer with length 0: absent and
  // empty values stay distinct.
  ctrl = ldap_alloc_control(oid, bytes.size(), hex != nullptr ? bytes.data() : nullptr, 0);
  list[0] = ctrl;
  list[1] = nullptr;
}

LDAPMessage* MakeMessage(int type, const std::string& ber_bytes, int msgid) {
  struct berval bv;
  bv.bv_len = ber_bytes.size();
  bv.bv_val = const_cast<char*>(ber_bytes.data());
  LDAPMessage* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  m->msg_id = msgid;
  m->msg_type = type;
  m->msg_ber = ber_init(&bv);
  // A lone message is its own tail; Chain later points the head's msg_last at the real one.
  m->msg_last = m;
  return m;
}

LDAPMessage* Chain(std::initializer_list<LDAPMessage*> msgs) {
  LDAPMessage* head = nullptr;
  LDAPMessage* prev = nullptr;
  for (LDAPMessage* m : msgs) {
    if (prev != nullptr) prev->msg_chain = m;
    if (head == nullptr) head = m;
    prev = m;
  }
  if (head != nullptr) head->msg_last = prev;
  return head;
}

void FreeChain(LDAPMessage* chain) {
  while (chain != nullptr) {
    LDAPMessage* next = chain->msg_chain;
    // Unlinked first, because ldap_msgfree would otherwise free the rest of the chain and leave
    // `next` dangling.
    chain->msg_chain = nullptr;
    ldap_msgfree(chain);
    chain = next;
  }
}

FakeSession::FakeSession() {
  ld = static_cast<LDAP*>(calloc(1, sizeof(LDAP)));
  memcpy(ld->ld_eyecatcher, LDAP_EYECATCHER, LDAP_EYECATCHER_LEN);
  ld->ld_utf8 = 1;
  ld->ld_version = 3;
  ld->ld_ber_options = 1;
}

FakeSession::~FakeSession() { free(ld); }

}  // namespace quarn::test
