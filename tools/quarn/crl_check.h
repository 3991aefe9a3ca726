// The checks of revocation lists the retrievals and check-crl make: --verify
// (the signature against the issuer's CA certificate, from the issuer's
// entry or --ca FILE, and the issuer's name against the certificate's
// subject) and the entries the objects came from.
#ifndef QUARN_TOOLS_QUARN_CRL_CHECK_H
#define QUARN_TOOLS_QUARN_CRL_CHECK_H

#include <string>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/output.h"
#include "vorhost.h"

namespace quarn::tool {

struct VerifySettings {
  bool verify = false;
  std::string ca_file;  // empty: the issuer's entry
};

// The --verify and --ca FILE rows of a subcommand's options.
std::vector<OptionSpec> VerifyOptions(VerifySettings* settings);

// Verifies every revocation list among `objects`, with the certificates of
// --ca or else those the manager finds in the entry of the list's issuer
// (fetched once per issuer).
void VerifyLists(const Invocation& inv, VORDIRManager& manager, const VerifySettings& settings,
                 std::vector<Object>* objects);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_CRL_CHECK_H
