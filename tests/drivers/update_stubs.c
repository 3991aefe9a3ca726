/* Stand-ins for the update operations, used only while the library does not
   define them: the library's own definitions take precedence over these weak
   ones.  They answer 92 (not supported) without touching the session. */
#define STUB __attribute__((weak, visibility("default")))

struct ldap;
struct ldapmod;

STUB int ldap_add_s(struct ldap* ld, const char* dn, struct ldapmod** attrs) {
  (void)ld, (void)dn, (void)attrs;
  return 92;
}
STUB int ldap_delete_s(struct ldap* ld, const char* dn) {
  (void)ld, (void)dn;
  return 92;
}
STUB int ldap_modify_s(struct ldap* ld, const char* dn, struct ldapmod** mods) {
  (void)ld, (void)dn, (void)mods;
  return 92;
}
STUB int ldap_modrdn_s(struct ldap* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  (void)ld, (void)dn, (void)newrdn, (void)deleteoldrdn;
  return 92;
}
