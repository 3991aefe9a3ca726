// What `quarn search` prints, as the usual LDAP search command prints it:
// the header comments, entries (with -A names only, with -t/-T values into
// files), continuation references, the result with its controls, and the
// totals.  Every piece comes back as text; the caller writes it.
#ifndef QUARN_TOOLS_QUARN_SEARCH_OUTPUT_H
#define QUARN_TOOLS_QUARN_SEARCH_OUTPUT_H

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/quarn/codec.h"
#include "tools/quarn/ldap_owners.h"

namespace quarn::tool {

// -t, -tt and -T DIR: values written to files of their own, the LDIF naming
// the file ("name:< file:///DIR/quarn-NAME-XXXXXX").
class ValueFiles {
 public:
  // 0: none, 1: values that LDIF would give in base64, 2: every value.
  int level = 0;
  std::string dir;  // empty: $TMPDIR, else /tmp
  // Whether the value goes into a file.
  bool Wants(const uint8_t* value, std::size_t length) const;
  // Writes the value into a new file (mode 0600, a name no one else holds)
  // and returns its path; "" with the reason in *why on failure.
  std::string Write(const std::string& attribute, const uint8_t* value, std::size_t length,
                    std::string* why) const;
};

// What the header comments name.
struct SearchHeader {
  int version = 3;
  std::string base;
  int scope = LDAP_SCOPE_SUBTREE;
  std::string filter;
  bool filter_is_pattern = false;  // -f: the pattern its lines fill in
  std::vector<std::string> attrs;
  int manage_dsait = 0;  // 1 -M, 2 -MM
  int page_size = 0;
  bool page_critical = false;
  bool sort = false;
  bool sort_critical = false;
  std::string more;  // further "# with ..." lines (a persistent search's)
};

// The final result of one search (or page) as received.
struct SearchResultLines {
  int msgid = 0;
  int code = LDAP_SUCCESS;
  std::string matched;
  std::string text;
  std::vector<std::string> referrals;
  LDAPControl** controls = nullptr;  // borrowed
};

class SearchOutput {
 public:
  // `level`: 0 extended LDIF with comments and result lines, 1 (-L) LDIF
  // version 1 with comments, 2 (-LL) without comments, 3 (-LLL) without the
  // version line.  `wrap`: the folding width, 0 for none.
  SearchOutput(int level, std::size_t wrap, bool attrs_only, ValueFiles files)
      : level_(level), wrap_(wrap), attrs_only_(attrs_only), files_(std::move(files)) {}

  bool Comments() const { return level_ < 2; }
  bool ResultLines() const { return level_ == 0; }

  // The head of a search (of each page of a paged one).
  std::string Header(const SearchHeader& h) const;
  // Before the search of one -f line.
  std::string FilterLine(const std::string& filter) const;
  // One entry: LDAP_SUCCESS, LDAP_DECODING_ERROR when it cannot be decoded,
  // or kLocalFailure when a value file cannot be written; the reason in *why.
  static constexpr int kLocalFailure = -1;
  int Entry(LDAP* ld, LDAPMessage* e, std::string* out, std::string* why) const;
  // One continuation reference: its URLs go to *urls.
  std::string Reference(LDAP* ld, LDAPMessage* ref, std::vector<std::string>* urls) const;
  // The result block.  Referrals of a result are printed only with the
  // result lines; the caller names them on standard error otherwise.
  std::string Result(LDAP* ld, const SearchResultLines& r) const;
  std::string Totals(int responses, int entries, int references) const;

 private:
  // A comment line folded the way the usual tool folds them: one column
  // wider than the LDIF lines.
  std::string CommentLine(const std::string& text) const;
  std::string ControlLines(LDAP* ld, LDAPControl** controls) const;

  int level_;
  std::size_t wrap_;
  bool attrs_only_;
  ValueFiles files_;
};

// "Carol Cole, Quarn Issuing CA, PKI, example.com" for the comment before an
// entry: the DN's values, ", " between RDNs and "." within a run of dc=.
std::string FriendlyName(const std::string& dn);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_SEARCH_OUTPUT_H
