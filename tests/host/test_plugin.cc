// Loaded by the loader tests.  Built like the real plug-in: hidden
// visibility and a version script that keeps everything local except one
// probe function, so the tests see that a library which only imports
// libvorhost's symbols can hand managers and throw exceptions to its host.
//
// Loading registers "host_test_entry"; unloading removes it.
#include "vorhost.h"

namespace {

class ProbeManager : public VORDIRManager {
 public:
  ProbeManager* duplicate() const override { return new ProbeManager(*this); }
  VORASNCertificateContainer* getCACertificates(const VORASNx500Name&) override {
    return new VORASNCertificateContainer(1);
  }
  VORASNCertificateContainer* getUserCertificates(const VORASNx500Name&) override {
    throw VORDIRException(__FILE__, __LINE__, 576004, "probe search failed");
  }
  VORASNCRLContainer* getARLs(const VORASNx500Name&) override { return new VORASNCRLContainer(1); }
  VORASNCRLContainer* getCRLs(const VORASNx500Name& issuer) override {
    auto* c = new VORASNCRLContainer(1);
    // A decoding failure inside the library reaches the host unchanged.
    VORASNCertificateList list(0);
    try {
      VORASNUtility::setDEREncoding(issuer.getDEREncoding(), list);
    } catch (...) {
      delete c;
      throw;
    }
    return c;
  }
  VORASNCRLContainer* getViaURI(const VORString&) override { return nullptr; }
  bool validateConnection() override { return true; }
  bool isKindOf(const VORString& name) const override {
    return name == "ProbeManager" || VORDIRManager::isKindOf(name);
  }
  VORString getClassName() const override { return "ProbeManager"; }
};

void* entry(void* args) {
  if (!args) throw VORDIRException(__FILE__, __LINE__, 571002, "args cannot be NULL");
  auto* info = static_cast<VORDIRConnectInfo*>(args);
  if (!info->isKindOf(VORDIRConnectInfo::LDAP::getClassName()))
    throw VORDIRException(__FILE__, __LINE__, 571002, "args is invalid");
  return static_cast<VORDIRManager*>(new ProbeManager);
}

struct Registration {
  Registration() { VORLibraryManager::addLibEntry("host_test_entry", entry); }
  ~Registration() { VORLibraryManager::removeLibEntries(entry); }
};

Registration g_registration;

}  // namespace

extern "C" __attribute__((visibility("default"))) int host_test_answer(void) { return 42; }
