/* An LDAP client written the way programs for the common LDAP C libraries
   are written.  The build compiles it unchanged twice: against Quarn's
   <ldap.h> with libquarnldap, and against the system's <ldap.h> with its
   libldap; run against the same directory both print the same lines.  Only
   result codes are printed, not their texts, which differ between
   libraries.

   usage: common_style URL BASE ENTRY-DN */
#include <ldap.h>
#include <stdio.h>
#include <string.h>

/* Runs a series of LDAP calls on one handle and prints what they return: open, anonymous bind,
   three searches, three compares, unbind. search walks the whole message chain and hands entries
   to print_entry, while the final result message yields the server's code and matched DN. Once
   ldap_initialize has succeeded the program exits 0 even if later calls fail, so a caller must
   judge it by its output. */
static void print_entry(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  BerElement* ber = NULL;
  char* attr;
  printf("dn: %s\n", dn != NULL ? dn : "(null)");
  ldap_memfree(dn);
  for (attr = ldap_first_attribute(ld, entry, &ber); attr != NULL;
       attr = ldap_next_attribute(ld, entry, ber)) {
    struct berval** vals = ldap_get_values_len(ld, entry, attr);
    int i;
    /* vals may be NULL and otherwise ends with a NULL pointer; the precision keeps printf within
       bv_len, as a value need not end in a NUL byte. */
    for (i = 0; vals != NULL && vals[i] != NULL; i++) {
      printf("  %s: %.*s\n", attr, (int)vals[i]->bv_len, vals[i]->bv_val);
    }
    printf("  (%d values)\n", ldap_count_values_len(vals));
    ldap_value_free_len(vals);
    ldap_memfree(attr);
  }
  /* The 0 leaves the underlying buffer alone, which belongs to the entry; only the cursor is
     released. */
  if (ber != NULL) ber_free(ber, 0);
}

static int search(LDAP* ld, const char* base, int scope, const char* filter) {
  char* attrs[] = {"cn", "sn", "mail", NULL};
  LDAPMessage* res = NULL;
  LDAPMessage* msg;
  int rc =
      ldap_search_ext_s(ld, base, scope, filter, attrs, 0, NULL, NULL, NULL, LDAP_NO_LIMIT, &res);
  printf("search %s %s: rc %d, %d entries, %d messages\n", base, filter, rc,
         ldap_count_entries(ld, res), ldap_count_messages(ld, res));
  /* Walked whatever rc is: a search for a missing entry still yields a result message, with code
     32 and the matched DN. */
  for (msg = ldap_first_message(ld, res); msg != NULL; msg = ldap_next_message(ld, msg)) {
    int err = -1;
    char* matched = NULL;
    char* text = NULL;
    switch (ldap_msgtype(msg)) {
      case LDAP_RES_SEARCH_ENTRY:
        print_entry(ld, msg);
        break;
      case LDAP_RES_SEARCH_RESULT:
        /* The final 0 keeps msg alive: it is a link in res, which ldap_msgfree releases after the
           walk. */
        if (ldap_parse_result(ld, msg, &err, &matched, &text, NULL, NULL, 0) == LDAP_SUCCESS) {
          printf("result %d, matched \"%s\"\n", err, matched != NULL ? matched : "");
        }
        ldap_memfree(matched);
        ldap_memfree(text);
        break;
      default:
        printf("message of type %d\n", ldap_msgtype(msg));
    }
  }
  ldap_msgfree(res);
  return rc;
}

int main(int argc, char** argv) {
  LDAP* ld = NULL;
  int version = LDAP_VERSION3;
  /* Zero-length credentials together with a NULL DN make the simple bind anonymous. */
  struct berval none = {0, NULL};
  struct berval value;
  int msgid = 0;
  LDAPMessage* res = NULL;
  int rc;
  if (argc != 4) {
    fprintf(stderr, "usage: common_style URL BASE ENTRY-DN\n");
    return 2;
  }
  rc = ldap_initialize(&ld, argv[1]);
  printf("initialize: %d\n", rc);
  if (rc != LDAP_SUCCESS) return 1;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  rc = ldap_sasl_bind_s(ld, NULL, LDAP_SASL_SIMPLE, &none, NULL, NULL, NULL);
  printf("anonymous bind: %d\n", rc);

  search(ld, argv[3], LDAP_SCOPE_BASE, "(objectClass=*)");
  search(ld, argv[2], LDAP_SCOPE_ONELEVEL, "(objectClass=*)");
  search(ld, "cn=Nobody,ou=PKI,dc=example,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)");

  value.bv_val = "Carol Cole";
  value.bv_len = strlen(value.bv_val);
  /* The answer is the return code itself: 6 for true, 5 for false. */
  printf("compare cn=Carol Cole: %d\n", ldap_compare_ext_s(ld, argv[3], "cn", &value, NULL, NULL));
  value.bv_val = "Somebody Else";
  value.bv_len = strlen(value.bv_val);
  printf("compare cn=Somebody Else: %d\n",
         ldap_compare_ext_s(ld, argv[3], "cn", &value, NULL, NULL));
  rc = ldap_compare_ext(ld, "cn=Nobody,ou=PKI,dc=example,dc=com", "cn", &value, NULL, NULL, &msgid);
  printf("compare on a missing entry sent: %d\n", rc);
  if (rc == LDAP_SUCCESS && ldap_result(ld, msgid, LDAP_MSG_ALL, NULL, &res) == LDAP_RES_COMPARE) {
    int err = -1;
    /* The final 1 frees res. err receives the server's code and rc only that of the parsing, hence
       "32 (parsed 0)" for the missing entry. */
    rc = ldap_parse_result(ld, res, &err, NULL, NULL, NULL, NULL, 1);
    printf("compare on a missing entry: %d (parsed %d)\n", err, rc);
  }
  rc = ldap_unbind_ext_s(ld, NULL, NULL);
  printf("unbind: %d\n", rc);
  return 0;
}
