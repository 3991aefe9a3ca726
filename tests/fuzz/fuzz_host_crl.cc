// The host stand-in's revocation lists, read in place, against libcrypto's
// CRL decoder on the same bytes: a well-framed element is taken by both or
// refused by both, and a list both take gives the same issuer, times and
// serial numbers.  Any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/host/crl_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::test::CrlReading host = quarn::test::readWithHost(data, size);
  if (quarn::test::refusedAsFraming(host.code)) return 0;
  if (!(host == quarn::test::readWithLibcrypto(data, size))) {
    std::fprintf(stderr, "the host reads the list otherwise than libcrypto (host code %d)\n",
                 host.code);
    std::abort();
  }
  return 0;
}
