#include "tests/support/slapd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSlapadd[] = "/usr/sbin/slapadd";
constexpr char kSlapcat[] = "/usr/sbin/slapcat";
constexpr char kSlappasswd[] = "/usr/sbin/slappasswd";
constexpr char kModulePath[] = "/usr/lib/ldap";
constexpr char kSchemaDir[] = "/etc/ldap/schema";
// The mdb map size.  Instances copy the database file, so keep it small.
constexpr long kMdbMaxSize = 16L * 1024 * 1024;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr int kPortAttempts = 8;     // fresh ports tried by a first start
constexpr int kRestartAttempts = 4;  // tries of a restart on its own port

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "slapd fixture: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string StateDir() {
  if (const char* env = std::getenv("QUARN_TEST_STATE_DIR"); env && *env) return env;
  return std::string(QUARN_BINARY_DIR) + "/test-state";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t Fnv1a(std::string_view s, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// An exclusive lock on a file of the state folder: serialises the test
// processes of one build folder while they generate shared data.  flock()
// locks belong to the open file, so threads of one process exclude each
// other too.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) Die("cannot open lock file " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) Die("cannot lock " + path + ": " + std::strerror(errno));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Copies a file, leaving holes where the source has blocks of zeros: the
// mdb file is mostly unused map.
bool SparseCopy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  static const char zeros[65536] = {};
  char buf[65536];
  off_t size = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (std::memcmp(buf, zeros, static_cast<size_t>(n)) != 0 &&
        ::pwrite(out, buf, static_cast<size_t>(n), size) != n) {
      ok = false;
      break;
    }
    size += n;
  }
  if (ok && ::ftruncate(out, size) != 0) ok = false;
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

std::string PercentEncodePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Dotted attribute value for the suffix entry: "dc=foo,..." -> "foo".
std::string FirstRdnValue(const std::string& dn, std::string* type) {
  size_t eq = dn.find('=');
  size_t comma = dn.find(',');
  if (eq == std::string::npos) return dn;
  *type = dn.substr(0, eq);
  for (auto& c : *type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return dn.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
}

std::string SuffixEntryLdif(const std::string& suffix) {
  std::string type;
  std::string value = FirstRdnValue(suffix, &type);
  std::string l = "dn: " + suffix + "\n";
  if (type == "dc") {
    l += "objectClass: dcObject\nobjectClass: organization\ndc: " + value + "\no: " + value + "\n";
  } else if (type == "o") {
    l += "objectClass: organization\no: " + value + "\n";
  } else if (type == "ou") {
    l += "objectClass: organizationalUnit\nou: " + value + "\n";
  } else {
    l += "objectClass: device\ncn: " + value + "\n";
  }
  return l + "\n";
}

std::string PkiVersion() {
  return Hex64(Fnv1a(ReadFile(std::string(QUARN_SOURCE_DIR) + "/tests/support/pki/gen_pki.sh")));
}

bool FileExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string Tail(const std::string& text, size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// connect() that gives up after timeout_ms: a listener that never accepts
// (a full backlog) would otherwise hold a blocking connect for minutes.
bool ConnectWithin(int s, const sockaddr* addr, socklen_t len, int timeout_ms) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = ::connect(s, addr, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    ok = ::poll(&p, 1, timeout_ms) == 1 &&
         ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
  }
  return ok && ::fcntl(s, F_SETFL, flags) == 0;
}

// The start time of a process (field 22 of /proc/PID/stat), or "" when it
// does not run.  With the PID it names one process for good: PIDs are reused,
// start times with them are not.
std::string ProcessStart(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

constexpr char kInstancePrefix[] = "quarn-slapd-";

// Removes instance folders whose test process is gone: one that was killed
// (a CTest time-out, a crash) had no chance to remove its own.  Its slapd
// died with it (parent-death signal).  A folder is taken only when its
// "owner" record names a process that no longer runs.
void SweepDeadInstances(const std::string& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kInstancePrefix, 0) != 0 || !e.is_directory(ec)) continue;
    std::istringstream owner(ReadFile(e.path().string() + "/owner"));
    long pid = 0;
    std::string start;
    if (!(owner >> pid >> start) || pid <= 0) continue;
    std::string now = ProcessStart(static_cast<pid_t>(pid));
    if (now == start) continue;
    // Alive but unreadable (another user's, /proc mounted with hidepid).
    if (now.empty() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    // Its slapd may still be shutting down and removing its own files (the
    // parent-death signal is a SIGTERM), which makes one pass of remove_all
    // stop early: try again for a while.
    for (int tries = 0; tries < 100; ++tries) {
      fs::remove_all(e.path(), ec);
      if (!fs::exists(e.path(), ec)) break;
      ::usleep(20 * 1000);
    }
  }
}

}  // namespace

// Port 0 on the loopback address gives a port nobody listens on now; slapd
// binds it a moment later.  Another process may take it in between, so the
// caller retries when slapd reports the address in use.
int FreePort(bool ipv6_too) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    if (port == 0) return 0;
    if (!ipv6_too) return port;
    int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s6 < 0) return port;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    bool free6 = ::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(s6);
    if (free6) return port;
  }
  return 0;
}

// ---- Programs ----------------------------------------------------------------

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (output) *output = argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- PKI -------------------------------------------------------------------------

std::string PkiFiles::Path(std::string_view name) const { return dir + "/" + std::string(name); }

std::vector<uint8_t> PkiFiles::Read(std::string_view name) const {
  std::string bytes = ReadFile(Path(name));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

const PkiFiles& Pki() {
  static const PkiFiles files = [] {
    std::string state = StateDir();
    std::error_code ec;
    fs::create_directories(state, ec);
    PkiFiles f{state + "/pki"};
    FileLock lock(state + "/lock");
    std::string version = PkiVersion();
    if (FileExists(f.Path("COMPLETE")) && ReadFile(f.Path("VERSION")) == version) return f;
    // A changed generator invalidates the PKI and every database made from it.
    for (const auto& e : fs::directory_iterator(state, ec)) {
      if (e.is_directory()) fs::remove_all(e.path(), ec);
    }
    std::string out;
    int rc = RunProgram(
        {"bash", std::string(QUARN_SOURCE_DIR) + "/tests/support/pki/gen_pki.sh", f.dir}, &out);
    if (rc != 0) Die("PKI generation failed:\n" + out);
    if (!WriteFile(f.Path("VERSION"), version)) Die("cannot write " + f.Path("VERSION"));
    return f;
  }();
  return files;
}

const PkiFiles& TlsPki() {
  static const PkiFiles files = [] {
    std::string state = StateDir();
    std::error_code ec;
    fs::create_directories(state, ec);
    PkiFiles f{state + "/tls"};
    FileLock lock(state + "/tls.lock");
    std::string script = std::string(QUARN_SOURCE_DIR) + "/tests/support/pki/gen_tls.sh";
    std::string version = Hex64(Fnv1a(ReadFile(script)));
    if (FileExists(f.Path("COMPLETE")) && ReadFile(f.Path("VERSION")) == version) return f;
    std::string out;
    if (RunProgram({"bash", script, f.dir}, &out) != 0)
      Die("TLS material generation failed:\n" + out);
    if (!WriteFile(f.Path("VERSION"), version)) Die("cannot write " + f.Path("VERSION"));
    return f;
  }();
  return files;
}

std::string DefaultRootPassword() {
  if (const char* env = std::getenv("QUARN_TEST_ROOTPW"); env && *env) return env;
  return "quarn-fixture-pw";
}

std::string SaslUserPassword() {
  if (const char* env = std::getenv("QUARN_TEST_SASLPW"); env && *env) return env;
  return "quarn-sasl-pw";
}

// ---- Slapd -------------------------------------------------------------------

Slapd::Slapd(SlapdOptions options) : options_(std::move(options)) {
  root_dn_ = options_.root_dn.empty() ? "cn=Manager," + options_.suffix : options_.root_dn;
  root_pw_ = options_.root_pw.empty() ? DefaultRootPassword() : options_.root_pw;
}

Slapd::~Slapd() {
  if (options_.detached) return;
  bool owner = ::getpid() == owner_;
  Stop();
  if (owner && own_dir_ && !dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Slapd::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
std::string Slapd::ipv6_url() const { return "ldap://[::1]:" + std::to_string(port_); }
std::string Slapd::ldaps_url() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }
std::string Slapd::ldapi_path() const { return dir_ + "/ldapi"; }
std::string Slapd::ldapi_url() const { return "ldapi://" + PercentEncodePath(ldapi_path()); }
std::string Slapd::log_path() const { return dir_ + "/slapd.log"; }

std::string Slapd::ConfigText(const std::string& db_dir, const std::string& pw_hash,
                              bool for_instance) const {
  std::ostringstream c;
  c << "# Generated by the test fixture.\n";
  for (const char* s : {"core", "cosine", "inetorgperson", "nis"})
    c << "include " << kSchemaDir << "/" << s << ".schema\n";
  c << "modulepath " << kModulePath << "\n"
    << "moduleload back_mdb\n";
  // The shared database is loaded with a minimal configuration: overlays
  // and extra lines are the instance's own and do not change the data.
  bool sssvlv = for_instance && options_.sssvlv;
  bool ppolicy = for_instance && options_.ppolicy;
  if (sssvlv) c << "moduleload sssvlv\n";
  if (ppolicy) c << "moduleload ppolicy\n";
  if (for_instance) c << "pidfile " << dir_ << "/slapd.pid\nargsfile " << dir_ << "/slapd.args\n";
  c << "loglevel none\n";
  if (for_instance && !options_.tls_cert.empty()) {
    const PkiFiles& tls = TlsPki();
    c << "TLSCACertificateFile " << tls.Path("ca.pem") << "\n"
      << "TLSCertificateFile " << tls.Path(options_.tls_cert + ".pem") << "\n"
      << "TLSCertificateKeyFile " << tls.Path(options_.tls_cert + ".key") << "\n"
      << "TLSVerifyClient " << options_.tls_verify_client << "\n";
  }
  if (for_instance && options_.sasl) {
    // "uid=NAME,cn=MECH,cn=auth" and "uid=NAME,cn=REALM,cn=MECH,cn=auth".
    c << "authz-regexp \"^uid=([^,]+)(,cn=[^,]+)?,cn=[^,]+,cn=auth$\" \"uid=$1,ou=People,"
      << options_.suffix << "\"\n"
      << "sasl-secprops noanonymous\n"
      << "sasl-host 127.0.0.1\n";
  }
  if (for_instance) {
    for (const auto& line : options_.global_config) c << line << "\n";
  }
  if (for_instance) {
    c << "sizelimit " << options_.size_limit << "\n"
      << "conn_max_pending " << options_.max_pending << "\n"
      << "conn_max_pending_auth " << options_.max_pending << "\n";
  }
  c << "\ndatabase mdb\n"
    << "maxsize " << kMdbMaxSize << "\n"
    << "suffix \"" << options_.suffix << "\"\n";
  if (for_instance) c << "rootdn \"" << root_dn_ << "\"\n";
  if (!pw_hash.empty()) c << "rootpw " << pw_hash << "\n";
  c << "directory " << db_dir << "\n"
    << "index objectClass eq\n"
    << "index cn,uid eq,sub\n";
  if (sssvlv) c << "overlay sssvlv\n";
  if (ppolicy) c << "overlay ppolicy\n";
  bool own_access = false;
  if (for_instance) {
    for (const auto& line : options_.extra_config) {
      c << line << "\n";
      if (line.rfind("access", 0) == 0) own_access = true;
    }
  }
  if (!own_access) c << "access to * by * read\n";
  return c.str();
}

// Makes the instance folder with its copy of the loaded database.  The
// database for (suffix, load_pki) is built once per build folder.
bool Slapd::Prepare() {
  if (prepared_) return true;
  if (options_.load_pki && options_.suffix != pki::kSuffix) {
    std::fprintf(stderr, "slapd fixture: the PKI data needs suffix %s\n", pki::kSuffix);
    return false;
  }
  const PkiFiles& files = Pki();
  std::error_code ec;
  if (options_.dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    std::string tmp = env && *env ? env : "/tmp";
    SweepDeadInstances(tmp);
    std::string tmpl = tmp + "/" + kInstancePrefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "slapd fixture: cannot make %s: %s\n", tmpl.c_str(),
                   std::strerror(errno));
      return false;
    }
    dir_ = tmpl;
    own_dir_ = true;
    owner_ = ::getpid();
    WriteFile(dir_ + "/owner", std::to_string(owner_) + " " + ProcessStart(owner_) + "\n");
  } else {
    dir_ = fs::absolute(options_.dir, ec).string();
    fs::create_directories(dir_, ec);
  }
  if (ldapi_path().size() >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "slapd fixture: folder path too long for an ldapi socket: %s\n",
                 dir_.c_str());
    return false;
  }

  std::string state = StateDir();
  // The key covers everything that decides the database's content: the
  // suffix, the data set, the PKI and the loading configuration.
  std::string key = Hex64(Fnv1a(options_.suffix + (options_.load_pki ? "|pki|" : "|bare|") +
                                ReadFile(files.Path("VERSION")) + ConfigText("DB", "", false)));
  std::string tdir = state + "/db-" + key;
  {
    FileLock lock(state + "/lock");
    if (!FileExists(tdir + "/COMPLETE")) {
      fs::remove_all(tdir, ec);
      fs::create_directories(tdir + "/db", ec);
      std::string ldif =
          options_.load_pki ? ReadFile(files.Path("pki.ldif")) : SuffixEntryLdif(options_.suffix);
      if (!WriteFile(tdir + "/base.ldif", ldif) ||
          !WriteFile(tdir + "/slapd.conf", ConfigText(tdir + "/db", "", false))) {
        std::fprintf(stderr, "slapd fixture: cannot write %s\n", tdir.c_str());
        return false;
      }
      std::string out;
      if (RunProgram({kSlapadd, "-q", "-f", tdir + "/slapd.conf", "-l", tdir + "/base.ldif"},
                     &out) != 0) {
        std::fprintf(stderr, "slapd fixture: slapadd of the base data failed:\n%s\n", out.c_str());
        return false;
      }
      WriteFile(tdir + "/COMPLETE", "");
    }
    // Copied under the lock: a changed generator wipes the shared databases.
    fs::create_directories(dir_ + "/db", ec);
    if (!SparseCopy(tdir + "/db/data.mdb", dir_ + "/db/data.mdb")) {
      std::fprintf(stderr, "slapd fixture: cannot copy the database into %s\n", dir_.c_str());
      return false;
    }
  }

  // slapd.conf keeps the password only as a salted hash; the clear text
  // reaches slappasswd through a private file, not its command line.
  std::string pw_file = dir_ + "/rootpw.tmp";
  std::string hash;
  if (!WriteFile(pw_file, root_pw_, 0600) ||
      RunProgram({kSlappasswd, "-n", "-T", pw_file}, &hash) != 0) {
    ::unlink(pw_file.c_str());
    std::fprintf(stderr, "slapd fixture: slappasswd failed: %s\n", hash.c_str());
    return false;
  }
  ::unlink(pw_file.c_str());
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (!WriteFile(dir_ + "/slapd.conf", ConfigText(dir_ + "/db", hash, true), 0600)) return false;

  std::vector<std::string> ldif = options_.extra_ldif;
  if (options_.sasl) {
    for (const char* uid : {sasl_users::kAlice, sasl_users::kBob}) {
      ldif.push_back(std::string("dn: uid=") + uid + ",ou=People," + options_.suffix +
                     "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
                     "\nuserPassword: " + SaslUserPassword() + "\n");
    }
  }
  if (!ldif.empty()) {
    std::string extra;
    for (const auto& l : ldif) {
      extra += l;
      if (!extra.empty() && extra.back() != '\n') extra += '\n';
      extra += '\n';
    }
    std::string out;
    if (!WriteFile(dir_ + "/extra.ldif", extra, 0600) ||
        RunProgram({kSlapadd, "-q", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/extra.ldif"},
                   &out) != 0) {
      std::fprintf(stderr, "slapd fixture: slapadd of the extra LDIF failed:\n%s\n", out.c_str());
      return false;
    }
  }
  prepared_ = true;
  return true;
}

bool Slapd::Start() {
  if (running()) return true;
  if (!Prepare()) return false;
  bool first = port_ == 0;
  for (int attempt = 0; attempt < (first ? kPortAttempts : kRestartAttempts); ++attempt) {
    if (port_ == 0) port_ = FreePort(options_.ipv6);
    if (!options_.tls_cert.empty() && options_.ldaps && (ldaps_port_ == 0 || first)) {
      do {
        ldaps_port_ = FreePort();
      } while (ldaps_port_ == port_);
    }
    if (port_ == 0) {
      std::fprintf(stderr, "slapd fixture: no free port\n");
      return false;
    }
    bool clash = false;
    if (StartOnce(&clash)) {
      if (options_.detached) WriteInstanceEnv();
      return true;
    }
    if (!clash) break;
    if (first) {
      port_ = 0;  // someone took it: pick another
    } else {
      // A restart keeps its port; the old socket may linger for a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  std::fprintf(stderr, "slapd fixture: slapd did not start; its log:\n%s\n",
               Tail(ReadFile(log_path())).c_str());
  return false;
}

bool Slapd::StartOnce(bool* port_clash) {
  std::string urls = url() + "/ " + ldapi_url() + "/";
  // Appended piecewise: gcc 12 reports a false -Wrestrict for " " + string.
  if (options_.ipv6) urls.append(" ").append(ipv6_url()).append("/");
  if (!options_.tls_cert.empty() && options_.ldaps)
    urls.append(" ").append(ldaps_url()).append("/");
  std::string conf = dir_ + "/slapd.conf";
  std::string log = log_path();
  // "-d none" keeps slapd in the foreground and writes only its messages that
  // are always logged (start-up errors such as a port in use) to the log.
  std::vector<std::string> argv = {kSlapd, "-d", "none", "-f", conf, "-h", urls};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::unlink(ldapi_path().c_str());
  off_t log_start = 0;
  struct stat st;
  if (::stat(log.c_str(), &st) == 0) log_start = st.st_size;

  // The server dies with us when we die (crash, ctest time-out).  The
  // parent-death signal follows the thread that forks, so it is set only when
  // the main thread forks; a detached server must outlive us.
  bool die_with_parent =
      !options_.detached && ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    } else {
      ::setsid();
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  owner_ = parent;

  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      std::string text = ReadFile(log);
      if (static_cast<size_t>(log_start) < text.size()) text = text.substr(log_start);
      *port_clash = text.find("Address already in use") != std::string::npos ||
                    text.find("errno=98") != std::string::npos;
      return false;
    }
    // Short probes: a slow answer only costs another round, and a port that
    // someone else holds must not stall the loop.
    if (Answers(250)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

void Slapd::Stop() {
  if (pid_ <= 0) return;
  // A forked child (a death test, say) that exits runs our destructor too:
  // the server belongs to the process that started it.
  if (::getpid() != owner_) {
    pid_ = -1;
    return;
  }
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

bool Slapd::Answers(int timeout_ms) const {
  if (port_ <= 0) return false;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  bool ok = false;
  if (ConnectWithin(s, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_ms)) {
    // An anonymous LDAPv3 bind, message id 1, written out by hand (RFC 4511
    // section 4.2) so the fixture does not depend on the library under test.
    static const unsigned char bind[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                         0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
    static const unsigned char unbind[] = {0x30, 0x05, 0x02, 0x01, 0x02, 0x42, 0x00};
    if (::send(s, bind, sizeof bind, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bind)) {
      unsigned char reply[64];
      size_t got = 0;
      while (got < 14) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(s, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // SEQUENCE { INTEGER 1, [APPLICATION 1] BindResponse { ENUMERATED 0 ... } }
      ok = got >= 10 && reply[0] == 0x30 && reply[2] == 0x02 && reply[3] == 0x01 &&
           reply[4] == 0x01 && reply[5] == 0x61 && reply[7] == 0x0a && reply[9] == 0x00;
      ::send(s, unbind, sizeof unbind, MSG_NOSIGNAL);
    }
  }
  ::close(s);
  return ok;
}

std::string Slapd::SlapcatLdif() const {
  std::string out;
  if (dir_.empty() || RunProgram({kSlapcat, "-f", dir_ + "/slapd.conf"}, &out) != 0) return "";
  return out;
}

std::vector<std::string> Slapd::Slapcat() const {
  // Unfold continuation lines (RFC 2849) before picking the dn: lines.
  std::vector<std::string> dns;
  std::istringstream in(SlapcatLdif());
  std::string line, current;
  auto flush = [&] {
    if (current.rfind("dn: ", 0) == 0) dns.push_back(current.substr(4));
    // base64 DNs ("dn:: ") are left undecoded; the fixture's DNs are ASCII.
    else if (current.rfind("dn:: ", 0) == 0)
      dns.push_back(current);
    current.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == ' ') {
      current += line.substr(1);
    } else {
      flush();
      current = line;
    }
  }
  flush();
  return dns;
}

void Slapd::WriteInstanceEnv() const {
  std::ostringstream env;
  env << "PORT=" << port_ << "\nPID=" << pid_ << "\nURL=" << url() << "\nLDAPI_URL=" << ldapi_url()
      << "\nROOT_DN='" << root_dn_ << "'\nSUFFIX='" << options_.suffix << "'\nPKI_DIR=" << Pki().dir
      << "\n";
  if (!options_.tls_cert.empty()) {
    env << "TLS_CA=" << TlsPki().Path("ca.pem") << "\n";
    if (options_.ldaps)
      env << "LDAPS_PORT=" << ldaps_port_ << "\nLDAPS_URL=" << ldaps_url() << "\n";
  }
  WriteFile(dir_ + "/instance.env", env.str());
}

bool Slapd::StopDetached(const std::string& dir) {
  std::string env = ReadFile(dir + "/instance.env");
  size_t at = env.find("PID=");
  if (at == std::string::npos) return false;
  pid_t pid = static_cast<pid_t>(std::atol(env.c_str() + at + 4));
  if (pid <= 0) return false;
  // Only our own server: the PID must still run slapd with this folder's
  // configuration, not a process that got the number since.
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : cmdline)
    if (c == '\0') c = ' ';
  std::error_code ec;
  std::string conf = fs::absolute(dir, ec).string() + "/slapd.conf";
  if (cmdline.find("slapd") == std::string::npos || cmdline.find(conf) == std::string::npos)
    return false;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + kStopTimeout;
  int status;
  // While the starting process lives the server is its child: reap it.
  while (::waitpid(pid, &status, WNOHANG) != pid && ::kill(pid, 0) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, WNOHANG);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unlink((dir + "/instance.env").c_str());
  return true;
}

Slapd& Slapd::Shared() {
  static Slapd shared;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!shared.Start()) Die("the shared slapd did not start");
  });
  return shared;
}

Slapd& Slapd::SharedTls() {
  static Slapd* shared = [] {
    SlapdOptions o;
    o.tls_cert = "server";
    auto* slapd = new Slapd(o);
    if (!slapd->Start()) Die("the shared TLS slapd did not start");
    return slapd;
  }();
  return *shared;
}

}  // namespace quarn::test
