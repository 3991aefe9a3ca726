// Delta CRLs as the retrieval output marks them.
#ifndef QUARN_TOOLS_QUARN_CRL_DELTA_H
#define QUARN_TOOLS_QUARN_CRL_DELTA_H

#include <string>

#include "vorhost.h"

namespace quarn::tool {

// The base CRL number of a delta CRL (its delta CRL indicator, RFC 5280
// section 5.2.4) in decimal; empty for a full CRL or bytes that do not
// decode.
std::string DeltaBaseNumber(const VORASNObject& list);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_CRL_DELTA_H
