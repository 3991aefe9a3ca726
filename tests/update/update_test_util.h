// Helpers of the update operation tests: modification lists built from
// plain C++ values.
#ifndef QUARN_TESTS_UPDATE_UPDATE_TEST_UTIL_H_
#define QUARN_TESTS_UPDATE_UPDATE_TEST_UTIL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lber.h"
#include "ldap.h"
#include "tests/support/ldap_owners.h"

namespace quarn::test {

// One modification: text values, or binary ones when `binary`.
struct Mod {
  int op;
  std::string type;
  std::vector<std::string> values;
  bool binary = false;
};

// Owns the LDAPMod records and value arrays of a list of Mods; get() is the
// null-terminated array the C API takes.  The Mods must outlive it.
class ModList {
 public:
  explicit ModList(const std::vector<Mod>& mods) {
    for (const Mod& m : mods) {
      auto rec = std::make_unique<LDAPMod>();
      rec->mod_op = m.op | (m.binary ? LDAP_MOD_BVALUES : 0);
      rec->mod_type = const_cast<char*>(m.type.c_str());
      if (m.binary) {
        auto vals = std::make_unique<std::vector<struct berval*>>();
        for (const std::string& v : m.values) {
          auto bv = std::make_unique<struct berval>();
          bv->bv_len = v.size();
          bv->bv_val = const_cast<char*>(v.data());
          vals->push_back(bv.get());
          bervals_.push_back(std::move(bv));
        }
        vals->push_back(nullptr);
        rec->mod_bvalues = vals->data();
        bvecs_.push_back(std::move(vals));
      } else {
        auto vals = std::make_unique<std::vector<char*>>();
        for (const std::string& v : m.values) vals->push_back(const_cast<char*>(v.c_str()));
        vals->push_back(nullptr);
        rec->mod_values = vals->data();
        svecs_.push_back(std::move(vals));
      }
      array_.push_back(rec.get());
      recs_.push_back(std::move(rec));
    }
    array_.push_back(nullptr);
  }
  LDAPMod** get() { return array_.data(); }

 private:
  std::vector<std::unique_ptr<LDAPMod>> recs_;
  std::vector<std::unique_ptr<std::vector<char*>>> svecs_;
  std::vector<std::unique_ptr<std::vector<struct berval*>>> bvecs_;
  std::vector<std::unique_ptr<struct berval>> bervals_;
  std::vector<LDAPMod*> array_;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_UPDATE_UPDATE_TEST_UTIL_H_
