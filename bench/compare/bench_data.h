// The directory the side-by-side benchmark walks and searches.
#ifndef QUARN_BENCH_COMPARE_BENCH_DATA_H_
#define QUARN_BENCH_COMPARE_BENCH_DATA_H_

#include <cstddef>
#include <string>

namespace quarn::bench {

inline constexpr char kWalkBase[] = "ou=Bench,dc=example,dc=com";
inline constexpr char kLargeCaDn[] = "cn=Bench Large CA,ou=PKI,dc=example,dc=com";
// The entries holding one large certificate revocation list each (their
// issuer names, as the plug-in is asked for their CRLs): a list of many
// revoked certificates, and one whose bulk is one extension (few decoded
// structures, so that the copies of the bytes show).
inline constexpr char kBigCrlDn[] = "cn=Bench Big CRL,ou=PKI,dc=example,dc=com";
inline constexpr char kBigCrlExtensionDn[] = "cn=Bench Big Extension,ou=PKI,dc=example,dc=com";
// A small entry of the walk, the target of the threads' base searches.
inline constexpr char kSmallDn[] = "cn=bench000042,ou=Bench,dc=example,dc=com";

// The LDIF of ou=Bench with `count` entries of about 1.5 KiB each (text
// attributes and one 1 KiB binary value), written to `path`.
bool WriteWalkLdif(const std::string& path, int count);

// The LDIF of one CA entry holding about 200 KB of certificates and
// revocation lists.  The certificates are made with openssl in `work_dir`
// (once; they are kept there); the revocation lists are the test PKI's.
bool WriteLargeCaLdif(const std::string& path, const std::string& work_dir);

// The LDIF of the kBigCrlDn and kBigCrlExtensionDn entries, each holding a
// revocation list of about `size` bytes as certificateRevocationList;binary.
bool WriteBigCrlLdif(const std::string& path, size_t size);

}  // namespace quarn::bench

#endif  // QUARN_BENCH_COMPARE_BENCH_DATA_H_
