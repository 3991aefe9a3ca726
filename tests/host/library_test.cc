// Library manager and loader, against a real shared library.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vorhost.h"

namespace {

void* entryA(void* p) { return p; }
void* entryB(void*) { return nullptr; }

TEST(HostLibraryManager, AddLookUpRemove) {
  // The registry is shared by the whole process and may already hold entries, so the test compares
  // with this count rather than with zero.
  size_t before = VORLibraryManager::countLibEntries();
  VORLibraryManager::addLibEntry("hosttest-a", entryA);
  VORLibraryManager::addLibEntry("hosttest-a2", entryA);
  VORLibraryManager::addLibEntry("hosttest-b", entryB);
  EXPECT_EQ(VORLibraryManager::getLibEntry("hosttest-a"), &entryA);
  EXPECT_EQ(VORLibraryManager::getLibEntry("hosttest-b"), &entryB);
  EXPECT_EQ(VORLibraryManager::getLibEntry("HOSTTEST-A"), nullptr) << "names are exact";
  EXPECT_EQ(VORLibraryManager::countLibEntries(entryA), 2u);

  // The new entry hides the older one under that name but doesn't replace it. Removing entryA's
  // three entries below brings entryB back for "hosttest-b".
  VORLibraryManager::addLibEntry("hosttest-b", entryA);  // later entry wins the name
  EXPECT_EQ(VORLibraryManager::getLibEntry("hosttest-b"), &entryA);

  VORLibraryManager::removeLibEntries(entryA);  // every entry bound to entryA
  EXPECT_EQ(VORLibraryManager::countLibEntries(entryA), 0u);
  EXPECT_EQ(VORLibraryManager::getLibEntry("hosttest-a"), nullptr);
  EXPECT_EQ(VORLibraryManager::getLibEntry("hosttest-b"), &entryB);
  VORLibraryManager::removeLibEntries(entryB);
  EXPECT_EQ(VORLibraryManager::countLibEntries(), before);
}

TEST(HostLoader, LoadsLooksUpAndFrees) {
  void* handle = nullptr;
  ASSERT_EQ(vor_load_library(HOST_TEST_PLUGIN, &handle), 0) << vor_load_library_error();
  ASSERT_NE(handle, nullptr);
  // Loading ran the library's static registration.
  VORLibFunction entry = VORLibraryManager::getLibEntry("host_test_entry");
  ASSERT_NE(entry, nullptr);
  // Only the address of this variable matters: it serves as a non-null value that the failed
  // lookup must overwrite with null.
  int probe = 0;

  void* address = nullptr;
  // Symbols looked up in the library and entries it registers are separate routes; this one needs
  // the handle.
  ASSERT_EQ(vor_get_func_address(handle, "host_test_answer", &address), 0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(address)(), 42);

  address = &probe;
  EXPECT_EQ(vor_get_func_address(handle, "ldap_url_parse", &address), VOR_LOAD_NO_SYMBOL);
  EXPECT_EQ(address, nullptr);
  EXPECT_FALSE(std::string(vor_load_library_error()).empty());

  // The entry and the address obtained above point into the library, so neither may be called
  // after this.
  EXPECT_EQ(vor_free_library(handle), 0);
  // Unloading ran its static destructor, which removed the entry.
  EXPECT_EQ(VORLibraryManager::getLibEntry("host_test_entry"), nullptr);
}

// The library keeps all its own symbols local, as the plug-in does; its
// managers and exceptions must still work through libvorhost's types.
TEST(HostLoader, HiddenLibraryHandsOverManagersAndExceptions) {
  void* handle = nullptr;
  ASSERT_EQ(vor_load_library(HOST_TEST_PLUGIN, &handle), 0) << vor_load_library_error();
  VORLibFunction entry = VORLibraryManager::getLibEntry("host_test_entry");
  ASSERT_NE(entry, nullptr);
  try {
    // A null argument makes the entry throw inside the library. Catching it by type here shows
    // that both sides agree on the exception class.
    entry(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const VORDIRException& e) {
    EXPECT_EQ(e.getError(), 571002);
    EXPECT_EQ(e.getMessage(), "args cannot be NULL");
  }
  VORDIRConnectInfo::LDAP record;
  {
    // The inner scope destroys the manager, its copy and the container before the library is
    // freed. Their code may lie in the library, so destroying them after unloading could jump into
    // unmapped memory.
    std::unique_ptr<VORDIRManager> m(static_cast<VORDIRManager*>(entry(&record)));
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isKindOf("VORDIRManager"));
    EXPECT_EQ(m->getClassName(), "ProbeManager");
    std::unique_ptr<VORDIRManager> copy(m->duplicate());
    EXPECT_TRUE(copy->validateConnection());
    std::unique_ptr<VORASNCertificateContainer> certs(m->getCACertificates(VORASNx500Name()));
    EXPECT_TRUE(certs->empty());
    // Exceptions must also cross from virtual calls, and each keeps its own class: a directory
    // error here, a decoding error on the next line.
    EXPECT_THROW(m->getUserCertificates(VORASNx500Name()), VORDIRException);
    EXPECT_THROW(m->getCRLs(VORASNx500Name(VORString("CN=x"))), VORASNException);
  }
  EXPECT_EQ(vor_free_library(handle), 0);
}

TEST(HostLoader, RefusesWhatCannotLoad) {
  // Starting from a non-null value proves that a failed load clears the handle, so a caller can't
  // go on with a stale one.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(vor_load_library("/nonexistent/libnothing.so", &handle), VOR_LOAD_NOT_FOUND);
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(std::string(vor_load_library_error()).find("libnothing"), std::string::npos);
  // A file that exists but is not a shared library.
  EXPECT_EQ(vor_load_library(HOST_TEST_DATA_DIR "/GoodCACert.crt", &handle), VOR_LOAD_NOT_FOUND);
  // Empty or null arguments get their own code, distinct from a path that was tried and couldn't
  // be loaded.
  EXPECT_EQ(vor_load_library("", &handle), VOR_LOAD_BAD_ARGUMENT);
  EXPECT_EQ(vor_load_library(nullptr, &handle), VOR_LOAD_BAD_ARGUMENT);
  EXPECT_EQ(vor_load_library(HOST_TEST_PLUGIN, nullptr), VOR_LOAD_BAD_ARGUMENT);
  void* address = nullptr;
  EXPECT_EQ(vor_get_func_address(nullptr, "x", &address), VOR_LOAD_BAD_ARGUMENT);
  EXPECT_EQ(vor_free_library(nullptr), VOR_LOAD_BAD_ARGUMENT);
}

TEST(HostCMSGlobal, CountsLiveInstances) {
  // Only the difference is checked, since other live instances in the process would also be
  // counted.
  int before = VORCMSGlobal::getInstanceCount();
  {
    VORCMSGlobal a, b;
    EXPECT_EQ(VORCMSGlobal::getInstanceCount(), before + 2);
  }
  EXPECT_EQ(VORCMSGlobal::getInstanceCount(), before);
}

}  // namespace
