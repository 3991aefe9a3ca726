// What the retrieval subcommands print: certificates and revocation lists as
// text, PEM, DER or JSON, on standard output or into numbered files.
#ifndef QUARN_TOOLS_QUARN_OUTPUT_H
#define QUARN_TOOLS_QUARN_OUTPUT_H

#include <string>
#include <vector>

#include "vorhost.h"

namespace quarn::tool {

struct Invocation;

// One object a retrieval returned; its container owns it.
struct Object {
  bool certificate;
  const VORASNObject* object;
};

// Prints the objects as --format and --out ask; returns the exit status.
int PrintObjects(const Invocation& inv, const std::vector<Object>& objects);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_OUTPUT_H
