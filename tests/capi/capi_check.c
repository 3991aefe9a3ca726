/* Compiled as C11 with -pedantic -Werror: the public headers are plain C.
   Checks the few numbers that the protocol fixes (RFC 4511) wherever the
   headers define them, so a wrong constant fails here as well. */
#include <lber.h>
#include <ldap.h>
#include <ldap_plugin.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void expect(long got, long want, const char* what) {
  if (got != want) {
    fprintf(stderr, "%s is %ld, want %ld\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  char bytes[] = "abc";
  struct berval bv;
  berval* p = &bv;
  bv.bv_len = (unsigned long)strlen(bytes);
  bv.bv_val = bytes;
  expect((long)p->bv_len, 3, "berval.bv_len");

  expect(LDAP_SUCCESS, 0x00, "LDAP_SUCCESS");
#ifdef LDAP_NO_SUCH_OBJECT
  expect(LDAP_NO_SUCH_OBJECT, 0x20, "LDAP_NO_SUCH_OBJECT");
#endif
#ifdef LDAP_INVALID_CREDENTIALS
  expect(LDAP_INVALID_CREDENTIALS, 0x31, "LDAP_INVALID_CREDENTIALS");
#endif
#ifdef LDAP_SERVER_DOWN
  expect(LDAP_SERVER_DOWN, 0x51, "LDAP_SERVER_DOWN");
#endif
#ifdef LDAP_NO_MEMORY
  expect(LDAP_NO_MEMORY, 0x5a, "LDAP_NO_MEMORY");
#endif
#ifdef LDAP_PORT
  expect(LDAP_PORT, 389, "LDAP_PORT");
#endif
#ifdef LDAP_VERSION3
  expect(LDAP_VERSION3, 3, "LDAP_VERSION3");
#endif
#ifdef LDAP_SCOPE_SUBTREE
  expect(LDAP_SCOPE_BASE, 0, "LDAP_SCOPE_BASE");
  expect(LDAP_SCOPE_ONELEVEL, 1, "LDAP_SCOPE_ONELEVEL");
  expect(LDAP_SCOPE_SUBTREE, 2, "LDAP_SCOPE_SUBTREE");
#endif
#ifdef LDAP_RES_SEARCH_ENTRY
  expect(LDAP_RES_BIND, 0x61, "LDAP_RES_BIND");
  expect(LDAP_RES_SEARCH_ENTRY, 0x64, "LDAP_RES_SEARCH_ENTRY");
  expect(LDAP_RES_SEARCH_RESULT, 0x65, "LDAP_RES_SEARCH_RESULT");
#endif
  /* A call through the shared library from C: SEQUENCE { INTEGER 5 }. */
  {
    static const unsigned char want[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    struct berval* flat = NULL;
    if (ber == NULL || ber_printf(ber, "{i}", 5) < 0 || ber_flatten(ber, &flat) != 0 ||
        flat == NULL || flat->bv_len != sizeof want || memcmp(flat->bv_val, want, sizeof want)) {
      fprintf(stderr, "ber_printf(\"{i}\", 5) did not give 30 03 02 01 05\n");
      ++failures;
    }
    ber_bvfree(flat);
    if (ber != NULL) ber_free(ber, 1);
  }
  if (ldap_err2string(LDAP_SUCCESS) == NULL) {
    fprintf(stderr, "ldap_err2string(LDAP_SUCCESS) is null\n");
    ++failures;
  }

  if (failures == 0) printf("public headers: C11 compile and constants checked\n");
  {
    /* The plug-in header from C: a block, set and get through its methods. */
    LDAPPluginBlock* block = ldap_plugin_block_new();
    void* value = NULL;
    expect(block != NULL, 1, "ldap_plugin_block_new");
    if (block != NULL) {
      expect(block->lpb_set(block, LDAP_PLUGIN_TYPE, (void*)LDAP_PLUGIN_TYPE_SASL), 0, "lpb_set");
      expect(block->lpb_get(block, LDAP_PLUGIN_TYPE, &value), 0, "lpb_get");
      expect(value == (void*)LDAP_PLUGIN_TYPE_SASL, 1, "lpb_get value");
      ldap_plugin_block_free(block);
    }
  }
  return failures == 0 ? 0 : 1;
}
