#include "tools/quarn/plugin.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace

int RunThroughPlugin(Invocation& inv, const std::function<int(VORDIRManager&)>& work) {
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
    VORDIRConnectInfo::LDAP record(VORString(inv.host), inv.port, VORString(inv.bind_dn), secret,
                                   inv.selector, inv.policy, VORString(inv.driver));
    // The record holds its own copy (and wipes it when it goes).
    secret.wipe();
    inv.password.Wipe();
    Plugin plugin;
    plugin.Open(inv.plugin, record);
    return work(plugin.manager());
  } catch (const VORDIRException& e) {
    std::cerr << "quarn: directory error " << e.getError() << ": " << e.getMessage() << "\n";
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
  } catch (const VORASNException& e) {
    std::cerr << "quarn: decoding error " << e.getError() << ": " << e.getMessage() << "\n";
  } catch (const VORException& e) {
    std::cerr << "quarn: error " << e.getError() << ": " << e.getMessage() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "quarn: " << e.what() << "\n";
  }
  return kExitError;
}

}  // namespace quarn::tool
