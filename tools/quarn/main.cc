// quarn: try the Quarn directory plug-in from the command line.
//
// The command is a host program: it loads libquarn.so through the host's
// loader, finds the library entry "vor7drld", builds a connection record from
// its options and calls the directory manager the entry returns -- exactly
// the road a PKI toolkit takes.  `search` instead talks LDAP through
// libquarnldap directly and prints LDIF, for looking at a directory.
#include <fcntl.h>
#include <ldap.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quarn/cdp.h"
#include "tools/quarn/codec.h"
#include "vorhost.h"

namespace quarn::tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// The plug-in's trace records: component, and the level of its diagnostics.
constexpr unsigned long kPluginComponent = 0x100;
constexpr unsigned long kDiagnosticLevel = 1;

// The options, in groups that the main help and each subcommand's help share.
const char kServerOptions[] =
    "Connection options:\n"
    "  -H URL             server as ldap://host:port (default ldap://localhost:389)\n"
    "  -h HOST, -p PORT   server host and port, as an alternative to -H\n"
    "  -D DN              bind DN (default: anonymous bind)\n"
    "  -y FILE            read the bind password from FILE (one trailing newline\n"
    "                     is dropped)\n"
    "  -W                 prompt for the bind password\n"
    "  --v2               use LDAP version 2 (default: version 3)\n";

const char kPluginOptions[] =
    "  --policy 0|1|2     error policy: 0 report every error (default), 1 all but\n"
    "                     a missing entry, 2 none (failures give empty results)\n"
    "  --driver PATH      use the LDAP driver library PATH, not the built-in one\n"
    "  --plugin PATH      the plug-in to load (default: the one built with quarn)\n";

const char kOutputOptions[] =
    "Output options:\n"
    "  --format FMT       text (default), pem, der or json\n"
    "  --out DIR          write each object to DIR/001.der, 002.der, ... (.pem with\n"
    "                     --format pem; der otherwise), replacing files of the same\n"
    "                     names, and list the files written\n";

const char kTraceOptions[] =
    "Other options:\n"
    "  -d MASK            LDAP library trace mask, decimal or 0x hexadecimal: 1 the\n"
    "                     flow of calls, 0x10 BER, 0x4000 referrals, 0x8000 errors,\n"
    "                     -1 everything\n"
    "  --trace            print the plug-in's own trace records on standard error\n"
    "  --help             this help\n";

const char kMainIntro[] =
    "Usage: quarn SUBCOMMAND [OPTIONS] ARGS\n"
    "\n"
    "Fetches certificates and revocation lists from an LDAP directory through\n"
    "the Quarn plug-in (libquarn.so), as a PKI toolkit would.\n"
    "\n"
    "Subcommands:\n"
    "  ca-certs DN        CA certificates of the entry DN (cACertificate, base object)\n"
    "  user-certs DN      user certificates in and below DN (userCertificate, subtree)\n"
    "  crls DN            certificate revocation lists of the issuer DN\n"
    "  arls DN            authority revocation lists of DN, then its CRLs\n"
    "  url LDAP-URL       revocation lists found at an LDAP URL\n"
    "  cdp CERT-FILE      revocation lists at the LDAP URLs of a certificate's\n"
    "                     CRL distribution points (DER or PEM file)\n"
    "  check              test the connection: bind, then unbind\n"
    "  search [FILTER [ATTR...]]\n"
    "                     plain LDAP search through libquarnldap, printed as LDIF\n"
    "\n";

const char kMainOutro[] =
    "\n"
    "'quarn SUBCOMMAND --help' or 'quarn help SUBCOMMAND' describes one subcommand.\n"
    "Passwords are never taken from the command line.  Exit status: 0 success,\n"
    "1 a directory or decoding error (code and message on standard error),\n"
    "2 a usage error.\n";

const char kExitStatus[] =
    "\n"
    "Exit status: 0 success, 1 a directory or decoding error (code and message\n"
    "on standard error), 2 a usage error.\n";

struct SubcommandHelp {
  const char* name;
  const char* text;
};

const SubcommandHelp kSubcommandHelp[] = {
    {"ca-certs",
     "Usage: quarn ca-certs [OPTIONS] DN\n"
     "Prints the CA certificates held in the cACertificate attribute of the entry\n"
     "DN itself (a base-object search).  DN is an RFC 4514 string such as\n"
     "\"cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com\".\n"},
    {"user-certs",
     "Usage: quarn user-certs [OPTIONS] DN\n"
     "Prints the user certificates (userCertificate) of the entry DN and of every\n"
     "entry below it (a subtree search).\n"},
    {"crls",
     "Usage: quarn crls [OPTIONS] DN\n"
     "Prints the certificate revocation lists of the issuer entry DN\n"
     "(certificateRevocationList;binary, then certificateRevocationList).\n"},
    {"arls",
     "Usage: quarn arls [OPTIONS] DN\n"
     "Prints the authority revocation lists of the entry DN followed by its CRLs,\n"
     "from one search.\n"},
    {"url",
     "Usage: quarn url [OPTIONS] LDAP-URL\n"
     "Prints the revocation lists found in the entries an LDAP URL names, e.g.\n"
     "\"ldap://127.0.0.1:389/cn=CA,dc=example,dc=com?certificateRevocationList;binary\".\n"
     "The URL names its server; -H, -h and -p are not used.  A URL without host\n"
     "is sent to the host named by the dc= parts of its DN.  Values that are no\n"
     "revocation lists are skipped.\n"},
    {"cdp",
     "Usage: quarn cdp [OPTIONS] CERT-FILE\n"
     "Reads a certificate (DER or PEM) and prints the revocation lists found at\n"
     "the ldap:// URLs of its CRL distribution points, one point after the other;\n"
     "the URL of each point is shown on standard error.  -H (or -h/-p), when\n"
     "given, supplies the server for URLs without host; otherwise such a URL is\n"
     "sent to the host named by the dc= parts of its DN.\n"},
    {"check",
     "Usage: quarn check [OPTIONS]\n"
     "Binds to the server with the connection options and unbinds again; prints\n"
     "\"connection ok\" or the error.  The error policy does not apply here.\n"},
    {"search",
     "Usage: quarn search [OPTIONS] [-b BASE] [-s base|one|sub] [FILTER [ATTR...]]\n"
     "Searches through libquarnldap and prints the entries as LDIF (values that\n"
     "are not plain text in base64).  FILTER defaults to (objectClass=*), the\n"
     "scope to sub, BASE to the empty DN.  The plug-in is not used, so --driver,\n"
     "--policy, --plugin, --format and --out are refused.\n"
     "\n"
     "Search options:\n"
     "  -b BASE            search base (default: the empty DN)\n"
     "  -s SCOPE           base, one or sub (default: sub)\n"},
};

struct Options {
  std::string subcommand;
  std::string host = "localhost";
  int port = 389;
  bool host_given = false;
  std::string bind_dn;
  std::string password_file;
  bool prompt = false;
  int selector = 1;  // 1 selects LDAP version 3
  int policy = 0;
  std::string driver;
  std::string plugin = QUARN_DEFAULT_PLUGIN_PATH;
  std::string debug_mask;
  bool trace = false;
  std::string format = "text";
  std::string out_dir;
  std::string base;
  int scope = 2;
  std::vector<std::string> args;
  // Options given that only a retrieval through the plug-in uses.
  std::vector<std::string> plugin_only;
};

class UsageError {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

const char* HelpFor(const std::string& name) {
  for (const SubcommandHelp& h : kSubcommandHelp) {
    if (name == h.name) return h.text;
  }
  return nullptr;
}

void PrintMainHelp() {
  std::cout << kMainIntro << kServerOptions << kPluginOptions << "\n"
            << kOutputOptions << "\n"
            << kTraceOptions << kMainOutro;
}

// One subcommand's help, with the options that apply to it.
void PrintSubcommandHelp(const std::string& name) {
  std::cout << HelpFor(name) << "\n" << kServerOptions;
  if (name != "search") std::cout << kPluginOptions;
  if (name != "search" && name != "check") std::cout << "\n" << kOutputOptions;
  std::cout << "\n" << kTraceOptions << kExitStatus;
}

// A trace mask as decimal (a leading '-' sets the high bits) or as 0x and one
// to eight hexadecimal digits; *out is the decimal form LDAP_DEBUG takes.
bool ParseMask(const std::string& text, std::string* out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string digits = text.substr(2);
    if (digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    uint32_t mask = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
    *out = std::to_string(static_cast<int32_t>(mask));
    return true;
  }
  if (text.empty() ||
      text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) != std::string::npos) {
    return false;
  }
  *out = text;
  return true;
}

bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// "ldap://host:port" (host and port optional, IPv6 literals in brackets).
void ParseServerUrl(const std::string& url, Options* o) {
  const std::string scheme = "ldap://";
  if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.c_str(), scheme.size()) != 0) {
    throw UsageError("-H wants ldap://host:port, not '" + url + "'");
  }
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) throw UsageError("unterminated IPv6 address in -H");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw UsageError("bad -H URL '" + url + "'");
      port = rest.substr(close + 2);
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) o->host = host;
  if (!port.empty() && (!ParseInt(port, &o->port) || o->port <= 0 || o->port > 65535)) {
    throw UsageError("bad port in -H URL '" + url + "'");
  }
  o->host_given = true;
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) throw UsageError("no subcommand given");
  if (a[0] == "--help" || a[0] == "help") {
    if (a.size() > 1 && a[0] == "help") {
      if (HelpFor(a[1]) == nullptr) throw UsageError("unknown subcommand '" + a[1] + "'");
      PrintSubcommandHelp(a[1]);
    } else {
      PrintMainHelp();
    }
    exit(kExitOk);
  }
  o.subcommand = a[0];
  if (HelpFor(o.subcommand) == nullptr) throw UsageError("unknown subcommand '" + a[0] + "'");
  for (std::size_t i = 1; i < a.size(); ++i) {
    const std::string& arg = a[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= a.size()) throw UsageError(arg + " needs " + what);
      return a[++i];
    };
    if (arg == "--policy" || arg == "--driver" || arg == "--plugin" || arg == "--format" ||
        arg == "--out") {
      o.plugin_only.push_back(arg);
    }
    if (arg == "--help") {
      PrintSubcommandHelp(o.subcommand);
      exit(kExitOk);
    } else if (arg == "-H") {
      ParseServerUrl(value("a URL"), &o);
    } else if (arg == "-h") {
      o.host = value("a host");
      o.host_given = true;
    } else if (arg == "-p") {
      if (!ParseInt(value("a port"), &o.port) || o.port <= 0 || o.port > 65535) {
        throw UsageError("bad port '" + a[i] + "'");
      }
    } else if (arg == "-D") {
      o.bind_dn = value("a DN");
    } else if (arg == "-y") {
      o.password_file = value("a file");
    } else if (arg == "-W") {
      o.prompt = true;
    } else if (arg == "-w") {
      throw UsageError("passwords are not taken on the command line; use -y FILE or -W");
    } else if (arg == "--v2") {
      o.selector = 0;
    } else if (arg == "--policy") {
      if (!ParseInt(value("0, 1 or 2"), &o.policy) || o.policy < 0 || o.policy > 2) {
        throw UsageError("--policy wants 0, 1 or 2");
      }
    } else if (arg == "--driver") {
      o.driver = value("a library path");
      if (o.driver.empty()) throw UsageError("--driver needs a library path");
    } else if (arg == "--plugin") {
      o.plugin = value("a library path");
    } else if (arg == "-d") {
      if (!ParseMask(value("a mask"), &o.debug_mask)) {
        throw UsageError("-d wants a decimal or 0x hexadecimal mask");
      }
    } else if (arg == "--trace") {
      o.trace = true;
    } else if (arg == "--format") {
      o.format = value("text, pem, der or json");
      if (o.format != "text" && o.format != "pem" && o.format != "der" && o.format != "json") {
        throw UsageError("--format wants text, pem, der or json");
      }
    } else if (arg == "--out") {
      o.out_dir = value("a directory");
    } else if (arg == "-b" && o.subcommand == "search") {
      o.base = value("a base DN");
    } else if (arg == "-s" && o.subcommand == "search") {
      std::string s = value("base, one or sub");
      if (s == "base") {
        o.scope = 0;
      } else if (s == "one") {
        o.scope = 1;
      } else if (s == "sub") {
        o.scope = 2;
      } else {
        throw UsageError("-s wants base, one or sub");
      }
    } else if (arg == "--") {
      for (++i; i < a.size(); ++i) o.args.push_back(a[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option '" + arg + "'");
    } else {
      o.args.push_back(arg);
    }
  }
  if (o.prompt && !o.password_file.empty()) throw UsageError("give either -y or -W, not both");
  if (o.subcommand == "search" && !o.plugin_only.empty()) {
    throw UsageError("search does not use the plug-in; " + o.plugin_only.front() +
                     " does not apply");
  }
  if (!o.bind_dn.empty() && !o.prompt && o.password_file.empty()) {
    throw UsageError("-D needs a password: -y FILE or -W");
  }
  std::size_t want = 1;
  if (o.subcommand == "check") want = 0;
  if (o.subcommand == "search") {
    if (o.args.empty()) o.args.push_back("(objectClass=*)");
  } else if (o.args.size() != want) {
    throw UsageError(o.subcommand + (want == 0 ? " takes no arguments" : " needs one argument"));
  }
  if (o.subcommand == "ca-certs" || o.subcommand == "user-certs" || o.subcommand == "crls" ||
      o.subcommand == "arls") {
    try {
      VORASNx500Name name{VORString(o.args[0])};
    } catch (const VORASNException& e) {
      throw UsageError("'" + o.args[0] + "' is no distinguished name (" + e.getMessage().str() +
                       ")");
    }
  }
  return o;
}

// ---- Passwords ---------------------------------------------------------------

// A password in memory that is overwritten when it goes.
class Password {
 public:
  ~Password() { Wipe(); }
  std::string& text() { return text_; }
  // Appends bytes; storage that is outgrown is wiped before it is released,
  // so no copy is left behind in freed memory.
  void Append(const char* bytes, std::size_t length) {
    if (text_.size() + length > text_.capacity()) {
      std::string larger;
      larger.reserve(std::max<std::size_t>(256, 2 * (text_.size() + length)));
      larger.append(text_);
      if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
      text_.swap(larger);
    }
    text_.append(bytes, length);
  }
  void Wipe() {
    if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

// Reads the file with plain read(2) into the password's own storage, so that
// no stream buffer or string left behind holds a copy; storage that is
// outgrown is wiped before it is released.
bool ReadPasswordFile(const std::string& path, Password* pw) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[256];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    pw->Append(chunk, static_cast<std::size_t>(n));
  }
  explicit_bzero(chunk, sizeof chunk);
  close(fd);
  if (!ok) {
    pw->Wipe();
    return false;
  }
  // One trailing line break (LF or CRLF) is no part of the password.
  std::string& text = pw->text();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return true;
}

bool PromptPassword(Password* pw) {
  FILE* tty = fopen("/dev/tty", "r+");
  FILE* in = tty != nullptr ? tty : stdin;
  FILE* out = tty != nullptr ? tty : stderr;
  fputs("Enter LDAP password: ", out);
  fflush(out);
  termios saved;
  bool restore = tcgetattr(fileno(in), &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(in), TCSAFLUSH, &quiet);
  }
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') {
    char byte = static_cast<char>(c);
    pw->Append(&byte, 1);
  }
  if (restore) tcsetattr(fileno(in), TCSAFLUSH, &saved);
  fputs("\n", out);
  if (tty != nullptr) fclose(tty);
  return c != EOF || !pw->text().empty();
}

// ---- Output ------------------------------------------------------------------

struct Object {
  bool certificate;
  const VORASNObject* object;
};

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
       << "  next update: " << (next.empty() ? VORString("(none)") : next) << "\n"
       << "  revoked:     ";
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
  }
  os << ", \"der\": " << JsonString(Base64Encode(der.data(), der.size())) << "}";
  return os.str();
}

int Print(const Options& opt, const std::vector<Object>& objects) {
  if (!opt.out_dir.empty()) {
    if (mkdir(opt.out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      std::cerr << "quarn: cannot create " << opt.out_dir << ": " << strerror(errno) << "\n";
      return kExitError;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%03zu.%s", i + 1, opt.format == "pem" ? "pem" : "der");
      std::string path = opt.out_dir + "/" + name;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::vector<uint8_t> der = Der(*objects[i].object);
      if (opt.format == "pem") {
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
  if (opt.format == "json") {
    std::cout << "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
      std::cout << (i ? ",\n " : "") << Json(objects[i]);
    }
    std::cout << "]\n";
  } else if (opt.format == "pem") {
    for (const Object& o : objects) std::cout << Pem(Label(o), Der(*o.object));
  } else if (opt.format == "der") {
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

// ---- The plug-in -----------------------------------------------------------------

class Plugin {
 public:
  ~Plugin() {
    manager_.reset();
    if (handle_ != nullptr) vor_free_library(handle_);
  }
  // Loads the plug-in and asks its entry for a manager of the record.
  void Open(const std::string& path, VORDIRConnectInfo::LDAP& record) {
    if (vor_load_library(path.c_str(), &handle_) != 0) {
      throw std::runtime_error("cannot load the plug-in " + path + ": " + vor_load_library_error());
    }
    VORLibFunction entry = VORLibraryManager::getLibEntry(VORString("vor7drld"));
    if (entry == nullptr) {
      throw std::runtime_error(path + " registered no \"vor7drld\" entry");
    }
    manager_.reset(static_cast<VORDIRManager*>(entry(&record)));
  }
  VORDIRManager& manager() { return *manager_; }

 private:
  void* handle_ = nullptr;
  std::unique_ptr<VORDIRManager> manager_;
};

int RunRetrieval(const Options& opt, VORDIRManager& manager) {
  const std::string& arg = opt.args.empty() ? std::string() : opt.args[0];
  std::vector<Object> objects;
  std::unique_ptr<VORASNCertificateContainer> certs;
  std::vector<std::unique_ptr<VORASNCRLContainer>> lists;
  if (opt.subcommand == "check") {
    manager.validateConnection();
    std::cout << "connection ok\n";
    return kExitOk;
  }
  if (opt.subcommand == "ca-certs" || opt.subcommand == "user-certs") {
    VORASNx500Name name{VORString(arg)};
    certs.reset(opt.subcommand == "ca-certs" ? manager.getCACertificates(name)
                                             : manager.getUserCertificates(name));
    for (std::size_t i = 0; i < certs->size(); ++i) objects.push_back({true, certs->at(i)});
  } else if (opt.subcommand == "crls" || opt.subcommand == "arls") {
    VORASNx500Name name{VORString(arg)};
    lists.emplace_back(opt.subcommand == "crls" ? manager.getCRLs(name) : manager.getARLs(name));
  } else if (opt.subcommand == "url") {
    lists.emplace_back(manager.getViaURI(VORString(arg)));
  } else if (opt.subcommand == "cdp") {
    std::ifstream in(arg, std::ios::binary);
    if (!in) {
      std::cerr << "quarn: cannot read " << arg << "\n";
      return kExitError;
    }
    std::ostringstream os;
    os << in.rdbuf();
    std::vector<uint8_t> der;
    std::vector<std::string> uris;
    if (!CertificateDer(os.str(), &der) ||
        !CrlDistributionPointUris(der.data(), der.size(), &uris)) {
      std::cerr << "quarn: " << arg << " is no certificate\n";
      return kExitError;
    }
    int used = 0;
    for (std::string uri : uris) {
      if (strncasecmp(uri.c_str(), "ldap://", 7) != 0) continue;
      ++used;
      // A host-less point gets the server of -H when one was given.
      if (opt.host_given && uri.compare(0, 8, "ldap:///") == 0) {
        bool ipv6 = opt.host.find(':') != std::string::npos;
        uri.insert(7, (ipv6 ? "[" + opt.host + "]" : opt.host) + ":" + std::to_string(opt.port));
      }
      std::cerr << "quarn: distribution point " << uri << "\n";
      lists.emplace_back(manager.getViaURI(VORString(uri)));
    }
    if (used == 0) std::cerr << "quarn: " << arg << " names no LDAP distribution point\n";
  }
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) objects.push_back({false, list->at(i)});
  }
  return Print(opt, objects);
}

// ---- search ----------------------------------------------------------------------

int RunSearch(const Options& opt, Password& password) {
  LDAP* ld = ldap_init(opt.host.c_str(), opt.port);
  if (ld == nullptr) {
    std::cerr << "quarn: cannot open a session to " << opt.host << ":" << opt.port << "\n";
    return kExitError;
  }
  std::unique_ptr<LDAP, int (*)(LDAP*)> session(ld, &ldap_unbind);
  int version = opt.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int rc = ldap_simple_bind_s(ld, opt.bind_dn.empty() ? nullptr : opt.bind_dn.c_str(),
                              opt.bind_dn.empty() ? nullptr : password.text().c_str());
  if (rc != LDAP_SUCCESS) {
    std::cerr << "quarn: bind failed: " << rc << " " << ldap_err2string(rc) << "\n";
    return kExitError;
  }
  std::vector<char*> attrs;
  std::vector<std::string> names(opt.args.begin() + 1, opt.args.end());
  for (std::string& n : names) attrs.push_back(n.data());
  attrs.push_back(nullptr);
  LDAPMessage* res = nullptr;
  rc = ldap_search_st(ld, opt.base.c_str(), opt.scope, opt.args[0].c_str(),
                      names.empty() ? nullptr : attrs.data(), 0, nullptr, &res);
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> result(res, &ldap_msgfree);
  struct MemFree {
    void operator()(char* p) const { ldap_memfree(p); }
  };
  struct ValuesFree {
    void operator()(struct berval** v) const { ldap_value_free_len(v); }
  };
  struct StateFree {
    void operator()(BerElement* b) const { ldap_ber_free(b, 0); }
  };
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    std::string out;
    std::unique_ptr<char, MemFree> dn(ldap_get_dn(ld, e));
    out += LdifLine("dn", reinterpret_cast<const uint8_t*>(dn ? dn.get() : ""),
                    dn ? strlen(dn.get()) : 0);
    BerElement* ber = nullptr;
    std::unique_ptr<char, MemFree> name(ldap_first_attribute(ld, e, &ber));
    std::unique_ptr<BerElement, StateFree> state(ber);
    for (; name != nullptr; name.reset(ldap_next_attribute(ld, e, ber))) {
      std::unique_ptr<struct berval*, ValuesFree> vals(ldap_get_values_len(ld, e, name.get()));
      for (struct berval** v = vals.get(); v != nullptr && *v != nullptr; ++v) {
        out += LdifLine(name.get(), reinterpret_cast<const uint8_t*>((*v)->bv_val), (*v)->bv_len);
      }
    }
    std::cout << out << "\n";
  }
  if (rc != LDAP_SUCCESS) {
    std::cerr << "quarn: search failed: " << rc << " " << ldap_err2string(rc) << "\n";
    return kExitError;
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  Options opt;
  try {
    opt = Parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "quarn: " << e.message() << "\nTry 'quarn --help' for more information.\n";
    return kExitUsage;
  }
  // Both copies of the LDAP library (the plug-in's own and libquarnldap) read
  // the mask from the environment when their first session starts.
  if (!opt.debug_mask.empty()) setenv("LDAP_DEBUG", opt.debug_mask.c_str(), 1);
  VORTrace* trace = VORTrace::s_defaultTracePtr;
  // Without --trace the plug-in's diagnostics are kept in memory: a driver
  // that cannot be bound is reported with an empty message, and its reason
  // is only in such a record.
  bool keep_diagnostics = false;
  if (opt.trace) {
    trace->setComponentMask(~0UL);
    trace->setLevelMask(~0UL);
    trace->setEnabled(true);
  } else if (!trace->isEnabled()) {
    keep_diagnostics = true;
    trace->setPrinting(false);
    trace->setCapture(true);
    trace->setComponentMask(kPluginComponent);
    trace->setLevelMask(kDiagnosticLevel);
    trace->setEnabled(true);
  }

  Password password;
  if (!opt.password_file.empty() && !ReadPasswordFile(opt.password_file, &password)) {
    std::cerr << "quarn: cannot read the password file " << opt.password_file << "\n";
    return kExitError;
  }
  if (opt.prompt && !PromptPassword(&password)) {
    std::cerr << "quarn: no password read\n";
    return kExitError;
  }

  if (opt.subcommand == "search") return RunSearch(opt, password);

  try {
    VORBuffer secret(password.text().size(), password.text().data());
    VORDIRConnectInfo::LDAP record(VORString(opt.host), opt.port, VORString(opt.bind_dn), secret,
                                   opt.selector, opt.policy, VORString(opt.driver));
    // The record holds its own copy (and wipes it when it goes).
    secret.wipe();
    password.Wipe();
    Plugin plugin;
    plugin.Open(opt.plugin, record);
    return RunRetrieval(opt, plugin.manager());
  } catch (const VORDIRException& e) {
    std::cerr << "quarn: directory error " << e.getError() << ": " << e.getMessage() << "\n";
    if (e.getError() == 576001) {
      std::cerr << "quarn: the LDAP driver library cannot be loaded or lacks a function\n";
      if (keep_diagnostics) {
        for (const VORTraceRecord& r : trace->getRecords()) {
          if (r.component == kPluginComponent && r.level == kDiagnosticLevel) {
            std::cerr << "quarn: " << r.text << "\n";
          }
        }
      }
    }
  } catch (const VORASNException& e) {
    std::cerr << "quarn: decoding error " << e.getError() << ": " << e.getMessage() << "\n";
  } catch (const VORException& e) {
    std::cerr << "quarn: error " << e.getError() << ": " << e.getMessage() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "quarn: " << e.what() << "\n";
  }
  return kExitError;
}

}  // namespace
}  // namespace quarn::tool

int main(int argc, char** argv) { return quarn::tool::Main(argc, argv); }
