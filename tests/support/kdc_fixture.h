// A private MIT Kerberos KDC for GSSAPI tests, with a throwaway realm.
//
// Start() makes a fresh folder under $TMPDIR or /tmp with a krb5.conf, a
// kdc.conf, a database of realm kRealm (random master key), a client
// principal with its key in a client keytab, and the service principal
// "ldap/127.0.0.1" with its key in a service keytab; it starts krb5kdc on a
// free port of 127.0.0.1 in the foreground and stops it by its PID.  The
// test process points libkrb5 at this realm with Activate(): KRB5_CONFIG,
// KRB5CCNAME (a credential cache in the folder) and KRB5_KTNAME (the
// service keytab, which a slapd started afterwards inherits).
//
// Thread-safety: one thread; Activate() changes the process environment.
#ifndef QUARN_TESTS_SUPPORT_KDC_FIXTURE_H_
#define QUARN_TESTS_SUPPORT_KDC_FIXTURE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarn::test {

class Kdc {
 public:
  static constexpr char kRealm[] = "QUARN.TEST";
  static constexpr char kServicePrincipal[] = "ldap/127.0.0.1";

  // `client` is the client principal's name (without realm).
  explicit Kdc(std::string client);
  ~Kdc();  // Stop(), restores the environment, removes the folder
  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;

  // False (with the reason in error()) when the KDC tools are missing or a
  // step fails.
  bool Start();
  void Stop();
  // Sets KRB5_CONFIG, KRB5CCNAME and KRB5_KTNAME for this process.
  void Activate();
  // kinit with the client keytab into the credential cache: true on success.
  bool Kinit();
  // Empties the credential cache (kdestroy).
  void Kdestroy();

  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }

 private:
  bool Run(const std::string& what, const std::vector<std::string>& argv);

  std::string client_;
  std::string dir_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool activated_ = false;
  std::string saved_[3];
  bool had_[3] = {};
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_KDC_FIXTURE_H_
