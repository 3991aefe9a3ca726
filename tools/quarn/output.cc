#include "tools/quarn/output.h"

#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"
#include "tools/quarn/crl_delta.h"

namespace quarn::tool {
namespace {

std::vector<uint8_t> Der(const VORASNObject& object) {
  const VORBuffer& der = object.getDEREncoding();
  return std::vector<uint8_t>(der.getValue(), der.getValue() + der.getLength());
}

std::string Label(const Object& o) { return o.certificate ? "CERTIFICATE" : "X509 CRL"; }

std::string Text(const Object& o, std::size_t index) {
  std::ostringstream os;
  if (o.certificate) {
    const auto* c = static_cast<const VORASNx509Certificate*>(o.object);
    os << "Certificate " << index << "\n"
       << "  subject:     " << c->getSubject().toString() << "\n"
       << "  issuer:      " << c->getIssuer().toString() << "\n"
       << "  serial:      " << c->getSerialNumber() << "\n"
       << "  not before:  " << c->getNotBefore() << "\n"
       << "  not after:   " << c->getNotAfter() << "\n";
  } else {
    const auto* l = static_cast<const VORASNCertificateList*>(o.object);
    VORString next = l->getNextUpdate();
    std::vector<VORString> revoked = l->getRevokedSerialNumbers();
    os << "Revocation list " << index << "\n"
       << "  issuer:      " << l->getIssuer().toString() << "\n"
       << "  this update: " << l->getThisUpdate() << "\n"
       << "  next update: " << (next.empty() ? VORString("(none)") : next) << "\n";
    std::string base = DeltaBaseNumber(*l);
    if (!base.empty()) os << "  delta of:    CRL number " << base << " (delta CRL)\n";
    os << "  revoked:     ";
    if (revoked.empty()) os << "(none)";
    for (std::size_t i = 0; i < revoked.size(); ++i) os << (i ? ", " : "") << revoked[i];
    os << "\n";
  }
  return os.str();
}

std::string Json(const Object& o) {
  std::ostringstream os;
  std::vector<uint8_t> der = Der(*o.object);
  if (o.certificate) {
    const auto* c = static_cast<const VORASNx509Certificate*>(o.object);
    os << "{\"type\": \"certificate\", \"subject\": "
       << JsonString(c->getSubject().toString().str())
       << ", \"issuer\": " << JsonString(c->getIssuer().toString().str())
       << ", \"serial\": " << JsonString(c->getSerialNumber().str())
       << ", \"notBefore\": " << JsonString(c->getNotBefore().str())
       << ", \"notAfter\": " << JsonString(c->getNotAfter().str());
  } else {
    const auto* l = static_cast<const VORASNCertificateList*>(o.object);
    os << "{\"type\": \"crl\", \"issuer\": " << JsonString(l->getIssuer().toString().str())
       << ", \"thisUpdate\": " << JsonString(l->getThisUpdate().str()) << ", \"nextUpdate\": "
       << (l->getNextUpdate().empty() ? std::string("null") : JsonString(l->getNextUpdate().str()))
       << ", \"revoked\": [";
    std::vector<VORString> revoked = l->getRevokedSerialNumbers();
    for (std::size_t i = 0; i < revoked.size(); ++i) {
      os << (i ? ", " : "") << JsonString(revoked[i].str());
    }
    os << "]";
    std::string base = DeltaBaseNumber(*l);
    if (!base.empty()) os << ", \"deltaOf\": " << JsonString(base);
  }
  os << ", \"der\": " << JsonString(Base64Encode(der.data(), der.size())) << "}";
  return os.str();
}

}  // namespace

int PrintObjects(const Invocation& inv, const std::vector<Object>& objects) {
  if (!inv.out_dir.empty()) {
    if (mkdir(inv.out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      std::cerr << "quarn: cannot create " << inv.out_dir << ": " << strerror(errno) << "\n";
      return kExitError;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%03zu.%s", i + 1, inv.format == "pem" ? "pem" : "der");
      std::string path = inv.out_dir + "/" + name;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::vector<uint8_t> der = Der(*objects[i].object);
      if (inv.format == "pem") {
        out << Pem(Label(objects[i]), der);
      } else {
        out.write(reinterpret_cast<const char*>(der.data()),
                  static_cast<std::streamsize>(der.size()));
      }
      if (!out) {
        std::cerr << "quarn: cannot write " << path << "\n";
        return kExitError;
      }
      std::cout << path << "\n";
    }
    return kExitOk;
  }
  if (inv.format == "json") {
    std::cout << "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
      std::cout << (i ? ",\n " : "") << Json(objects[i]);
    }
    std::cout << "]\n";
  } else if (inv.format == "pem") {
    for (const Object& o : objects) std::cout << Pem(Label(o), Der(*o.object));
  } else if (inv.format == "der") {
    for (const Object& o : objects) {
      std::vector<uint8_t> der = Der(*o.object);
      std::cout.write(reinterpret_cast<const char*>(der.data()),
                      static_cast<std::streamsize>(der.size()));
    }
  } else {
    if (objects.empty()) std::cout << "(nothing found)\n";
    for (std::size_t i = 0; i < objects.size(); ++i) {
      std::cout << (i ? "\n" : "") << Text(objects[i], i + 1);
    }
  }
  return std::cout.good() ? kExitOk : kExitError;
}

}  // namespace quarn::tool
