// Linked into every test program: server location (ldap_init with a URL that
// names no host) reads a resolv.conf that names an unused loopback address,
// so no test asks the machine's name servers.  Tests that want the real file
// (in a mount namespace of their own) reset it with a null path.
void ldap_dns_set_resolv_conf_for_testing(const char* path) __attribute__((weak));

namespace {

struct DnsGuard {
  DnsGuard() {
    if (ldap_dns_set_resolv_conf_for_testing != nullptr)
      ldap_dns_set_resolv_conf_for_testing(QUARN_TEST_RESOLV_CONF);
  }
} guard;

}  // namespace
