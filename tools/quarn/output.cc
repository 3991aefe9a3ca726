#include "tools/quarn/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"
#include "tools/quarn/crl_delta.h"

namespace quarn::tool {
namespace {

std::vector<uint8_t> Der(const VORASNObject& object) {
  // The bytes are copied into a vector, so the result does not depend on the object's own buffer.
  const VORBuffer& der = object.getDEREncoding();
  return std::vector<uint8_t>(der.getValue(), der.getValue() + der.getLength());
}

// These are the standard PEM labels; readers use them to tell the two kinds apart.
std::string Label(const Object& o) { return o.certificate ? "CERTIFICATE" : "X509 CRL"; }

// The labels of the text form, in a column of 13.
std::string Field(const char* label, const std::string& value) {
  std::string line = std::string("  ") + label + ":";
  line.resize(15, ' ');
  return line + value + "\n";
}

std::string SourceLines(const Object& o) {
  return Field("entry", o.entry.empty() ? "(unknown)" : o.entry) +
         Field("attribute", o.attribute.empty() ? "(unknown)" : o.attribute);
}

// The revoked entries as a table: serial | revocation date | reason.
std::string RevokedTable(const std::vector<RevokedEntry>& revoked) {
  std::size_t serial_width = 6;  // "serial"
  for (const RevokedEntry& e : revoked) serial_width = std::max(serial_width, e.serial.size());
  auto row = [&](const std::string& serial, const std::string& date, const std::string& reason) {
    std::string line = "    " + serial;
    line.resize(4 + serial_width, ' ');
    std::string when = date;
    when.resize(20, ' ');
    return line + " | " + when + " | " + reason + "\n";
  };
  std::string out = row("serial", "revocation date", "reason");
  out += "    " + std::string(serial_width, '-') + "-+-" + std::string(20, '-') + "-+-" +
         std::string(13, '-') + "\n";
  for (const RevokedEntry& e : revoked)
    out += row(e.serial, e.date, e.reason.empty() ? "-" : e.reason);
  return out;
}

std::string Text(const Object& o, std::size_t index, time_t now) {
  std::ostringstream os;
  std::vector<uint8_t> der = Der(*o.object);
  if (o.certificate) {
    const auto* c = static_cast<const VORASNx509Certificate*>(o.object);
    CertFacts f = ReadCertificate(der, now);
    os << "Certificate " << index << "\n"
       << SourceLines(o) << Field("subject", c->getSubject().toString().str())
       << Field("issuer", c->getIssuer().toString().str())
       << Field("serial", c->getSerialNumber().str())
       << Field("not before", c->getNotBefore().str() + (f.not_yet_valid ? " (not yet valid)" : ""))
       << Field("not after", c->getNotAfter().str() + (f.expired ? " (expired)" : ""))
       << Field("SHA-256", f.sha256);
    return os.str();
  }
  const auto* l = static_cast<const VORASNCertificateList*>(o.object);
  CrlFacts f = ReadCrl(der, now);
  os << "Revocation list " << index << "\n"
     << SourceLines(o) << Field("issuer", l->getIssuer().toString().str())
     << Field("CRL number", f.crl_number.empty() ? "(none)" : f.crl_number);
  std::string base = DeltaBaseNumber(*l);
  if (!base.empty()) os << Field("delta of", "CRL number " + base + " (delta CRL)");
  os << Field("this update", l->getThisUpdate().str())
     << Field("next update", l->getNextUpdate().empty()
                                 ? std::string("(none)")
                                 : l->getNextUpdate().str() + (f.stale ? " (stale)" : ""));
  if (o.verification.state != Verification::kNotAsked) {
    os << Field("signature", o.verification.text);
  }
  if (f.revoked.empty()) {
    os << Field("revoked", "(none)");
  } else {
    os << Field("revoked", std::to_string(f.revoked.size())) << RevokedTable(f.revoked);
  }
  return os.str();
}

std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

std::string Json(const Object& o, time_t now) {
  std::ostringstream os;
  std::vector<uint8_t> der = Der(*o.object);
  if (o.certificate) {
    const auto* c = static_cast<const VORASNx509Certificate*>(o.object);
    CertFacts f = ReadCertificate(der, now);
    os << "{\"type\": \"certificate\", \"entry\": " << JsonOrNull(o.entry)
       << ", \"attribute\": " << JsonOrNull(o.attribute)
       << ", \"subject\": " << JsonString(c->getSubject().toString().str())
       << ", \"issuer\": " << JsonString(c->getIssuer().toString().str())
       << ", \"serial\": " << JsonString(c->getSerialNumber().str())
       << ", \"notBefore\": " << JsonString(c->getNotBefore().str())
       << ", \"notAfter\": " << JsonString(c->getNotAfter().str())
       << ", \"expired\": " << (f.expired ? "true" : "false")
       << ", \"notYetValid\": " << (f.not_yet_valid ? "true" : "false")
       << ", \"sha256\": " << JsonString(f.sha256);
  } else {
    const auto* l = static_cast<const VORASNCertificateList*>(o.object);
    CrlFacts f = ReadCrl(der, now);
    os << "{\"type\": \"crl\", \"entry\": " << JsonOrNull(o.entry)
       << ", \"attribute\": " << JsonOrNull(o.attribute)
       << ", \"issuer\": " << JsonString(l->getIssuer().toString().str())
       << ", \"crlNumber\": " << JsonOrNull(f.crl_number);
    std::string base = DeltaBaseNumber(*l);
    if (!base.empty()) os << ", \"deltaOf\": " << JsonString(base);
    os << ", \"thisUpdate\": " << JsonString(l->getThisUpdate().str())
       << ", \"nextUpdate\": " << JsonOrNull(l->getNextUpdate().str())
       << ", \"stale\": " << (f.stale ? "true" : "false") << ", \"revoked\": [";
    std::vector<VORString> revoked = l->getRevokedSerialNumbers();
    for (std::size_t i = 0; i < revoked.size(); ++i) {
      os << (i ? ", " : "") << JsonString(revoked[i].str());
    }
    os << "], \"revokedEntries\": [";
    for (std::size_t i = 0; i < f.revoked.size(); ++i) {
      const RevokedEntry& e = f.revoked[i];
      os << (i ? ", " : "") << "{\"serial\": " << JsonString(e.serial)
         << ", \"revocationDate\": " << JsonString(e.date)
         << ", \"reason\": " << JsonOrNull(e.reason) << "}";
    }
    os << "]";
    if (o.verification.state != Verification::kNotAsked) {
      os << ", \"verified\": "
         << (o.verification.state == Verification::kVerified ? "true" : "false")
         << ", \"verification\": " << JsonString(o.verification.text);
    }
  }
  os << ", \"der\": " << JsonString(Base64Encode(der.data(), der.size())) << "}";
  return os.str();
}

// Writes the bytes to PATH through a new file beside it that is renamed
// over PATH: no link planted there is followed and no reader sees half a
// file.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* why) {
  std::size_t slash = path.rfind('/');
  std::string temp =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".quarn-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    *why = "cannot create a file beside " + path + ": " + strerror(errno);
    return false;
  }
  // mkstemp makes it 0600; the objects are public material, made as a new
  // file would be.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == bytes.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  *why = "cannot write " + path + ": " + strerror(errno);
  unlink(temp.c_str());
  return false;
}

int WriteFiles(const Invocation& inv, const std::vector<Object>& objects) {
  if (mkdir(inv.out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::cerr << "quarn: cannot create " << inv.out_dir << ": " << strerror(errno) << "\n";
    return kExitError;
  }
  std::map<std::string, int> counts;
  bool pem = inv.format == "pem";
  for (const Object& o : objects) {
    std::string kind = !o.kind.empty() ? o.kind : o.certificate ? "cert" : "crl";
    std::string path =
        inv.out_dir + "/" + kind + "-" + std::to_string(++counts[kind]) + (pem ? ".pem" : ".der");
    std::vector<uint8_t> der = Der(*o.object);
    std::string bytes = pem ? Pem(Label(o), der) : std::string(der.begin(), der.end());
    std::string why;
    if (!WriteFileAtomically(path, bytes, &why)) {
      std::cerr << "quarn: " << why << "\n";
      return kExitError;
    }
    std::cout << path << "\n";
  }
  return kExitOk;
}

}  // namespace

std::string KindOfAttribute(const std::string& attribute) {
  std::string type = attribute.substr(0, attribute.find(';'));
  static const std::pair<const char*, const char*> kKinds[] = {
      {"cACertificate", "cacert"},          {"userCertificate", "usercert"},
      {"certificateRevocationList", "crl"}, {"authorityRevocationList", "arl"},
      {"deltaRevocationList", "deltacrl"},
  };
  for (const auto& [name, kind] : kKinds) {
    if (strcasecmp(type.c_str(), name) == 0) return kind;
  }
  return "";
}

bool ShowsSources(const Invocation& inv) {
  return !inv.out_dir.empty() || inv.format == "text" || inv.format == "json";
}

int PrintObjects(const Invocation& inv, const std::vector<Object>& objects) {
  if (objects.empty()) {
    // Nothing to show is no success: no file is written, and the status
    // tells a script so.
    if (inv.format == "json" && inv.out_dir.empty()) std::cout << "[]\n";
    std::cerr << "quarn: " << inv.subcommand << ": nothing found"
              << (inv.args.empty() ? "" : " for " + inv.args[0]) << "\n";
    return kExitNothingFound;
  }
  int status = kExitOk;
  const time_t now = time(nullptr);
  if (!inv.out_dir.empty()) {
    status = WriteFiles(inv, objects);
  } else if (inv.format == "json") {
    std::cout << "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
      std::cout << (i ? ",\n " : "") << Json(objects[i], now);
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
    for (std::size_t i = 0; i < objects.size(); ++i) {
      std::cout << (i ? "\n" : "") << Text(objects[i], i + 1, now);
    }
  }
  if (status != kExitOk) return status;
  if (!std::cout.good()) return kExitError;
  int refused = 0;
  for (const Object& o : objects) refused += o.verification.state == Verification::kFailed;
  if (refused > 0) {
    std::cerr << "quarn: " << inv.subcommand << ": " << refused << " of the revocation lists "
              << (refused == 1 ? "does" : "do") << " not verify\n";
    return kExitNotVerified;
  }
  return kExitOk;
}

}  // namespace quarn::tool
