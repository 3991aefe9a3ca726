// What the converters' tables are made from, shared by the generator
// (gen_ucv) and the tests that check the generated tables against it: the
// code sets a table is built for, and one direction of the system iconv.
// Build-time and test code only; the library never uses iconv.
#ifndef QUARN_TOOLS_GEN_UCV_UCV_SOURCES_H_
#define QUARN_TOOLS_GEN_UCV_UCV_SOURCES_H_

#include <iconv.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ucvsrc {

// A code set: its name to the system iconv, the table file written for it
// and the table's kind (docs/CODESET.md).
struct TableDef {
  const char* iconv_name;
  const char* file;
  int kind;
};

inline constexpr TableDef kTableDefs[] = {
    {"ISO-8859-1", "ISO88591", 1}, {"ISO-8859-2", "ISO88592", 1},
    {"ISO-8859-5", "ISO88595", 1}, {"ISO-8859-6", "ISO88596", 1},
    {"ISO-8859-7", "ISO88597", 1}, {"ISO-8859-8", "ISO88598", 1},
    {"ISO-8859-9", "ISO88599", 1}, {"ISO-8859-15", "ISO885915", 1},
    {"CP437", "CP437", 1},         {"CP850", "CP850", 1},
    {"CP852", "CP852", 1},         {"CP857", "CP857", 1},
    {"CP862", "CP862", 1},         {"CP864", "CP864", 1},
    {"CP866", "CP866", 1},         {"CP869", "CP869", 1},
    {"TIS-620", "TIS620", 1},      {"CP1250", "CP1250", 1},
    {"CP1251", "CP1251", 1},       {"CP1252", "CP1252", 1},
    {"CP1253", "CP1253", 1},       {"CP1254", "CP1254", 1},
    {"CP1255", "CP1255", 1},       {"CP1256", "CP1256", 1},
    {"SJIS", "SJIS", 2},           {"GBK", "GBK", 2},
    {"BIG5", "BIG5", 2},           {"CP949", "CP949", 2},
    {"EUC-JP", "EUCJP", 3},        {"EUC-KR", "EUCKR", 3},
    {"EUC-CN", "EUCCN", 3},        {"EUC-TW", "EUCTW", 3},
    {"IBM930", "IBM930", 4},       {"IBM939", "IBM939", 4},
    {"IBM037", "IBM037", 8},       {"IBM1047", "IBM1047", 8},
    {"GB18030", "GB18030", 10},
};

// One direction of the system iconv.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole input converted and the state flushed into at most `room`
  // bytes, or nullopt when iconv refuses some of it (or it needs more room).
  std::optional<std::string> Convert(const void* in, size_t in_len, size_t room) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> out(room);
    char* ip = const_cast<char*>(static_cast<const char*>(in));
    size_t il = in_len;
    char* op = out.data();
    size_t ol = out.size();
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    return std::string(out.data(), op);
  }
  // The same with room to spare.
  std::optional<std::string> Convert(const std::string& in) {
    return Convert(in.data(), in.size(), in.size() * 8 + 16);
  }

 private:
  iconv_t cd_;
};

}  // namespace ucvsrc

#endif  // QUARN_TOOLS_GEN_UCV_UCV_SOURCES_H_
