/* A small program built against an installed libquarnldap, once through
   pkg-config and once through the CMake package.

   usage: consumer URL ENTRY-DN */
#include <ldap.h>
#include <stdio.h>
#include <string.h>

/* Prints one line per step, so the result codes are in the output. The exit status is 2 for wrong
   arguments and 1 for a failed initialize; a failed search or compare still ends with 0. */
int main(int argc, char** argv) {
  LDAP* ld = NULL;
  LDAPMessage* res = NULL;
  LDAPMessage* entry;
  struct berval** vals;
  struct berval value;
  char* attrs[] = {"cn", NULL};
  int version = LDAP_VERSION3;
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: consumer URL ENTRY-DN\n");
    return 2;
  }
  printf("vendor %s %d\n", LDAP_VENDOR_NAME, LDAP_VENDOR_VERSION);
  rc = ldap_initialize(&ld, argv[1]);
  if (rc != LDAP_SUCCESS) {
    printf("initialize: %d\n", rc);
    return 1;
  }
  /* Set before the search, because ldap_initialize does not connect yet and the first operation
     opens the connection. */
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL, NULL,
                         NULL, LDAP_NO_LIMIT, &res);
  printf("search: %d\n", rc);
  entry = ldap_first_entry(ld, res);
  vals = entry != NULL ? ldap_get_values_len(ld, entry, "cn") : NULL;
  if (vals != NULL && vals[0] != NULL) {
    /* A berval is counted, not NUL-terminated by contract, so the precision limits the print to
       bv_len bytes. */
    printf("cn: %.*s\n", (int)vals[0]->bv_len, vals[0]->bv_val);
  }
  ldap_value_free_len(vals);
  ldap_msgfree(res);
  value.bv_val = "Carol Cole";
  value.bv_len = strlen(value.bv_val);
  /* A compare that works does not return 0: it gives LDAP_COMPARE_TRUE (6) or LDAP_COMPARE_FALSE
     (5). */
  printf("compare: %d\n", ldap_compare_ext_s(ld, argv[2], "cn", &value, NULL, NULL));
  printf("unbind: %d\n", ldap_unbind_ext_s(ld, NULL, NULL));
  return 0;
}
