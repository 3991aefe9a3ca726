/* Compiled as C11 with -pedantic -Werror: the public headers are plain C.
   Checks the few numbers that the protocol fixes (RFC 4511) wherever the
   headers define them, so a wrong constant fails here as well. */
#include <lber.h>
#include <ldap.h>
#include <ldap_features.h>
#include <ldap_plugin.h>
#include <stdio.h>
#include <string.h>

/* Calls the public LDAP, BER and plug-in headers from C and compares what they give with numbers
   and bytes written out here. Part of the check happens at compile time, where a missing name or a
   differing declaration stops the build; the rest runs in main. Checks made through expect, and
   the few written out by hand, add to one shared failure count and let the run go on, so one run
   can report several mismatches. That count decides the exit status. */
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
  /* Naming the type without "struct" compiles in C only if the headers supply a typedef for it, so
     this declaration is itself a check. */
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
  /* One guard covers all three scopes: a header that defines LDAP_SCOPE_SUBTREE must define the
     other two, or this does not compile. */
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
    /* 0x30 opens the SEQUENCE with 3 content bytes; 0x02 0x01 0x05 is an INTEGER of length 1 and
       value 5. */
    static const unsigned char want[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    struct berval* flat = NULL;
    /* The order matters: each test relies on the ones before it, and the length must match before
       memcmp reads that many bytes of the result. */
    if (ber == NULL || ber_printf(ber, "{i}", 5) < 0 || ber_flatten(ber, &flat) != 0 ||
        flat == NULL || flat->bv_len != sizeof want || memcmp(flat->bv_val, want, sizeof want)) {
      fprintf(stderr, "ber_printf(\"{i}\", 5) did not give 30 03 02 01 05\n");
      ++failures;
    }
    ber_bvfree(flat);
    if (ber != NULL) ber_free(ber, 1);
  }
  /* The names and numbers programs written for the common LDAP C library
     use (its numbers, so that both libraries read them alike). */
  {
    /* The positional initializer also fixes the member order, length first and then pointer. */
    BerValue common = {3, bytes};
    /* Assigning to a fully typed pointer makes the compiler compare the prototype, and using the
       function's address makes the linker find it. */
    int (*start_tls)(LDAP*, LDAPControl**, LDAPControl**) = ldap_start_tls_s;
    LDAPDN dn = NULL;
    char* text = NULL;
    expect((long)common.bv_len, 3, "BerValue");
    expect(start_tls != NULL, 1, "ldap_start_tls_s");
    expect(LDAP_OPT_X_TLS, 0x6000, "LDAP_OPT_X_TLS");
    expect(LDAP_OPT_X_TLS_CACERTFILE, 0x6002, "LDAP_OPT_X_TLS_CACERTFILE");
    expect(LDAP_OPT_X_TLS_CACERTDIR, 0x6003, "LDAP_OPT_X_TLS_CACERTDIR");
    expect(LDAP_OPT_X_TLS_CERTFILE, 0x6004, "LDAP_OPT_X_TLS_CERTFILE");
    expect(LDAP_OPT_X_TLS_KEYFILE, 0x6005, "LDAP_OPT_X_TLS_KEYFILE");
    expect(LDAP_OPT_X_TLS_REQUIRE_CERT, 0x6006, "LDAP_OPT_X_TLS_REQUIRE_CERT");
    expect(LDAP_OPT_X_TLS_NEWCTX, 0x600f, "LDAP_OPT_X_TLS_NEWCTX");
    expect(LDAP_OPT_X_TLS_NEVER, 0, "LDAP_OPT_X_TLS_NEVER");
    expect(LDAP_OPT_X_TLS_HARD, 1, "LDAP_OPT_X_TLS_HARD");
    expect(LDAP_OPT_X_TLS_DEMAND, 2, "LDAP_OPT_X_TLS_DEMAND");
    expect(LDAP_OPT_X_TLS_ALLOW, 3, "LDAP_OPT_X_TLS_ALLOW");
    expect(LDAP_OPT_X_TLS_TRY, 4, "LDAP_OPT_X_TLS_TRY");
    expect(LDAP_OPT_URI, 0x5006, "LDAP_OPT_URI");
    expect(LDAP_OPT_RESULT_CODE, 0x31, "LDAP_OPT_RESULT_CODE");
    expect(LDAP_DN_FORMAT_LDAPV3, 0x10, "LDAP_DN_FORMAT_LDAPV3");
    expect(LDAP_DN_FORMAT_LDAPV2, 0x20, "LDAP_DN_FORMAT_LDAPV2");
    expect(LDAP_DN_FORMAT_UFN, 0x40, "LDAP_DN_FORMAT_UFN");
    expect(LDAP_DN_PEDANTIC, 0xF000, "LDAP_DN_PEDANTIC");
    expect(LDAP_AVA_BINARY, 0x2, "LDAP_AVA_BINARY");
    expect(strcmp(LDAP_CONTROL_MANAGEDSAIT, "2.16.840.1.113730.3.4.2"), 0,
           "LDAP_CONTROL_MANAGEDSAIT");
    /* Each part takes one decimal digit: 1, 2 and 3 would give 123. */
    expect(LDAP_VENDOR_VERSION_MAJOR * 100 + LDAP_VENDOR_VERSION_MINOR * 10 +
               LDAP_VENDOR_VERSION_PATCH,
           LDAP_VENDOR_VERSION, "LDAP_VENDOR_VERSION_MAJOR, _MINOR, _PATCH");
    /* The library sees cn=a\2C b, where \2C is an escaped comma, so the first value is the 4 bytes
       "a, b" and does not end at the comma. */
    expect(ldap_str2dn("cn=a\\2C b,o=x", &dn, LDAP_DN_FORMAT_LDAPV3), 0, "ldap_str2dn");
    if (dn != NULL) {
      expect((long)dn[0][0]->la_value.bv_len, 4, "la_value of cn=a\\2C b");
      expect(ldap_dn2str(dn, &text, LDAP_DN_FORMAT_LDAPV3), 0, "ldap_dn2str");
      /* The text differs from the input on purpose: the comma comes back escaped as a backslash
         and the character, not as hex digits. */
      expect(text != NULL && strcmp(text, "cn=a\\, b,o=x") == 0, 1, "ldap_dn2str text");
      ldap_memfree(text);
      ldap_dnfree(dn);
    }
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
      /* The type number itself travels in the pointer argument, not the address of a variable, so
         the value read back is compared as a pointer. */
      expect(block->lpb_set(block, LDAP_PLUGIN_TYPE, (void*)LDAP_PLUGIN_TYPE_SASL), 0, "lpb_set");
      expect(block->lpb_get(block, LDAP_PLUGIN_TYPE, &value), 0, "lpb_get");
      expect(value == (void*)LDAP_PLUGIN_TYPE_SASL, 1, "lpb_get value");
      ldap_plugin_block_free(block);
    }
  }
  /* Returns 1 rather than the count, because an exit status keeps only the low 8 bits and 256
     failures would read as success. */
  return failures == 0 ? 0 : 1;
}
