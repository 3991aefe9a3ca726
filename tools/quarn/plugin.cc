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

int RunThroughPlugin(Invocation& inv, const std::function<int(VORDIRManager&)>& work) {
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
  // is only in such a record.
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
    std::string text =
        "directory error " + std::to_string(e.getError()) + ": " + e.getMessage().str();
    int status = ReportLdapError(inv.subcommand, code, inv.ServerText(), "", "", text);
    if (e.getError() == kDriverError) {
      std::cerr << "quarn: the LDAP driver library cannot be loaded or lacks a function\n";
      if (keep_diagnostics) {
        for (const VORTraceRecord& r : trace->getRecords()) {
          if (r.component == kPluginComponent && r.level == kDiagnosticLevel) {
            std::cerr << "quarn: " << r.text << "\n";
          }
        }
      }
    }
    return status;
  } catch (const VORASNException& e) {
    std::cerr << "quarn: " << inv.subcommand << " failed: decoding error " << e.getError() << ": "
              << e.getMessage() << "\n";
  } catch (const VORException& e) {
    std::cerr << "quarn: " << inv.subcommand << " failed: error " << e.getError() << ": "
              << e.getMessage() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "quarn: " << inv.subcommand << " failed: " << e.what() << "\n";
  }
  return kExitError;
}

}  // namespace quarn::tool
