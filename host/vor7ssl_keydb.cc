// Reading and writing the PKCS#12 key database (RFC 7292).
#include "vor7ssl_keydb.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vor7ssl.h"

namespace vor7ssl {
namespace {

// Iterations of the key derivation and of the MAC, as `openssl pkcs12`
// uses by default.
constexpr int kIterations = PKCS12_DEFAULT_ITER;

// A bag read from the file, before keys and certificates are paired.
struct RawCert {
  X509Ptr cert;
  std::string label;
  // Raw octets, compared byte for byte in ParseKeyDb and possibly containing zero bytes; empty
  // means that the bag carried no id.
  std::string key_id;
};
struct RawKey {
  PkeyPtr key;
  std::string label;
  std::string key_id;
};

std::string BagKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  // The type is checked first because value is a union: octet_string may be read only when the
  // attribute really is an octet string.
  if (t == nullptr || t->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* os = t->value.octet_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)),
                     static_cast<size_t>(ASN1_STRING_length(os)));
}

std::string BagLabel(PKCS12_SAFEBAG* bag) {
  // The name comes back as a fresh allocation that the caller must release with OPENSSL_free,
  // hence the copy into a string first.
  char* name = PKCS12_get_friendlyname(bag);
  if (name == nullptr) return {};
  std::string s(name);
  OPENSSL_free(name);
  return s;
}

// Appends to both lists in file order and leaves pairing to ParseKeyDb, since a key and its
// certificate may lie in different safes. On false the lists may already hold entries from earlier
// bags.
bool ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& pw,
              std::vector<RawCert>* certs, std::vector<RawKey>* keys) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
      case NID_pkcs8ShroudedKeyBag: {
        PKCS8_PRIV_KEY_INFO* p8 = nullptr;
        // Tells the two sources of p8 apart: the get0 call lends a pointer that still belongs to
        // the bag, so freeing it here would free it again with the bag, while the decrypted one is
        // ours.
        bool owned = false;
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
          p8 = const_cast<PKCS8_PRIV_KEY_INFO*>(PKCS12_SAFEBAG_get0_p8inf(bag));
        } else {
          p8 = PKCS12_decrypt_skey(bag, pw.data(), static_cast<int>(pw.size()));
          owned = true;
        }
        if (p8 == nullptr) return false;
        EVP_PKEY* k = EVP_PKCS82PKEY(p8);
        if (owned) PKCS8_PRIV_KEY_INFO_free(p8);
        if (k == nullptr) return false;
        keys->push_back({PkeyPtr(k), BagLabel(bag), BagKeyId(bag)});
        break;
      }
      case NID_certBag: {
        // A certificate of another kind is skipped, not treated as damage; the break leaves the
        // switch and the loop goes on.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        // get1 hands out a reference of its own, so the certificate outlives the bags that
        // ParseKeyDb frees after each safe.
        X509* x = PKCS12_SAFEBAG_get1_cert(bag);
        if (x == nullptr) return false;
        certs->push_back({X509Ptr(x), BagLabel(bag), BagKeyId(bag)});
        break;
      }
      default:
        break;  // CRL and secret bags carry nothing we use
    }
  }
  return true;
}

}  // namespace

// Exact, case-sensitive search. The result points into clients, so it must not be kept across
// changes to that list.
const ClientEntry* KeyDb::Find(const std::string& label) const {
  for (const ClientEntry& c : clients) {
    if (c.label == label) return &c;
  }
  return nullptr;
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not read
// again. It has to run before clear(), which sets the size to zero.
void Wipe(std::string* s) {
  if (s == nullptr || s->empty()) return;
  OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// Works in stages: decode, check the MAC, collect the bags of all safes, then pair keys with
// certificates. The result is built in a local KeyDb and moved to *out at the end, so a failure
// leaves *out untouched.
KeyDbStatus ParseKeyDb(const unsigned char* data, size_t len, const std::string& password,
                       KeyDb* out) {
  KeyDbStatus st;
  const unsigned char* p = data;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(len));
  // d2i_PKCS12 moves p past what it decoded, so trailing bytes are refused too: with a structure
  // of 1000 bytes and len 1001, p stops at data + 1000 and the file is rejected.
  if (p12 == nullptr || p != data + len) {
    PKCS12_free(p12);
    // OpenSSL's error queue belongs to the thread; entries left in it could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return {VOR_KEYFILE_INVALID_FORMAT, "the key database is no PKCS#12 file"};
  }
  // Checked before anything is decrypted, so that a wrong password gets its own code and is not
  // reported as a damaged entry.
  if (!PKCS12_verify_mac(p12, password.data(), static_cast<int>(password.size()))) {
    PKCS12_free(p12);
    ERR_clear_error();
    return {VOR_BAD_FORMAT_OR_INVALID_PASSWORD,
            "the key database password is wrong (the file's MAC does not check out)"};
  }
  std::vector<RawCert> certs;
  std::vector<RawKey> keys;
  bool ok = true;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) ok = false;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted) {
      bags = PKCS12_unpack_p7encdata(p7, password.data(), static_cast<int>(password.size()));
    } else {
      continue;
    }
    // The lists hold their own keys and certificates by now, so the bags can go after each round,
    // whether or not ReadBags succeeded.
    ok = bags != nullptr && ReadBags(bags, password, &certs, &keys);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  ERR_clear_error();
  if (!ok) return {VOR_KEYFILE_INVALID_FORMAT, "the key database has a damaged entry"};

  KeyDb db;
  // Marks certificates already taken by a key, so that one certificate serves at most one key;
  // those left unmarked become the trusted ones.
  std::vector<bool> paired(certs.size(), false);
  for (RawKey& k : keys) {
    size_t match = certs.size();
    for (size_t i = 0; i < certs.size() && match == certs.size(); ++i) {
      if (paired[i]) continue;
      // Equal, non-empty ids settle the match. If either side lacks an id, the public key is
      // compared instead. A key with id 2 thus passes over a certificate with id 1, but is tested
      // against one without an id.
      bool same_id = !k.key_id.empty() && k.key_id == certs[i].key_id;
      bool no_ids = k.key_id.empty() || certs[i].key_id.empty();
      if (same_id || (no_ids && X509_check_private_key(certs[i].cert.get(), k.key.get()) == 1)) {
        match = i;
      }
    }
    ERR_clear_error();
    if (match == certs.size()) continue;  // a key without its certificate serves nothing
    paired[match] = true;
    // The certificate's label wins over the key's. If both are empty the label is empty, and a
    // second such pair counts as a duplicate.
    std::string label = !certs[match].label.empty() ? certs[match].label : k.label;
    if (db.Find(label) != nullptr) {
      return {VOR_KEYFILE_DUPLICATE_LABEL,
              "two client certificates carry the label \"" + label + "\""};
    }
    db.clients.push_back({label, std::move(certs[match].cert), std::move(k.key)});
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    if (!paired[i]) db.trusted.push_back(std::move(certs[i].cert));
  }
  *out = std::move(db);
  return st;
}

// An empty file opens normally and then fails in ParseKeyDb as an invalid format, not as an I/O
// error.
KeyDbStatus ReadKeyDb(const std::string& path, const std::string& password, KeyDb* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {VOR_KEYFILE_IO_ERROR, "cannot read the key database " + path};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  KeyDbStatus st =
      ParseKeyDb(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), password, out);
  if (st.rc != 0) st.why += " (" + path + ")";
  return st;
}

KeyDbStatus WriteKeyDb(const std::string& path, const std::string& password, const KeyDb& db) {
  // The stacks must start as null: the first PKCS12_add_* call creates them, and a stack still
  // null later means that there is nothing of that kind to write.
  STACK_OF(PKCS12_SAFEBAG)* certbags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keybags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12* p12 = nullptr;
  bool ok = true;
  const char* pw = password.c_str();
  for (size_t i = 0; ok && i < db.clients.size(); ++i) {
    const ClientEntry& c = db.clients[i];
    // The id pairs key and certificate: the SHA-1 of the certificate, as
    // openssl makes it.
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int idlen = 0;
    ok = X509_digest(c.cert.get(), EVP_sha1(), id, &idlen) == 1;
    PKCS12_SAFEBAG* cb = ok ? PKCS12_add_cert(&certbags, c.cert.get()) : nullptr;
    PKCS12_SAFEBAG* kb =
        cb != nullptr ? PKCS12_add_key(&keybags, c.key.get(), 0, kIterations, NID_aes_256_cbc, pw)
                      : nullptr;
    // Both bags get the same id, by which ParseKeyDb pairs them again. cb and kb stay owned by
    // their stacks and are not freed here.
    ok = kb != nullptr && PKCS12_add_localkeyid(cb, id, static_cast<int>(idlen)) == 1 &&
         PKCS12_add_localkeyid(kb, id, static_cast<int>(idlen)) == 1 &&
         PKCS12_add_friendlyname_utf8(cb, c.label.c_str(), -1) == 1 &&
         PKCS12_add_friendlyname_utf8(kb, c.label.c_str(), -1) == 1;
  }
  // Added after the client certificates, so that a key's search on reading meets the certificate
  // with its id before a trusted one that has the same public key but no id.
  for (size_t i = 0; ok && i < db.trusted.size(); ++i) {
    ok = PKCS12_add_cert(&certbags, db.trusted[i].get()) != nullptr;
  }
  if (ok && certbags != nullptr) {
    ok = PKCS12_add_safe(&safes, certbags, NID_aes_256_cbc, kIterations, pw) == 1;
  }
  // The -1 leaves this safe unencrypted, as each key bag in it is already encrypted by
  // PKCS12_add_key; the certificates above are encrypted as a whole safe.
  if (ok && keybags != nullptr) ok = PKCS12_add_safe(&safes, keybags, -1, 0, nullptr) == 1;
  if (ok && safes == nullptr) {
    // An empty database: one empty safe.
    STACK_OF(PKCS12_SAFEBAG)* none = sk_PKCS12_SAFEBAG_new_null();
    ok = none != nullptr && PKCS12_add_safe(&safes, none, -1, 0, nullptr) == 1;
    sk_PKCS12_SAFEBAG_free(none);
  }
  if (ok) p12 = PKCS12_add_safes(safes, 0);
  // Comes last because the MAC covers the finished safes. The null salt makes OpenSSL generate a
  // random one, and -1 takes the password's length up to its terminating zero.
  ok = ok && p12 != nullptr &&
       PKCS12_set_mac(p12, pw, -1, nullptr, 0, kIterations, EVP_sha256()) == 1;
  unsigned char* der = nullptr;
  int len = ok ? i2d_PKCS12(p12, &der) : -1;
  sk_PKCS12_SAFEBAG_pop_free(certbags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keybags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  ERR_clear_error();
  if (len <= 0) return {VOR_ERROR_CRYPTO, "cannot encode the key database"};
  KeyDbStatus st = WritePrivateFile(path, der, static_cast<size_t>(len));
  // Runs whether or not the write succeeded; i2d_PKCS12 allocated the buffer, so OPENSSL_free
  // releases it.
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  if (st.rc != 0) st.why = "cannot write the key database " + path + ": " + st.why;
  return st;
}

KeyDbStatus WritePrivateFile(const std::string& path, const void* data, size_t len) {
  // The temporary file lies in the target's folder, so that the rename
  // stays within one file system; mkstemp picks a name nobody can guess
  // and creates it exclusively (O_EXCL), mode 0600, so a link planted at
  // any name is never followed.
  std::string tmp = path + ".XXXXXX";
  // Replaces the X characters in place, so tmp holds the real name for the later rename or unlink.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0)
    return {VOR_KEYFILE_IO_ERROR,
            std::string("cannot create ") + tmp + ": " + std::strerror(errno)};
  const char* p = static_cast<const char*>(data);
  size_t left = len;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && left > 0) {
    // write may take only part of the data: of 5000 bytes it might accept 4096, and the next round
    // sends the remaining 904.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // On disk before the rename: a crash leaves the old file or the new one,
  // never a short one.
  ok = ok && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno before the message is built.
  int err = errno;
  // close stands first so that the descriptor is released even when ok is already false.
  ok = ::close(fd) == 0 && ok;
  // rename replaces a link at `path` itself; it never writes through it.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return {VOR_KEYFILE_IO_ERROR, std::strerror(err)};
  }
  return {};
}

KeyDbStatus ReadStash(const std::string& path, std::string* password) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {VOR_KEYFILE_IO_ERROR, "cannot open the stash file " + path};
  struct stat st;
  // Asks the open descriptor, not the path, so the checks concern the very file that is read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {VOR_KEYFILE_IO_ERROR, "the stash file " + path + " is no regular file"};
  }
  // Mode 0640 leaves 0040 under this mask and is refused; 0600 and 0400 leave zero and pass.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ::close(fd);
    return {VOR_ERROR_PERMISSION_DENIED,
            "the stash file " + path + " may be read by group or others; make it mode 0600"};
  }
  std::string text;
  text.reserve(4096);  // so that appending does not leave copies behind
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      Wipe(&text);
      return {VOR_KEYFILE_IO_ERROR, "cannot read the stash file " + path};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  // Strips one line end at most: "abc\r\n" gives "abc", while "abc\n\n" keeps its first newline.
  // Other white space stays part of the password, and an empty file yields an empty one.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  *password = std::move(text);
  return {};
}

}  // namespace vor7ssl
