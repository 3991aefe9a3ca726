#include "tools/quarn/plugin.h"

#include <ctype.h>
#include <dlfcn.h>
#include <ldap.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/quarn/errors.h"

namespace quarn::tool {
namespace {

// The plug-in's trace records: component, and the level of its diagnostics.
constexpr unsigned long kPluginComponent = 0x100;
constexpr unsigned long kDiagnosticLevel = 1;
// The directory error of a driver that cannot be bound.
constexpr int kDriverError = 576001;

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

// The directory error of a connection that cannot be opened or bound.
constexpr int kNoConnectionError = 576002;

// The connection record's host: the one server, or the servers as the
// library's host list ("a.example:389 b.example:1389") to try in turn.
std::string HostList(const Invocation& inv) {
  if (inv.urls.size() <= 1) return inv.host;
  std::string list;
  for (const std::string& url : inv.urls) {
    LDAPURLDesc* lud = nullptr;
    if (ldap_url_parse(url.c_str(), &lud) != 0) continue;
    std::string host = lud->lud_host != nullptr ? lud->lud_host : "localhost";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    list += (list.empty() ? "" : " ") + host + ":" + std::to_string(lud->lud_port);
    ldap_free_urldesc(lud);
  }
  return list;
}

// The LDAP result code a directory error's message names ("... rc=49. ..."),
// else the code the directory error stands for: 81 for no connection, 0
// (exit status 1) for the others.
int LdapCodeOf(const VORDIRException& e) {
  const std::string message = e.getMessage().str();
  for (std::size_t at = message.find("rc="); at != std::string::npos;
       at = message.find("rc=", at + 3)) {
    std::size_t end = at + 3;
    while (end < message.size() && isdigit(static_cast<unsigned char>(message[end]))) ++end;
    if (end > at + 3) {
      int code = std::stoi(message.substr(at + 3, end - at - 3));
      if (code != 0) return code;
    }
  }
  return e.getError() == kNoConnectionError ? LDAP_SERVER_DOWN : 0;
}

// The folder of a file, with its final '/'; "" when it has none.
std::string FolderOf(const std::string& file) {
  std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

// `folder` (ending in '/') joined with the relative path `rel`, each ".."
// of it taking off the folder's last component, so that messages name the
// plain path.
std::string Join(std::string folder, const std::string& rel) {
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(at, end - at);
    if (part == "..") {
      if (folder.size() > 1) folder.erase(folder.rfind('/', folder.size() - 2) + 1);
    } else if (!part.empty() && part != ".") {
      folder += part + (end < rel.size() ? "/" : "");
    }
    at = end + 1;
  }
  return folder;
}

}  // namespace

std::string PluginLibraryPath(const std::string& name) {
  std::vector<std::string> candidates;
  // The command's own file, links resolved: an installation under any
  // prefix finds the plug-ins it installed beside it.
  if (char* self = realpath("/proc/self/exe", nullptr)) {
    std::string dir = FolderOf(self);
    free(self);
    if (!dir.empty()) candidates.push_back(Join(dir, QUARN_PLUGIN_FOLDER "/" + name));
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ldap_init), &info) != 0 && info.dli_fname != nullptr) {
    if (char* lib = realpath(info.dli_fname, nullptr)) {
      std::string dir = FolderOf(lib);
      free(lib);
      if (!dir.empty()) candidates.push_back(dir + "quarn/" + name);
    }
  }
  for (const std::string& c : candidates) {
    if (access(c.c_str(), F_OK) == 0) return c;
  }
  return candidates.empty() ? name : candidates.front();
}

void LoginToTheServerOf(Invocation& inv, const std::string& url) {
  if (inv.bind_dn.empty() || inv.host_given) return;
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != 0) return;
  if (lud->lud_host != nullptr && lud->lud_host[0] != '\0') {
    inv.host = lud->lud_host;
    inv.port = lud->lud_port > 0 ? lud->lud_port : 389;
    inv.urls.clear();
  }
  ldap_free_urldesc(lud);
}

namespace {

// The directory error of a login the server refused (no such bind DN,
// invalid credentials), and of a search that failed.
constexpr int kLoginRefusedError = 576009;
constexpr int kSearchFailedError = 576004;
constexpr int kInvalidArgumentError = 571002;

// The server's own text from the plug-in's diagnostic record of a failed
// login or search: ... server text "TEXT", matched DN "...".
std::string ServerTextOf(const std::vector<VORTraceRecord>& records) {
  static const char kHead[] = "server text \"";
  static const char kTail[] = "\", matched DN \"";
  std::string text;
  for (const VORTraceRecord& r : records) {
    if (r.component != kPluginComponent || r.level != kDiagnosticLevel) continue;
    const std::string& t = r.text;
    std::size_t at = t.find(kHead);
    std::size_t end = at == std::string::npos ? at : t.rfind(kTail);
    if (end == std::string::npos || end < at) continue;
    text = t.substr(at + sizeof kHead - 1, end - at - (sizeof kHead - 1));
  }
  return text;
}

// What a directory error says happened, in plain words.
std::string PlainWordsOf(const VORDIRException& e, int code, const Invocation& inv,
                         const std::string& target) {
  std::string about = target.empty() ? "" : " " + target;
  switch (e.getError()) {
    case kDriverError:
      return "the LDAP driver library cannot be loaded or lacks a function";
    case kInvalidArgumentError:
      return "the plug-in refused the connection record";
    case kLoginRefusedError:
      return code == LDAP_NO_SUCH_OBJECT ? "the login was refused: no such bind DN " + inv.bind_dn
                                         : "the login of " + inv.bind_dn + " was refused";
    case kNoConnectionError:
      if (code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == 0) {
        return "the server cannot be reached";
      }
      return "the login failed: " +
             (PlainWords(code).empty() ? std::string(ldap_err2string(code)) : PlainWords(code));
    case kSearchFailedError:
      if (code == LDAP_NO_SUCH_OBJECT) return "no such entry" + about;
      if (!PlainWords(code).empty()) return PlainWords(code);
      return "the search failed";
    default:
      return "the plug-in failed";
  }
}

}  // namespace

CacheHitWatch::CacheHitWatch() : start_(VORTrace::s_defaultTracePtr->getRecords().size()) {}

bool CacheHitWatch::Hit() const {
  std::vector<VORTraceRecord> records = VORTrace::s_defaultTracePtr->getRecords();
  for (std::size_t i = start_; i < records.size(); ++i) {
    const VORTraceRecord& r = records[i];
    if (r.component == kPluginComponent && r.level == kDiagnosticLevel &&
        r.text.rfind("cache hit", 0) == 0) {
      return true;
    }
  }
  return false;
}

int RunThroughPlugin(Invocation& inv, const std::function<int(VORDIRManager&)>& work,
                     const PluginCall& call) {
  for (const std::string& url : inv.urls) {
    if (strncasecmp(url.c_str(), "ldapi:", 6) == 0) {
      std::cerr << "quarn: " << inv.subcommand
                << ": the plug-in reaches servers over TCP only; give ldap:// URLs (search "
                   "takes ldapi:// too)\n";
      return kExitUsage;
    }
  }
  VORTrace* trace = VORTrace::s_defaultTracePtr;
  // Without --trace the plug-in's diagnostics are kept in memory: a driver
  // that cannot be bound is reported with an empty message, and its reason
  // is only in such a record, as is the server's text of a refused login.
  bool keep_diagnostics = false;
  if (inv.trace) {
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
  PluginFailure failure;
  try {
    VORBuffer secret(inv.password.text().size(), inv.password.text().data());
    VORDIRConnectInfo::LDAP record(VORString(HostList(inv)), inv.port, VORString(inv.bind_dn),
                                   secret, inv.selector, inv.policy, VORString(inv.driver));
    // The record holds its own copy (and wipes it when it goes).
    secret.wipe();
    inv.password.Wipe();
    Plugin plugin;
    plugin.Open(inv.plugin, record);
    return work(plugin.manager());
  } catch (const VORDIRException& e) {
    int code = LdapCodeOf(e);
    failure.ldap_code = code;
    failure.directory_error = e.getError();
    failure.status = ExitCodeFor(code);
    failure.plain = PlainWordsOf(e, code, inv, call.target);
    failure.detail =
        "directory error " + std::to_string(e.getError()) + ": " + e.getMessage().str();
    if (keep_diagnostics) {
      std::vector<VORTraceRecord> records = trace->getRecords();
      failure.server_said = ServerTextOf(records);
      if (e.getError() == kDriverError) {
        // The reason the plug-in only traces.
        for (const VORTraceRecord& r : records) {
          if (r.component == kPluginComponent && r.level == kDiagnosticLevel) {
            failure.detail += "; " + r.text;
          }
        }
      }
    }
  } catch (const VORASNException& e) {
    failure.plain = "a value from the directory cannot be decoded";
    failure.detail = "decoding error " + std::to_string(e.getError()) + ": " + e.getMessage().str();
  } catch (const VORException& e) {
    failure.plain = "the plug-in failed";
    failure.detail = "error " + std::to_string(e.getError()) + ": " + e.getMessage().str();
  } catch (const std::exception& e) {
    failure.plain = e.what();
  }
  if (call.on_failure) return call.on_failure(failure);
  std::string text = failure.plain + (failure.detail.empty() ? "" : "; " + failure.detail);
  // A failure without a directory error has no server to name.
  ReportLdapError(inv.subcommand, failure.ldap_code,
                  failure.directory_error != 0 ? inv.ServerText() : "", failure.server_said, "",
                  text);
  return failure.status;
}

}  // namespace quarn::tool
