/*
 * Turns the responses of a search into LDIF text and comments. The output methods are const and
 * build strings from the settings of the object, leaving the printing to their caller; the one
 * lasting effect outside is a value file. Entry walks an entry's attributes and asks ValueFiles
 * about each value, which then appears inline or as a file URL. DNs, diagnostic texts and referral
 * URLs from the server pass through an escaping or LDIF helper, so that none of them can begin a
 * line of its own.
 */
#include "tools/quarn/search_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quarn::tool {
namespace {

constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";
constexpr char kSortResponseOid[] = "1.2.840.113556.1.4.474";

const char* ScopeName(int scope) {
  switch (scope) {
    case LDAP_SCOPE_BASE:
      return "baseObject";
    case LDAP_SCOPE_ONELEVEL:
      return "oneLevel";
    default:
      return "subtree";
  }
}

// An attribute name as part of a file name: the server chose it, so
// anything but letters, digits, '-', '.' and ';' becomes '_' (no '/', no
// "..").
std::string FileNamePart(const std::string& name) {
  // A dot is kept only after a character that is no dot: "a..b" becomes "a._b" and "../x" becomes
  // "_._x". Since out is built from replaced characters, the test looks at what was written, not
  // at the input.
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == ';' || (c == '.' && !out.empty() && out.back() != '.');
    out += keep ? c : '_';
  }
  return out.empty() ? "value" : out;
}

}  // namespace

std::string OneLine(const std::string& text) {
  // Text the server chose (a DN, a URL, a diagnostic message) printed on a
  // comment or result line: a line break in it would start a line of its
  // own, an LDIF record the server wrote.  Control bytes are shown the way
  // a DN escapes them (\0A).
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up are not negative and do not pass for control bytes; UTF-8
  // text comes through unchanged. Byte 0x1B becomes "\1B": 0x1B >> 4 is 1 and 0x1B & 15 is 11, the
  // digit B.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Level 0 keeps all values inline, level 1 moves out those that LDIF cannot show as plain text,
// and from level 2 on each value goes to a file.
bool ValueFiles::Wants(const uint8_t* value, std::size_t length) const {
  return level >= 2 || (level == 1 && !LdifSafe(value, length));
}

// Returns the path of the new file, or an empty string with the reason in *why. A file left half
// written is removed, so a path returned stands for the complete value. An empty value gives an
// empty file.
std::string ValueFiles::Write(const std::string& attribute, const uint8_t* value,
                              std::size_t length, std::string* why) const {
  std::string folder = dir;
  if (folder.empty()) {
    const char* tmp = getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // The LDIF names the file by a file:// URL, which wants the whole path.
  char* absolute = realpath(folder.c_str(), nullptr);
  // The folder has to exist already, as realpath fails otherwise; it is not created here.
  if (absolute == nullptr) {
    *why = "cannot use the folder " + folder + ": " + strerror(errno);
    return "";
  }
  folder = absolute;
  free(absolute);
  // mkstemp overwrites the six X in place, so afterwards path holds the real name, which the
  // messages, unlink and the return value use.
  std::string path = folder + "/quarn-" + FileNamePart(attribute) + "-XXXXXX";
  // mkstemp: a new file of our own, mode 0600, never one someone planted.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    *why = "cannot create a file in " + folder + ": " + strerror(errno);
    return "";
  }
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, value + done, length - done);
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "cannot write " + path + ": " + strerror(errno);
      // The message is built before this, since close and unlink may change errno.
      close(fd);
      unlink(path.c_str());
      return "";
    }
    // write may take fewer bytes than asked; the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too. The
  // descriptor is not closed a second time.
  if (close(fd) != 0) {
    *why = "cannot write " + path + ": " + strerror(errno);
    unlink(path.c_str());
    return "";
  }
  return path;
}

// Drops the attribute types and joins neighbouring dc values with dots:
// "cn=printer,ou=Staff,dc=example,dc=com" gives "printer, Staff, example.com". A DN that cannot be
// split is returned as it is.
std::string FriendlyName(const std::string& dn) {
  ValuesPtr rdns(ldap_explode_dn(dn.c_str(), 0));
  if (!rdns) return dn;
  std::string out;
  bool last_dc = false;
  for (char** r = rdns.get(); *r != nullptr; ++r) {
    std::string rdn = *r;
    std::size_t eq = rdn.find('=');
    std::string type = rdn.substr(0, eq);
    // Only the first '=' divides, so a value may contain more of them; a part without any is kept
    // whole.
    std::string value = eq == std::string::npos ? rdn : rdn.substr(eq + 1);
    bool dc = strcasecmp(type.c_str(), "dc") == 0;
    if (!out.empty()) out += dc && last_dc ? "." : ", ";
    out += value;
    last_dc = dc;
  }
  return out;
}

std::string SearchOutput::CommentLine(const std::string& text) const {
  // Control bytes are escaped before folding, so the only line breaks are those of LdifFold. A
  // width of 0 is passed on as 0 and must not become 1.
  return LdifFold("# " + OneLine(text), wrap_ == 0 ? 0 : wrap_ + 1);
}

std::string SearchOutput::Header(const SearchHeader& h) const {
  std::string out;
  if (level_ == 0) out += "# extended LDIF\n";
  // From level 3 on neither first line is written, so bare LDIF begins with the first entry.
  if (level_ >= 1 && level_ <= 2) out += "version: 1\n\n";
  if (!Comments()) return out;
  out += "#\n# LDAPv" + std::to_string(h.version) + "\n";
  out += "# base <" + h.base + "> with scope " + ScopeName(h.scope) + "\n";
  out += std::string(h.filter_is_pattern ? "# filter pattern: " : "# filter: ") + h.filter + "\n";
  out += "# requesting: ";
  if (h.attrs.empty()) out += "ALL";
  for (const std::string& a : h.attrs) out += a + " ";
  out += "\n";
  if (h.manage_dsait > 0) {
    out +=
        std::string("# with manageDSAit ") + (h.manage_dsait > 1 ? "critical " : "") + "control\n";
  }
  if (h.page_size > 0) {
    out += std::string("# with pagedResults ") + (h.page_critical ? "critical " : "") +
           "control: size=" + std::to_string(h.page_size) + "\n";
  }
  if (h.sort) {
    out += std::string("# with server side sorting ") + (h.sort_critical ? "critical " : "") +
           "control\n";
  }
  // h.more goes in unchanged, so each of its lines needs its own '#' and line end, as
  // PersistentSearchHeader writes them.
  return out + h.more + "#\n\n";
}

std::string SearchOutput::FilterLine(const std::string& filter) const {
  return Comments() ? "#\n# filter: " + filter + "\n#\n" : "";
}

// Builds the entry in *out, which the caller should use only on LDAP_SUCCESS: after a failure it
// holds the part built so far. A value that cannot be written to its file stops the entry with
// kLocalFailure.
int SearchOutput::Entry(LDAP* ld, LDAPMessage* e, std::string* out, std::string* why) const {
  out->clear();
  LdapString dn(ldap_get_dn(ld, e));
  if (dn == nullptr && ldap_get_errno(ld) == LDAP_DECODING_ERROR) {
    *why = "an entry from the server cannot be decoded";
    return LDAP_DECODING_ERROR;
  }
  // An entry without a DN text, such as the root DSE, is still printed, with an empty dn line and
  // a bare '#' as its comment.
  std::string dn_text = dn ? dn.get() : "";
  if (Comments()) *out += dn_text.empty() ? "#\n" : "# " + OneLine(FriendlyName(dn_text)) + "\n";
  *out += LdifLine("dn", reinterpret_cast<const uint8_t*>(dn_text.data()), dn_text.size(), wrap_);
  BerElement* ber = nullptr;
  LdapString name(ldap_first_attribute(ld, e, &ber));
  BerStatePtr state(ber);
  // The next name is fetched with ber before reset frees the current one; state keeps ber alive
  // for the whole walk.
  for (; name != nullptr; name.reset(ldap_next_attribute(ld, e, ber))) {
    if (attrs_only_) {
      // Names only: the server sends no values, and any it sends anyway
      // are not shown.
      *out += std::string(name.get()) + ":\n";
      continue;
    }
    // Values come with their length, so zero bytes inside them survive. An attribute without
    // values adds no line.
    BervalsPtr vals(ldap_get_values_len(ld, e, name.get()));
    if (vals == nullptr && ldap_get_errno(ld) == LDAP_DECODING_ERROR) {
      *why = "an entry from the server cannot be decoded";
      return LDAP_DECODING_ERROR;
    }
    for (struct berval** v = vals.get(); v != nullptr && *v != nullptr; ++v) {
      const auto* bytes = reinterpret_cast<const uint8_t*>((*v)->bv_val);
      if (files_.Wants(bytes, (*v)->bv_len)) {
        std::string path = files_.Write(name.get(), bytes, (*v)->bv_len, why);
        if (path.empty()) return kLocalFailure;
        *out += LdifFold(std::string(name.get()) + ":< file://" + path, wrap_);
        continue;
      }
      *out += LdifLine(name.get(), bytes, (*v)->bv_len, wrap_);
    }
  }
  // The walk also ends at an attribute that cannot be decoded.
  if (ldap_get_errno(ld) == LDAP_DECODING_ERROR) {
    *why = "an entry from the server cannot be decoded";
    return LDAP_DECODING_ERROR;
  }
  *out += "\n";
  return LDAP_SUCCESS;
}

std::string SearchOutput::Reference(LDAP* ld, LDAPMessage* ref,
                                    std::vector<std::string>* urls) const {
  // With result lines a reference is an LDIF "ref:" line; otherwise it is a
  // comment, so that what is printed stays LDIF.
  std::string out = Comments() ? "# search reference\n" : "";
  char** refs = nullptr;
  // The 0 leaves the message with the caller. When parsing fails, *urls gains nothing, but the
  // closing blank line is still returned.
  if (ldap_parse_reference(ld, ref, &refs, nullptr, 0) == LDAP_SUCCESS) {
    ValuesPtr owner(refs);
    for (char** u = refs; u != nullptr && *u != nullptr; ++u) {
      urls->emplace_back(*u);
      out += ResultLines()
                 ? LdifLine("ref", reinterpret_cast<const uint8_t*>(*u), strlen(*u), wrap_)
                 : CommentLine(std::string("ref") + *u);
    }
  }
  return out + "\n";
}

std::string SearchOutput::ControlLines(LDAP* ld, LDAPControl** controls) const {
  std::string out;
  for (LDAPControl** c = controls; c != nullptr && *c != nullptr; ++c) {
    const LDAPControl& control = **c;
    // The control as it came (only with comments), then what it says.
    std::string raw = std::string("control: ") + control.ldctl_oid +
                      (control.ldctl_iscritical ? " true" : " false");
    if (control.ldctl_value.bv_val != nullptr) {
      raw += " " + Base64Encode(reinterpret_cast<const uint8_t*>(control.ldctl_value.bv_val),
                                control.ldctl_value.bv_len);
    }
    if (ResultLines()) {
      out += LdifFold(raw, wrap_);
    } else if (Comments()) {
      out += CommentLine(raw);
    }
    std::string said;
    // The parsers search an array for their control. An array of just this one makes them read it,
    // not another with the same OID.
    LDAPControl* one[] = {*c, nullptr};
    if (strcmp(control.ldctl_oid, kPagedResultsOid) == 0) {
      unsigned long estimate = 0;
      struct berval* cookie = nullptr;
      if (ldap_parse_page_control(ld, one, &estimate, &cookie) == LDAP_SUCCESS) {
        said = "pagedresults: ";
        // An estimate of 0 means that the server does not know the size, so it is not printed as a
        // count.
        if (estimate > 0) said += "estimate=" + std::to_string(estimate) + " ";
        said += "cookie=";
        if (cookie != nullptr) {
          said += Base64Encode(reinterpret_cast<const uint8_t*>(cookie->bv_val), cookie->bv_len);
          ber_bvfree(cookie);
        }
      }
    } else if (strcmp(control.ldctl_oid, kSortResponseOid) == 0) {
      unsigned long code = 0;
      char* attribute = nullptr;
      if (ldap_parse_sort_control(ld, one, &code, &attribute) == LDAP_SUCCESS) {
        const char* text = ldap_err2string(static_cast<int>(code));
        // Code 0 gives "sortResult: (0) " followed by the library's text for success. If parsing
        // fails, said stays empty and only the raw line, where shown, remains.
        said = "sortResult: (" + std::to_string(code) + ") " + (text != nullptr ? text : "");
        ldap_memfree(attribute);
      }
    }
    // What a control says is shown in every form of the output, as a
    // comment where there are no result lines.
    if (!said.empty()) out += ResultLines() ? LdifFold(said, wrap_) : CommentLine(said);
  }
  return out;
}

// Takes the numbers and texts from r; ld serves only to parse the controls.
std::string SearchOutput::Result(LDAP* ld, const SearchResultLines& r) const {
  std::string out;
  if (Comments()) out += "# search result\n";
  if (ResultLines()) {
    const char* t = ldap_err2string(r.code);
    out += "search: " + std::to_string(r.msgid) + "\n";
    out += "result: " + std::to_string(r.code) + " " + (t != nullptr ? t : "") + "\n";
    // Empty fields are left out, so a plain success prints just the search and result lines.
    if (!r.matched.empty()) out += "matchedDN: " + OneLine(r.matched) + "\n";
    if (!r.text.empty()) out += "text: " + OneLine(r.text) + "\n";
    for (const std::string& url : r.referrals) {
      out += LdifLine("ref", reinterpret_cast<const uint8_t*>(url.data()), url.size(), wrap_);
    }
  }
  // Outside the test for result lines, because a page cookie or sort result has to appear in the
  // shorter forms as well.
  return out + ControlLines(ld, r.controls);
}

// The counts are printed as given, not added up: 4, 3 and 0 give "numResponses: 4" and
// "numEntries: 3", and no line for the references.
std::string SearchOutput::Totals(int responses, int entries, int references) const {
  if (!Comments()) return "";
  std::string out = "\n# numResponses: " + std::to_string(responses) + "\n";
  if (entries > 0) out += "# numEntries: " + std::to_string(entries) + "\n";
  if (references > 0) out += "# numReferences: " + std::to_string(references) + "\n";
  return out;
}

}  // namespace quarn::tool
