// A private slapd for tests, and the test PKI it serves.
//
// Every Slapd instance runs its own slapd process on 127.0.0.1 (and [::1]
// when asked) on a free port and on an ldapi socket, with an mdb database in
// a fresh folder under /tmp.  The database is loaded offline with slapadd.
// The PKI (tests/support/pki/gen_pki.sh) and the loaded database are made
// once per build folder, under a file lock, in QUARN_BINARY_DIR/test-state/;
// each instance copies the database, so many test processes can start
// instances at the same time and each start costs a file copy.
//
// Thread-safety: one Slapd object is used by one thread at a time; separate
// objects are independent.  Slapd::Shared() and Pki() may be called from any
// thread.
//
// The directory tree of the default data (suffix dc=example,dc=com):
//
//   dc=example,dc=com                                  dcObject, organization
//     ou=PKI                                           organizationalUnit
//       cn=Quarn Root CA          device + certificationAuthority:
//                                 cACertificate;binary            root-ca.der
//                                 certificateRevocationList;binary root-crl.der (empty)
//                                 authorityRevocationList;binary  root-arl.der (revokes 0x1002)
//       cn=Quarn Issuing CA       device + certificationAuthority:
//                                 cACertificate;binary            issuing-ca.der
//                                 certificateRevocationList;binary issuing-crl.der
//                                                                 (revokes 0x2002, 0x2004)
//                                 authorityRevocationList;binary  issuing-arl.der (empty)
//         cn=Alice Able           userCertificate;binary alice.der, whose CRL distribution
//                                 point is kAliceCrlDpUrl; mail
//         cn=Bob Baker            userCertificate;binary bob.der (revoked)
//         cn=Carol Cole           two userCertificate;binary values: carol-1.der, carol-2.der
//                                 (carol-2 revoked)
//         cn=Dave Doe             no certificate; description, telephoneNumber
//         cn=Hex Upper            description "{ASN}" + upper-case hex of alice.der
//         cn=Hex Lower            description "{asn}" + lower-case hex of issuing-crl.der
//         cn=Broken Value         jpegPhoto with bytes that are no DER (not-der.bin)
//       cn=Quarn Retired CA       device + pkiCA: cACertificate;binary retired-ca.der
//     ou=People                                        organizationalUnit
//       uid=user01 .. uid=user50  inetOrgPerson: uid, cn "User NN", sn "NumberNN", mail
//
// Every certificate's subject name is the DN of the entry that holds it
// (attribute types in upper case in the certificate: CN=..,OU=PKI,DC=..).
#ifndef QUARN_TESTS_SUPPORT_SLAPD_FIXTURE_H_
#define QUARN_TESTS_SUPPORT_SLAPD_FIXTURE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::test {

// ---- Names of the default data ---------------------------------------------
namespace pki {
inline constexpr char kSuffix[] = "dc=example,dc=com";
inline constexpr char kPkiOuDn[] = "ou=PKI,dc=example,dc=com";
inline constexpr char kRootCaDn[] = "cn=Quarn Root CA,ou=PKI,dc=example,dc=com";
inline constexpr char kIssuingCaDn[] = "cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kRetiredCaDn[] = "cn=Quarn Retired CA,ou=PKI,dc=example,dc=com";
inline constexpr char kAliceDn[] = "cn=Alice Able,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kBobDn[] = "cn=Bob Baker,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kCarolDn[] = "cn=Carol Cole,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kDaveDn[] = "cn=Dave Doe,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kHexUpperDn[] = "cn=Hex Upper,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kHexLowerDn[] = "cn=Hex Lower,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kBrokenValueDn[] =
    "cn=Broken Value,cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";
inline constexpr char kPeopleOuDn[] = "ou=People,dc=example,dc=com";
// The CRL distribution point of alice.der: host-less, so a client locates
// the server from the DN's dc= components (or a test substitutes a host).
inline constexpr char kAliceCrlDpUrl[] =
    "ldap:///cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
// Serial numbers as openssl prints them (hexadecimal).
inline constexpr char kBobSerialHex[] = "2002";
inline constexpr char kCarol2SerialHex[] = "2004";
inline constexpr char kRetiredCaSerialHex[] = "1002";
inline constexpr int kPeopleCount = 50;  // uid=user01 .. uid=user50
inline constexpr int kEntryCount = 63;   // every entry of the suffix, the suffix included
}  // namespace pki

// The generated PKI files (names as in the tree above: "root-ca.der",
// "issuing-crl.der", "not-der.bin", "pki.ldif", ...).
struct PkiFiles {
  std::string dir;
  std::string Path(std::string_view name) const;
  // The bytes of a file; empty when it cannot be read.
  std::vector<uint8_t> Read(std::string_view name) const;
};

// Generates the PKI on first use (once per build folder).  Aborts the test
// process with a message when openssl fails: no test can run without it.
const PkiFiles& Pki();

// The TLS test material of tests/support/pki/gen_tls.sh (a test CA, server
// certificates good and bad, a client certificate, key databases with the
// password kTlsKeyDbPassword), made on first use like Pki().
const PkiFiles& TlsPki();
inline constexpr char kTlsKeyDbPassword[] = "keydb-pw";
inline constexpr char kTlsClientLabel[] = "quarn client";

// SASL users of SlapdOptions::sasl: uid=NAME,ou=People,<suffix>, each with
// the password SaslUserPassword().  "sasl-alice" and "sasl-bob".
namespace sasl_users {
inline constexpr char kAlice[] = "sasl-alice";
inline constexpr char kAliceDn[] = "uid=sasl-alice,ou=People,dc=example,dc=com";
inline constexpr char kBob[] = "sasl-bob";
inline constexpr char kBobDn[] = "uid=sasl-bob,ou=People,dc=example,dc=com";
}  // namespace sasl_users

// The password of the SASL users: QUARN_TEST_SASLPW when set, else a default.
std::string SaslUserPassword();

// The password of the fixture's root DN.  Taken from QUARN_TEST_ROOTPW when
// set; slapd.conf stores only its salted hash.
std::string DefaultRootPassword();

struct SlapdOptions {
  std::string suffix = pki::kSuffix;
  // The root DN; empty means "cn=Manager," + suffix.
  std::string root_dn;
  // Empty means DefaultRootPassword().
  std::string root_pw;
  // LDIF texts (not file names) loaded after the base data; for example a
  // referral object (objectClass referral, extensibleObject; ref: URL).
  std::vector<std::string> extra_ldif;
  // Load the default PKI data; needs the default suffix.  Without it only
  // the suffix entry itself is created.
  bool load_pki = true;
  bool ipv6 = false;     // also listen on ldap://[::1]:port
  bool sssvlv = true;    // server-side sort and virtual list view overlay
  bool ppolicy = false;  // password policy overlay
  int size_limit = 500;  // slapd's "sizelimit"
  // Requests one connection may have outstanding before slapd closes it
  // ("conn_max_pending", "conn_max_pending_auth"; slapd's own defaults are
  // 100 and 1000, which a stress test on one session reaches under load).
  int max_pending = 10000;
  // slapd.conf lines appended to the database section ("limits ...",
  // "access to ...").  They replace the default "access to * by * read"
  // only if one of them starts with "access".
  std::vector<std::string> extra_config;
  // TLS: with a server certificate name of TlsPki() ("server",
  // "server-expired", ...), slapd serves that certificate for StartTLS on
  // the plain port and, with `ldaps`, on a second port (ldaps_url()).
  // `tls_verify_client` is slapd's TLSVerifyClient ("never", "demand").
  std::string tls_cert;
  bool ldaps = true;
  std::string tls_verify_client = "never";
  // slapd.conf lines of the global section, before the database
  // ("authz-regexp ...", "sasl-secprops ...").
  std::vector<std::string> global_config;
  // SASL binds against the directory's own passwords: the SASL users of
  // sasl_users below are added under ou=People with clear-text passwords
  // (slapd's DIGEST-MD5 and SCRAM need them so), SASL identities are mapped
  // to their entries, every mechanism but ANONYMOUS is admitted and the SASL host name is
  // 127.0.0.1.  Needs the default suffix.
  bool sasl = false;
  // Instance folder; empty means a new folder under $TMPDIR or /tmp,
  // removed by the destructor.  The ldapi socket lives in it.
  std::string dir;
  // For scripts: the server outlives this object and the test process, and
  // Start() writes DIR/instance.env (PORT, PID, URL, LDAPI_URL, ROOT_DN,
  // SUFFIX, PKI_DIR; with tls_cert also TLS_CA, the test CA's PEM file, and
  // with ldaps LDAPS_PORT and LDAPS_URL); StopDetached(DIR) ends it.
  bool detached = false;
};

class Slapd {
 public:
  explicit Slapd(SlapdOptions options = {});
  ~Slapd();  // Stop(), then removes a folder the fixture made
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Prepares the database (first start only), picks a free port (first start
  // only; a restart keeps the port), starts slapd and waits until it answers
  // an LDAP bind.  Returns false, with slapd's log on stderr, when it cannot.
  bool Start();
  // SIGTERM to our own slapd, wait, SIGKILL if it does not end.  The
  // database stays, so a later Start() serves the same data.
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  bool running() const { return pid_ > 0; }
  // True when the port accepts a connection and answers an anonymous bind,
  // each within timeout_ms.
  bool Answers(int timeout_ms = 2000) const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string host() const { return "127.0.0.1"; }
  std::string url() const;       // "ldap://127.0.0.1:PORT"
  std::string ipv6_url() const;  // "ldap://[::1]:PORT" (listened on only with options.ipv6)
  int ldaps_port() const { return ldaps_port_; }
  std::string ldaps_url() const;  // "ldaps://127.0.0.1:PORT" (with tls_cert and ldaps)
  std::string ldapi_path() const;
  std::string ldapi_url() const;  // "ldapi://%2F...%2Fldapi"
  std::string root_dn() const { return root_dn_; }
  std::string root_pw() const { return root_pw_; }
  std::string suffix() const { return options_.suffix; }
  std::string dir() const { return dir_; }
  std::string log_path() const;  // slapd's standard output and error
  const SlapdOptions& options() const { return options_; }
  const PkiFiles& pki() const { return Pki(); }

  // The DNs of every entry, in slapcat's order (parents first).
  std::vector<std::string> Slapcat() const;
  // slapcat's full LDIF output.
  std::string SlapcatLdif() const;

  // Stops the detached server of folder dir by the PID recorded there, if
  // that PID still runs slapd on this folder's configuration.
  static bool StopDetached(const std::string& dir);

  // One server per test process with the default data, started on first use
  // and stopped at exit.  Aborts with slapd's log when it cannot start.
  static Slapd& Shared();

  // Like Shared(), but serving ldaps and StartTLS with the good test server
  // certificate ("server" of the TLS test PKI).
  static Slapd& SharedTls();

 private:
  bool Prepare();
  bool StartOnce(bool* port_clash);
  void WriteInstanceEnv() const;
  std::string ConfigText(const std::string& db_dir, const std::string& pw_hash,
                         bool for_instance) const;

  SlapdOptions options_;
  std::string root_dn_, root_pw_;
  std::string dir_;
  bool own_dir_ = false;
  bool prepared_ = false;
  int port_ = 0;
  int ldaps_port_ = 0;
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process that started the server and made the folder
};

// Runs a program (no shell) and waits for it; its standard output and error
// go to *output when given.  Returns the exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A port of the loopback address that nothing listens on at the moment of
// the call (with `ipv6_too`, free on [::1] as well), or 0.  Tests use it for
// a server that is down; fixtures retry when another process takes it first.
int FreePort(bool ipv6_too = false);

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_SLAPD_FIXTURE_H_
