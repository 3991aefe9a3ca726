// Helpers for the plug-in's tests: capturing the host's trace records and
// loading libquarn.so the way the host does.
#ifndef QUARN_TESTS_QUARN_PLUGIN_TEST_UTIL_H_
#define QUARN_TESTS_QUARN_PLUGIN_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "vorhost.h"

namespace quarn::test {

// These tests watch what the manager says to its directory: the retrieval
// cache, on by default, is off in their processes (before the plug-in reads
// its settings), unless the environment turns it on.  The cache's own tests
// set what they need.
inline const bool kRetrievalCacheOffInTests = [] {
  setenv("ZOT_LDAP_CACHE_MAX", "0", 0);
  return true;
}();

// Turns the host's default trace object on (all components and levels by
// default) and collects its records in memory; restores it afterwards.
class HostTraceCapture {
 public:
  explicit HostTraceCapture(unsigned long components = ~0UL, unsigned long levels = ~0UL) {
    VORTrace* t = VORTrace::s_defaultTracePtr;
    t->setPrinting(false);
    t->setCapture(true);
    t->clearRecords();
    t->setComponentMask(components);
    t->setLevelMask(levels);
    t->setEnabled(true);
  }
  ~HostTraceCapture() {
    VORTrace* t = VORTrace::s_defaultTracePtr;
    t->setEnabled(false);
    t->setCapture(false);
    t->clearRecords();
    t->setPrinting(true);
  }
  HostTraceCapture(const HostTraceCapture&) = delete;
  HostTraceCapture& operator=(const HostTraceCapture&) = delete;

  std::vector<VORTraceRecord> Records() const { return VORTrace::s_defaultTracePtr->getRecords(); }
  void Clear() { VORTrace::s_defaultTracePtr->clearRecords(); }
  // Texts of the records of one component and level, in order.
  std::vector<std::string> Texts(unsigned long component, unsigned long level) const {
    std::vector<std::string> out;
    for (const VORTraceRecord& r : Records()) {
      if (r.component == component && r.level == level) out.push_back(r.text);
    }
    return out;
  }
  // Diagnostics of the plug-in (component 0x100, level 1).
  std::vector<std::string> Diagnostics() const { return Texts(0x100, 1); }
};

// Runs `bind`, which must fail the way a driver that cannot be bound fails:
// VORDIRException 576001 with an empty message, and `diagnostic` as the only
// diagnostic record.
template <class Bind>
void ExpectDriverFailure(const HostTraceCapture& trace, Bind bind, const std::string& diagnostic) {
  try {
    bind();
    ADD_FAILURE() << "no exception";
  } catch (const VORDIRException& e) {
    EXPECT_EQ(e.getError(), 576001);
    EXPECT_EQ(e.getMessage().str(), "");
  }
  EXPECT_EQ(trace.Diagnostics(), (std::vector<std::string>{diagnostic}));
}

// libquarn.so, loaded through the host's loader.
class PluginLibrary {
 public:
  PluginLibrary() {
    rc_ = vor_load_library(QUARN_PLUGIN_PATH, &handle_);
    if (rc_ == 0) entry_ = VORLibraryManager::getLibEntry(VORString("vor7drld"));
  }
  ~PluginLibrary() { Unload(); }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return rc_ == 0 && handle_ != nullptr && entry_ != nullptr; }
  VORLibFunction entry() const { return entry_; }
  void Unload() {
    if (handle_ != nullptr) vor_free_library(handle_);
    handle_ = nullptr;
    entry_ = nullptr;
  }

  // A manager from the library entry, owned by the caller as the host owns it.
  std::unique_ptr<VORDIRManager> Make(const VORDIRConnectInfo::LDAP& info) const {
    void* manager = entry_(const_cast<VORDIRConnectInfo::LDAP*>(&info));
    return std::unique_ptr<VORDIRManager>(static_cast<VORDIRManager*>(manager));
  }

 private:
  int rc_ = -1;
  void* handle_ = nullptr;
  VORLibFunction entry_ = nullptr;
};

// The bytes of a DER object.
inline std::vector<uint8_t> DerOf(const VORASNObject& object) {
  const VORBuffer& der = object.getDEREncoding();
  return std::vector<uint8_t>(der.getValue(), der.getValue() + der.getLength());
}

inline VORBuffer BufferOf(const std::string& s) { return VORBuffer(s.size(), s.data()); }

}  // namespace quarn::test

#endif  // QUARN_TESTS_QUARN_PLUGIN_TEST_UTIL_H_
