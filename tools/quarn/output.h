// What the retrieval subcommands print: certificates and revocation lists as
// text, PEM, DER or JSON, on standard output or into files named by what
// they hold (crl-1.der, cacert-1.der, ...).
#ifndef QUARN_TOOLS_QUARN_OUTPUT_H
#define QUARN_TOOLS_QUARN_OUTPUT_H

#include <string>
#include <vector>

#include "tools/quarn/pki_show.h"
#include "vorhost.h"

namespace quarn::tool {

struct Invocation;

// One object a retrieval returned; its container owns it.
struct Object {
  bool certificate;
  const VORASNObject* object;
  // What it is, for the file name: "cacert", "usercert", "crl", "arl",
  // "deltacrl"; empty: "cert" or "crl".
  std::string kind = {};
  // The entry and attribute it came from; empty when unknown.
  std::string entry = {};
  std::string attribute = {};
  // --verify's result (revocation lists).
  Verification verification = {};
};

// The kind of object an attribute holds ("crl" for
// certificateRevocationList;binary), or "" for another attribute.
std::string KindOfAttribute(const std::string& attribute);

// Whether the output names the entries and attributes the objects came
// from (text and JSON) or needs what they are for file names (--out).
bool ShowsSources(const Invocation& inv);

// Prints the objects as --format and --out ask; returns the exit status.
// Nothing found prints nothing (JSON: an empty list), writes no file and
// exits kExitNothingFound; a revocation list that --verify refused exits
// kExitNotVerified once everything is printed.
int PrintObjects(const Invocation& inv, const std::vector<Object>& objects);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_OUTPUT_H
