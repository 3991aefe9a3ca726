// keydb: makes and reads the key databases of the secure-socket library
// (PKCS#12 files): trusted CA certificates and labelled client certificates
// with their keys, and the stash file beside them.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tools/quarn/command.h"
#include "tools/quarn/tls.h"
#include "vor7ssl.h"
#include "vor7ssl_keydb.h"

namespace quarn::tool {
namespace {

// Creates, extends and lists PKCS#12 key databases and writes the stash file that holds a
// database's password. CheckArguments settles the action and its number of arguments, so that Run
// can index them without further checks. Run gets the password, from the option or the stash file,
// before anything else, then reads the database into memory, changes it there and writes it back
// as a whole. The Read helpers return null on failure, and Fail turns a message into the exit
// status, so each failing step is a plain return.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

vor7ssl::X509Ptr ReadCert(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
  if (!f) return nullptr;
  // PEM is tried first, then DER. The first attempt has moved the file position, so the second
  // needs the rewind. A null result covers both a file that cannot be opened and one that holds
  // neither form.
  X509* x = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
  if (x == nullptr) {
    rewind(f.get());
    x = d2i_X509_fp(f.get(), nullptr);
  }
  return vor7ssl::X509Ptr(x);
}

vor7ssl::PkeyPtr ReadKey(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
  if (!f) return nullptr;
  // Only PEM is read. With no callback given, OpenSSL's default one asks on the terminal for the
  // passphrase of an encrypted key.
  return vor7ssl::PkeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

std::string Subject(X509* x) {
  // Given no buffer, OpenSSL allocates the string, which must go back through OPENSSL_free; that
  // call accepts null as well.
  char* s = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
  std::string out = s != nullptr ? s : "";
  OPENSSL_free(s);
  return out;
}

class KeyDbCommand : public Subcommand {
 public:
  // The TLS options give the password file; the others of them do not apply.
  unsigned groups() const override { return kTlsGroup; }
  void CheckArguments(Invocation& inv) override {
    if (inv.starttls || !inv.keydb.empty() || !inv.cert_label.empty()) {
      throw UsageError("keydb takes the database as an argument and only --keydb-pw-file");
    }
    if (inv.args.empty())
      throw UsageError("keydb needs an action: create, add-ca, add-cert, list, stash");
    const std::string& a = inv.args[0];
    // The counts include the action itself: "add-cert FILE LABEL CERT KEY" makes 5. 0 marks an
    // unknown action, which is refused before the count is compared.
    std::size_t want = a == "create" || a == "list" || a == "stash" ? 2
                       : a == "add-ca"                              ? 3
                       : a == "add-cert"                            ? 5
                                                                    : 0;
    if (want == 0) throw UsageError("unknown keydb action '" + a + "'");
    if (inv.args.size() != want) throw UsageError("wrong number of arguments for keydb " + a);
    // These two never read the password from a stash file: for them the option is its one source.
    if ((a == "create" || a == "stash") && inv.keydb_password_file.empty()) {
      throw UsageError("keydb " + a + " needs --keydb-pw-file FILE");
    }
  }
  int Run(Invocation& inv) override;
};

int Fail(const std::string& what) {
  std::cerr << "quarn: " << what << "\n";
  return kExitError;
}

int KeyDbCommand::Run(Invocation& inv) {
  const std::string& action = inv.args[0];
  const std::string& file = inv.args[1];
  std::string pw = inv.keydb_password.text();
  inv.keydb_password.Wipe();
  // An empty password here means that the option was not given or its file held nothing; the
  // actions on an existing database then turn to the stash file.
  if (pw.empty() && action != "create" && action != "stash") {
    vor7ssl::KeyDbStatus st = vor7ssl::ReadStash(StashFileOf(file), &pw);
    if (st.rc != 0) return Fail(st.why + " (give --keydb-pw-file FILE)");
  }
  // Declared after `pw`, so it is destroyed before it and wipes the text on each return from here
  // on.
  struct Wiper {
    std::string* s;
    ~Wiper() { vor7ssl::Wipe(s); }
  } wipe{&pw};
  if (pw.empty()) return Fail("the key database password is empty");

  // Handled before the database is read, as it needs just the file's name and the password.
  if (action == "stash") {
    std::string stash = StashFileOf(file);
    // Never through a link someone planted at the stash file's name: the
    // password would land in the link's target.
    vor7ssl::KeyDbStatus st = vor7ssl::WritePrivateFile(stash, pw.data(), pw.size());
    if (st.rc != 0) return Fail("cannot write the stash file " + stash + ": " + st.why);
    std::cout << "wrote " << stash << " (mode 0600)\n";
    return kExitOk;
  }
  vor7ssl::KeyDb db;
  // create starts from the empty `db` and refuses a name that exists. The other actions load the
  // old content first, because WriteKeyDb below writes the whole of `db`, not just the addition.
  if (action != "create") {
    vor7ssl::KeyDbStatus st = vor7ssl::ReadKeyDb(file, pw, &db);
    if (st.rc != 0) return Fail(st.why);
  } else if (access(file.c_str(), F_OK) == 0) {
    return Fail(file + " exists already");
  }
  if (action == "list") {
    for (const auto& ca : db.trusted) std::cout << "trusted: " << Subject(ca.get()) << "\n";
    for (const auto& c : db.clients) {
      std::cout << "client \"" << c.label << "\": " << Subject(c.cert.get()) << "\n";
    }
    return kExitOk;
  }
  if (action == "add-ca") {
    vor7ssl::X509Ptr ca = ReadCert(inv.args[2]);
    if (!ca) return Fail("cannot read a certificate from " + inv.args[2]);
    db.trusted.push_back(std::move(ca));
  } else if (action == "add-cert") {
    const std::string& label = inv.args[2];
    if (label.empty()) return Fail("the label is empty");
    // A client certificate is looked up by its label, so a second one under the same label is
    // refused rather than put beside the first.
    if (db.Find(label) != nullptr) return Fail("the label \"" + label + "\" is taken");
    vor7ssl::X509Ptr cert = ReadCert(inv.args[3]);
    if (!cert) return Fail("cannot read a certificate from " + inv.args[3]);
    vor7ssl::PkeyPtr key = ReadKey(inv.args[4]);
    if (!key) return Fail("cannot read a private key from " + inv.args[4]);
    // Compares the public key in the certificate with that of the private key; only 1 means they
    // match. Checked before the pair goes into `db`, so a mismatch leaves the file as it was.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
      return Fail("the key does not belong to the certificate");
    }
    db.clients.push_back({label, std::move(cert), std::move(key)});
  }
  vor7ssl::KeyDbStatus st = vor7ssl::WriteKeyDb(file, pw, db);
  if (st.rc != 0) return Fail(st.why);
  std::cout << (action == "create" ? "created " : "updated ") << file << "\n";
  return kExitOk;
}

QUARN_REGISTER_SUBCOMMAND({
    .name = "keydb",
    .rank = 90,
    .synopsis = "keydb ACTION FILE ...",
    .summary = "make and read key databases for TLS (PKCS#12): create,\nadd-ca, add-cert, "
               "list, stash",
    .help = "Usage: quarn keydb create FILE --keydb-pw-file PWFILE\n"
            "       quarn keydb add-ca FILE CA.pem\n"
            "       quarn keydb add-cert FILE LABEL CERT.pem KEY.pem\n"
            "       quarn keydb list FILE\n"
            "       quarn keydb stash FILE --keydb-pw-file PWFILE\n"
            "A key database is a PKCS#12 file protected by one password: the trusted CA\n"
            "certificates, against which servers are verified, and client certificates\n"
            "with their keys, each under a label.  The password comes from\n"
            "--keydb-pw-file or from the stash file beside the database (FILE with\n"
            "its extension replaced by .sth), which `stash` writes with mode 0600.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new KeyDbCommand); },
});

}  // namespace
}  // namespace quarn::tool
