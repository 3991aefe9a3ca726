// The private KDC of GSSAPI tests.
#include "tests/support/kdc_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// The position in this array ties a variable to its slot in saved_ and had_; Activate() fills
// those slots and the destructor reads them back by the same index.
constexpr const char* kEnvNames[3] = {"KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME"};

// An executable of the KDC packages, or "".
std::string Tool(const char* name) {
  // Looks in fixed folders, not in PATH, so tools in an sbin folder are found for a user whose
  // PATH leaves it out. The first executable match wins.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string RandomSecret() {
  std::random_device rd;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  // sizeof counts the terminating NUL, so one is taken off: the index runs from 0 to 61 over the
  // 62 characters.
  for (int i = 0; i < 32; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool Connects(int port) {
  int sd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sd < 0) return false;
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(sd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0;
  ::close(sd);
  return ok;
}

}  // namespace

Kdc::Kdc(std::string client) : client_(std::move(client)) {}

Kdc::~Kdc() {
  // The KDC is stopped first, so it no longer writes to the folder when that is removed below. The
  // environment is put back only if Activate() saved it, and had_ tells a variable that was unset
  // from one that was empty.
  Stop();
  if (activated_) {
    for (int i = 0; i < 3; ++i) {
      if (had_[i]) {
        ::setenv(kEnvNames[i], saved_[i].c_str(), 1);
      } else {
        ::unsetenv(kEnvNames[i]);
      }
    }
  }
  if (!dir_.empty()) {
    // With an error_code, remove_all reports a failure there and does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Runs one tool to its end. Exit status 0 is success and leaves error_ as it was; otherwise error_
// gets the step's name and what the tool printed.
bool Kdc::Run(const std::string& what, const std::vector<std::string>& argv) {
  std::string out;
  if (RunProgram(argv, &out) == 0) return true;
  error_ = what + " failed: " + out;
  return false;
}

bool Kdc::Start() {
  std::string krb5kdc = Tool("krb5kdc");
  std::string kdb5_util = Tool("kdb5_util");
  std::string kadmin = Tool("kadmin.local");
  // kinit is used only by Kinit(), but is checked here so that a missing package shows at Start()
  // and not in the middle of a test.
  if (krb5kdc.empty() || kdb5_util.empty() || kadmin.empty() || Tool("kinit").empty()) {
    error_ = "krb5kdc, kdb5_util, kadmin.local or kinit is not installed";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the chosen name over the X characters, hence a string that can be changed. An
  // empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/quarn-kdc-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "cannot make a folder for the KDC";
    return false;
  }
  // Set only once the folder exists, because the destructor deletes whatever dir_ names.
  dir_ = tmpl;
  port_ = FreePort();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  std::string kdc = "127.0.0.1:" + std::to_string(port_);
  if (!WriteText(dir_ + "/krb5.conf",
                 std::string("[libdefaults]\n  default_realm = ") + kRealm +
                     "\n  dns_lookup_realm = false\n  dns_lookup_kdc = false\n  rdns = false\n"
                     "  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
                     "[realms]\n  " +
                     kRealm + " = {\n    kdc = " + kdc +
                     "\n  }\n[domain_realm]\n  127.0.0.1 = " + kRealm + "\n") ||
      !WriteText(dir_ + "/kdc.conf",
                 "[kdcdefaults]\n  kdc_ports = " + std::to_string(port_) +
                     "\n  kdc_tcp_ports = " + std::to_string(port_) + "\n[realms]\n  " + kRealm +
                     " = {\n    database_name = " + dir_ +
                     "/principal\n    key_stash_file = " + dir_ + "/stash\n    acl_file = " + dir_ +
                     "/kadm5.acl\n  }\n[logging]\n  kdc = FILE:" + dir_ + "/kdc.log\n") ||
      !WriteText(dir_ + "/kadm5.acl", "")) {
    error_ = "cannot write the KDC configuration";
    return false;
  }
  // Every tool below reads these; the test process takes them on Activate().
  ::setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
  // Copied into a string, since the setenv below may invalidate the pointer that getenv returns.
  std::string saved_config = std::getenv("KRB5_CONFIG") ? std::getenv("KRB5_CONFIG") : "";
  bool had_config = std::getenv("KRB5_CONFIG") != nullptr;
  ::setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
  std::string service = std::string(kServicePrincipal);
  // The order matters: the database must exist before principals are added, and a principal before
  // its key is exported. The first failing step ends the chain and leaves its message in error_.
  // The -s option stashes the master key, so the KDC can open the database without asking for the
  // password.
  bool ok =
      Run("kdb5_util create", {kdb5_util, "create", "-s", "-r", kRealm, "-P", RandomSecret()}) &&
      Run("addprinc client", {kadmin, "-r", kRealm, "-q", "addprinc -randkey " + client_}) &&
      Run("addprinc service", {kadmin, "-r", kRealm, "-q", "addprinc -randkey " + service}) &&
      Run("ktadd client",
          {kadmin, "-r", kRealm, "-q", "ktadd -k " + dir_ + "/client.keytab " + client_}) &&
      Run("ktadd service",
          {kadmin, "-r", kRealm, "-q", "ktadd -k " + dir_ + "/service.keytab " + service});
  if (ok) {
    // With -n the KDC stays in the foreground, so the PID from fork is the KDC's own and Stop()
    // can signal and reap it.
    std::vector<std::string> argv = {krb5kdc, "-n", "-r", kRealm};
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must not change until execv. They are
    // collected before the fork so that the child has nothing to allocate.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string log = dir_ + "/krb5kdc.out";
    // The KDC dies with us when we die without stopping it (a crash, a
    // program that never destroys its fixture).  The parent-death signal
    // follows the thread that forks, so it is set only for the main thread.
    bool die_with_parent = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, its death signal will not come any more; a
        // changed parent PID shows this, and the child leaves.
        if (::getppid() != parent) ::_exit(127);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    ok = pid > 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms until the port accepts a connection. The waitpid in the loop notices a KDC
    // that has already exited, for example with 127 after a failed execv, without waiting out the
    // 20 seconds.
    while (ok && !Connects(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
          std::chrono::steady_clock::now() > deadline) {
        pid_ = -1;
        error_ = "krb5kdc did not start";
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::unsetenv("KRB5_KDC_PROFILE");
  // Start() leaves KRB5_CONFIG as it found it; the running KDC keeps the environment it was forked
  // with.
  if (had_config) {
    ::setenv("KRB5_CONFIG", saved_config.c_str(), 1);
  } else {
    ::unsetenv("KRB5_CONFIG");
  }
  return ok;
}

void Kdc::Stop() {
  // Nothing to do before a successful fork or after an earlier stop, so the destructor may call
  // this again.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Gives the KDC 200 waits of 10 ms, about 2 seconds, to end after SIGTERM; after that it is
  // killed and reaped with a blocking wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Kdc::Activate() {
  // Saved on the first call only; a second call would otherwise store the fixture's own values as
  // the ones to restore.
  if (!activated_) {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kEnvNames[i]);
      had_[i] = v != nullptr;
      saved_[i] = v != nullptr ? v : "";
    }
  }
  activated_ = true;
  ::setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
  ::setenv("KRB5CCNAME", ("FILE:" + dir_ + "/ccache").c_str(), 1);
  ::setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/service.keytab").c_str(), 1);
  // The acceptor's replay cache would go to a shared system folder.
  ::setenv("KRB5RCACHETYPE", "none", 1);
}

bool Kdc::Kinit() {
  // Takes the key from the keytab, so no password is asked. Call Activate() before it: kinit finds
  // the realm and the cache through the environment.
  return Run("kinit", {Tool("kinit"), "-k", "-t", dir_ + "/client.keytab", client_});
}

// The caller is not told of a failure, though Run() still leaves its text in error_.
void Kdc::Kdestroy() { (void)Run("kdestroy", {Tool("kdestroy")}); }

}  // namespace quarn::test
