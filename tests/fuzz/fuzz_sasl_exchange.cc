// Drives libquarnsasl.so's bind function with arbitrary server answers: each
// bind request of the plug-in gets the next answer of the input (a result
// code and the server's SASL data), the way a hostile or broken server would
// answer.  The session's host text comes from the input too.  Checks that
// the bind ends with an LDAP code, that success needs a server success, and
// that every server credential handed out is freed.
//
// Input: byte 0 picks the mechanism (modulo 5) and whether the text that
// follows is the host alone or the host and, after a tab, the words of the
// plug-in's configuration line separated by spaces (bit 3); that text ends
// at a zero byte; then answers, each [code selector][length][that many
// bytes].
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lber.h"
#include "ldap.h"
#include "ldap_plugin.h"
#include "tests/fuzz/split.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct Script {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  int binds = 0;
  int last_code = -1;
  int open_creds = 0;
};
Script g;

LDAPMessage* const kMessage = reinterpret_cast<LDAPMessage*>(&g);  // never dereferenced

int fake_bind(LDAP*, const char*, const char*, const struct berval* cred, LDAPControl**,
              LDAPControl**, int* msgidp) {
  if (cred != nullptr) check(cred->bv_len == 0 || cred->bv_val != nullptr);
  *msgidp = ++g.binds;
  check(g.binds <= 16);  // the plug-in stops a server that never ends the exchange
  return 0;
}

int fake_result(LDAP*, int, int, struct timeval*, LDAPMessage** res) {
  if (g.p >= g.end) {
    *res = nullptr;
    return -1;
  }
  *res = kMessage;
  return 0x61;
}

int fake_parse(LDAP*, LDAPMessage* res, struct berval** scred, int) {
  check(res == kMessage);
  if (scred != nullptr) *scred = nullptr;
  if (g.end - g.p < 2) {
    g.p = g.end;
    return LDAP_DECODING_ERROR;
  }
  static const int kCodes[] = {LDAP_SUCCESS, LDAP_SASL_BIND_IN_PROGRESS, LDAP_INVALID_CREDENTIALS,
                               LDAP_SASL_BIND_IN_PROGRESS};
  int code = kCodes[g.p[0] % 4];
  bool with_data = g.p[0] & 4;
  size_t len = g.p[1];
  g.p += 2;
  if (len > static_cast<size_t>(g.end - g.p)) len = static_cast<size_t>(g.end - g.p);
  if (with_data && scred != nullptr) {
    auto* bv = static_cast<struct berval*>(malloc(sizeof(struct berval)));
    bv->bv_val = static_cast<char*>(malloc(len + 1));
    memcpy(bv->bv_val, g.p, len);
    bv->bv_val[len] = '\0';
    bv->bv_len = len;
    *scred = bv;
    ++g.open_creds;
  }
  g.p += len;
  g.last_code = code;
  return code;
}

int fake_msgfree(LDAPMessage*) { return 0x61; }

void fake_bvfree(struct berval* bv) {
  if (bv == nullptr) return;
  --g.open_creds;
  free(bv->bv_val);
  free(bv);
}

int fake_get_option(LDAP*, int, void* out) {
  *static_cast<int*>(out) = LDAP_SERVER_DOWN;
  return 0;
}

void fake_trace(const char*, ...) {}

const struct ldap_plugin_api kApi = {
    LDAP_PLUGIN_API_VERSION, fake_bind,  fake_result, fake_parse, fake_msgfree, fake_bvfree,
    fake_get_option,         fake_trace,
};

}  // namespace

extern "C" int ldap_plugin_init(LDAPPluginBlock* block);

// libsasl2's DIGEST-MD5 module loses a copy when a challenge repeats a
// directive (a fault inside libsasl2, not of the plug-in); the fuzzer goes on
// past it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdigestmd5.so\nleak:_plug_strdup\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // SCRAM is left out: a server may ask for any iteration count.
  static const char* const kMechs[] = {"PLAIN", "CRAM-MD5", "DIGEST-MD5", "EXTERNAL", "LOGIN"};
  const char* mech = kMechs[data[0] % 5];
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(p, 0, static_cast<size_t>(end - p)));
  std::string host(reinterpret_cast<const char*>(p),
                   zero != nullptr ? static_cast<size_t>(zero - p) : static_cast<size_t>(end - p));
  std::vector<std::string> words;
  if ((data[0] & 8) != 0) {
    size_t tab = host.find('\t');
    std::string line = tab == std::string::npos ? "" : host.substr(tab + 1);
    if (tab != std::string::npos) host.resize(tab);
    words = quarn::fuzz::Split(line, ' ');
  }
  std::vector<char*> argv = quarn::fuzz::NullEnded(words);
  g = Script();
  g.p = zero != nullptr ? zero + 1 : end;
  g.end = end;

  LDAPPluginBlock* block = ldap_plugin_block_new();
  check(block != nullptr);
  check(ldap_plugin_init(block) == 0);
  void* fn = nullptr;
  check(ldap_plugin_block_get(block, LDAP_PLUGIN_BIND_FUNCTION, &fn) == 0 && fn != nullptr);
  auto bind = reinterpret_cast<LDAP_PLUGIN_BIND_FN>(fn);

  char user[] = "alice";
  char secret[] = "secret";
  struct berval cred = {6, secret};
  int status = -1;
  block->lpb_api = &kApi;
  ldap_plugin_block_set(block, LDAP_PLUGIN_SESSION, reinterpret_cast<void*>(&g));
  ldap_plugin_block_set(block, LDAP_PLUGIN_MECHANISM, const_cast<char*>(mech));
  ldap_plugin_block_set(block, LDAP_PLUGIN_BIND_DN, user);
  ldap_plugin_block_set(block, LDAP_PLUGIN_CREDENTIALS, &cred);
  ldap_plugin_block_set(block, LDAP_PLUGIN_HOST, host.data());
  ldap_plugin_block_set(block, LDAP_PLUGIN_GSS_STATUS, &status);
  if (!words.empty()) {
    ldap_plugin_block_set(block, LDAP_PLUGIN_ARGV, argv.data());
    ldap_plugin_block_set(block, LDAP_PLUGIN_ARGC,
                          reinterpret_cast<void*>(static_cast<intptr_t>(words.size())));
  }
  int rc = bind(block);
  check(rc >= 0);
  if (rc == 0) check(g.last_code == 0 && status == 0);
  check(g.open_creds == 0);
  ldap_plugin_block_free(block);
  return 0;
}
