// gen_ucv: builds the converters' table files ("ucv" files), the aliases
// file and the link files from the system's iconv, at build time.
//
//   gen_ucv OUTDIR
//
// Every mapping comes from asking the system iconv about one character at a
// time: each byte sequence of the code set to UTF-32 for the to-UTF-8
// tables, each code point back for the from-UTF-8 pages.  The library never
// uses iconv; docs/CODESET.md describes the files written here.  Two rules
// of the converters are applied: bytes below 0x80 of an ASCII-based code
// set are ASCII, and no other code point maps to such a byte (a yen sign
// must not come back as a backslash).
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/libraries/libiconv/ucv-format.h"
#include "tools/gen_ucv/ucv_sources.h"

using namespace ucvfmt;
using Bytes = std::vector<unsigned char>;

namespace {

using ucvsrc::kTableDefs;
using Def = ucvsrc::TableDef;

// Common spellings, in canonical form (upper case, letters and digits), and
// the table each stands for.
const char* const kAliases[][2] = {
    {"88591", "ISO88591"},
    {"LATIN1", "ISO88591"},
    {"L1", "ISO88591"},
    {"CP819", "ISO88591"},
    {"ISO885911987", "ISO88591"},
    {"ISOIR100", "ISO88591"},
    {"CSISOLATIN1", "ISO88591"},
    {"88592", "ISO88592"},
    {"LATIN2", "ISO88592"},
    {"L2", "ISO88592"},
    {"88595", "ISO88595"},
    {"CYRILLIC", "ISO88595"},
    {"88596", "ISO88596"},
    {"ARABIC", "ISO88596"},
    {"88597", "ISO88597"},
    {"GREEK", "ISO88597"},
    {"88598", "ISO88598"},
    {"HEBREW", "ISO88598"},
    {"88599", "ISO88599"},
    {"LATIN5", "ISO88599"},
    {"L5", "ISO88599"},
    {"885915", "ISO885915"},
    {"LATIN9", "ISO885915"},
    {"LATIN0", "ISO885915"},
    {"437", "CP437"},
    {"IBM437", "CP437"},
    {"850", "CP850"},
    {"IBM850", "CP850"},
    {"852", "CP852"},
    {"IBM852", "CP852"},
    {"857", "CP857"},
    {"IBM857", "CP857"},
    {"862", "CP862"},
    {"IBM862", "CP862"},
    {"864", "CP864"},
    {"IBM864", "CP864"},
    {"866", "CP866"},
    {"IBM866", "CP866"},
    {"869", "CP869"},
    {"IBM869", "CP869"},
    {"TIS6200", "TIS620"},
    {"1250", "CP1250"},
    {"WINDOWS1250", "CP1250"},
    {"1251", "CP1251"},
    {"WINDOWS1251", "CP1251"},
    {"1252", "CP1252"},
    {"WINDOWS1252", "CP1252"},
    {"MS1252", "CP1252"},
    {"1253", "CP1253"},
    {"WINDOWS1253", "CP1253"},
    {"1254", "CP1254"},
    {"WINDOWS1254", "CP1254"},
    {"1255", "CP1255"},
    {"WINDOWS1255", "CP1255"},
    {"1256", "CP1256"},
    {"WINDOWS1256", "CP1256"},
    {"SHIFTJIS", "SJIS"},
    {"MSKANJI", "SJIS"},
    {"UJIS", "EUCJP"},
    {"JAJPEUC", "EUCJP"},
    {"KSC", "CP949"},
    {"949", "CP949"},
    {"UHC", "CP949"},
    {"GB2312", "EUCCN"},
    {"CSGB2312", "EUCCN"},
    {"ZHTWEUC", "EUCTW"},
    {"CNS11643", "EUCTW"},
    {"ZHTWBIG5", "BIG5"},
    {"BIGFIVE", "BIG5"},
    {"CNBIG5", "BIG5"},
    {"037", "IBM037"},
    {"CP037", "IBM037"},
    {"EBCDICCPUS", "IBM037"},
    {"1047", "IBM1047"},
    {"CP1047", "IBM1047"},
    {"930", "IBM930"},
    {"CP930", "IBM930"},
    {"939", "IBM939"},
    {"CP939", "IBM939"},
    {"GB180302000", "GB18030"},
};

// Link files: a file named like a code set that holds the name of another.
const char* const kLinks[][2] = {
    {"IBM819", "ISO88591"},
    {"CP936", "GBK"},
    {"936", "CP936"},  // a link to a link
    {"CSSHIFTJIS", "SJIS"},
};

// The system iconv between a code set and UTF-32LE, one character at a time.
struct Prober {
  // The target code set comes first, as with iconv_open(). Naming the byte order keeps iconv from
  // writing a byte order mark, which would add four bytes to a decoded character.
  explicit Prober(const char* name) : to("UTF-32LE", name), from(name, "UTF-32LE") {}
  // Both directions are needed: one fills the to-UTF-8 tables and the other the from-UTF-8 pages.
  bool ok() const { return to.ok() && from.ok(); }
  // The one code point `in` stands for, or -1.
  long decode(const Bytes& in) {
    std::optional<std::string> r = to.Convert(in.data(), in.size(), 16);
    // Four bytes are exactly one UTF-32 character. Input that gives nothing, such as a lone shift
    // byte, or a pair of code points counts as unmapped, since a table cell holds just one.
    if (!r || r->size() != 4) return -1;
    uint32_t cp;
    std::memcpy(&cp, r->data(), 4);
    return cp;
  }
  // The bytes of cp, including any shift bytes; empty when unmapped.
  Bytes encode(uint32_t cp) {
    // Spells out little-endian order, so U+20AC becomes AC 20 00 00.
    unsigned char in[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                           static_cast<unsigned char>(cp >> 16),
                           static_cast<unsigned char>(cp >> 24)};
    std::optional<std::string> r = from.Convert(in, 4, 16);
    if (!r) return {};
    return Bytes(r->begin(), r->end());
  }
  ucvsrc::Iconv to;    // code set to UTF-32LE
  ucvsrc::Iconv from;  // UTF-32LE to code set
};

// Surrogates are not characters of their own, so the loops over code points skip them.
bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Puts the first byte highest: 8F A2 AF becomes 0x8FA2AF. The length is not kept, so a leading
// zero byte would be lost; callers drop such sequences, and 0 stays free to mean unmapped.
uint32_t pack(const Bytes& b) {
  uint32_t v = 0;
  for (unsigned char x : b) v = (v << 8) | x;
  return v;
}

// The image of one table file. It starts with kFixedSize zero bytes that w16() and w32() fill by
// offset, and the parts of varying size are appended behind them. Their offsets and counts wait in
// dir until finish() copies it into the image.
struct Table {
  Bytes img = Bytes(kFixedSize, 0);
  uint32_t dir[64] = {};
  void w16(uint32_t off, uint16_t v) { put16(img.data() + off, v); }
  void w32(uint32_t off, uint32_t v) { put32(img.data() + off, v); }
  // Returns where the block starts, for the directory. Growing img can move it, so pointers into
  // it do not survive this call.
  uint32_t append(const Bytes& b) {
    uint32_t off = static_cast<uint32_t>(img.size());
    img.insert(img.end(), b.begin(), b.end());
    return off;
  }
};

// From-UTF-8 pages for code points up to U+FFFF; `entries` maps a code
// point to its packed bytes.  Page 0 is the page of unmapped entries.
void write_from_pages(Table& t, const std::map<uint32_t, uint32_t>& entries, int width,
                      unsigned char subst) {
  std::vector<Bytes> pages;
  // Single-byte pages are filled with the substitution byte, so a lookup needs no test for
  // unmapped characters. Four-byte pages use 0 instead.
  pages.push_back(Bytes(256u * width, width == 1 ? subst : 0));
  uint16_t index[256] = {};
  for (int hb = 0; hb < 256; ++hb) {
    Bytes page(256u * width, width == 1 ? subst : 0);
    bool any = false;
    // The map is ordered, so the entries with this high byte lie together: start at hb00 and stop
    // when the high byte changes.
    for (auto it = entries.lower_bound(static_cast<uint32_t>(hb) << 8);
         it != entries.end() && (it->first >> 8) == static_cast<uint32_t>(hb); ++it) {
      uint32_t lo = it->first & 0xFF;
      if (width == 1) {
        page[lo] = static_cast<unsigned char>(it->second);
      } else {
        put32(page.data() + 4 * lo, it->second);
      }
      any = true;
    }
    // Index 0 leads to page 0, so a high byte without characters takes no room of its own.
    if (!any) continue;
    // Counts in units of kIndexUnit, not bytes. A four-byte page takes 1024 bytes, so from page 64
    // on (64 * 1024 = 65536) a byte offset would not fit in 16 bits.
    index[hb] = static_cast<uint16_t>(pages.size() * (256u * width / kIndexUnit));
    pages.push_back(page);
  }
  Bytes all;
  for (auto& p : pages) all.insert(all.end(), p.begin(), p.end());
  uint32_t off = t.append(all);
  t.w32(kPagesOffset, off);
  t.w16(kFromPageCount, static_cast<uint16_t>(pages.size()));
  for (int hb = 0; hb < 256; ++hb) t.w16(kFromIndex + 2 * hb, index[hb]);
  t.dir[kDirFromWidth] = static_cast<uint32_t>(width);
}

// Writes the header and the directory. It has to come last in a builder: directory values set in
// t.dir after it would not reach the image.
void finish(Table& t, const Def& d, int kind, uint16_t variant, int max_len, unsigned char subst,
            bool ebcdic) {
  std::memcpy(t.img.data() + kSignature, "ucv", 3);
  std::snprintf(reinterpret_cast<char*>(t.img.data() + kName), 32, "%s", d.file);
  t.w16(kKind, static_cast<uint16_t>(kind));
  t.w16(kVariant, variant);
  t.w16(kMaxCharLen, static_cast<uint16_t>(max_len));
  t.w16(kSubstCodePoint, '?');
  t.img[kSubstByte] = subst;
  t.w32(kHeaderBytes, kFormatVersion);
  t.w32(kHeaderBytes + 4, ebcdic ? kFlagEbcdic : 0);
  for (int i = 0; i < 64; ++i) t.w32(kDirectory + 4 * i, t.dir[i]);
}

// For code sets with one byte per character, ASCII-based or EBCDIC (kind 8). The 256 bytes are
// decoded into the to-UTF-8 table, then the BMP code points are encoded to fill the pages for the
// way back.
bool build_single(const Def& d, Prober& pr, Table& t) {
  bool ebcdic = d.kind == 8;
  for (int b = 0; b < 256; ++b) {
    long cp = (!ebcdic && b < 0x80) ? b : pr.decode(Bytes{static_cast<unsigned char>(b)});
    t.w16(kToTable + 2 * b, cp < 0 || cp > 0xFFFF ? kUnmapped16 : static_cast<uint16_t>(cp));
    t.img[kClasses + b] = 1;
  }
  // The substitution byte is the question mark as this code set writes it, which is 0x6F in EBCDIC
  // and not 0x3F.
  Bytes q = pr.encode('?');
  unsigned char subst = q.size() == 1 ? q[0] : '?';
  std::map<uint32_t, uint32_t> from;
  // An ASCII-based set starts at 0x80 because lower code points are the bytes themselves. EBCDIC
  // starts at 1, leaving out NUL.
  for (uint32_t cp = ebcdic ? 1 : 0x80; cp <= 0xFFFF; ++cp) {
    if (is_surrogate(cp)) continue;
    Bytes r = pr.encode(cp);
    if (r.size() != 1 || r[0] == 0) continue;
    if (!ebcdic && r[0] < 0x80) continue;
    from[cp] = r[0];
  }
  write_from_pages(t, from, 1, subst);
  finish(t, d, d.kind, ebcdic ? kVariantEbcdic : 0, 1, subst, ebcdic);
  return true;
}

// Trie pages for sequences sharing a first byte; returns the page number of
// the first position below `prefix`, creating pages as needed.
struct Trie {
  // Pages are reached by number and not by pointer, because adding one can move the whole vector.
  std::vector<std::vector<uint32_t>> pages{std::vector<uint32_t>(256, kBadByte)};  // page 0 unused
  uint32_t add_page() {
    pages.emplace_back(256, kBadByte);
    return static_cast<uint32_t>(pages.size() - 1);
  }
};

// Builds the trie of `seqs` (all of length `len`, first byte `lead`) below
// a new page and returns its number.  valid[k] holds the bytes seen at
// position k of any sequence of the code set.
uint32_t build_lead(Trie& trie, const std::map<Bytes, uint32_t>& seqs, const Bytes& prefix,
                    size_t len, const std::vector<std::set<unsigned char>>& valid) {
  uint32_t page = trie.add_page();
  size_t k = prefix.size();
  for (int b = 0; b < 256; ++b) {
    Bytes p = prefix;
    p.push_back(static_cast<unsigned char>(b));
    // Separates two failures for the reader: a byte that occurs at this position in some character
    // gives kUnmapped, and one that occurs in none gives kBadByte.
    bool ok = valid[k].count(static_cast<unsigned char>(b)) != 0;
    uint32_t v = ok ? kUnmapped : kBadByte;
    if (k + 1 == len) {
      auto it = seqs.find(p);
      if (it != seqs.end()) v = it->second;
    } else {
      // A prefix sorts before the sequences that begin with it, so the first entry not less than p
      // either starts with p or no entry does. Without a match no page is made.
      auto it = seqs.lower_bound(p);
      if (it != seqs.end() && std::equal(p.begin(), p.end(), it->first.begin())) {
        v = build_lead(trie, seqs, p, len, valid);
      }
    }
    // Indexes trie.pages afresh, since the recursive call may have added pages and moved the
    // vector.
    trie.pages[page][b] = v;
  }
  return page;
}

// Lays the pages out back to back: 256 entries of 4 bytes make 1024 bytes, so the entry for byte b
// of page p lies at p * 1024 + 4 * b from the stored offset.
void write_trie(Table& t, const Trie& trie) {
  Bytes all;
  all.reserve(trie.pages.size() * kTriePageBytes);
  for (auto& p : trie.pages) {
    for (uint32_t v : p) {
      unsigned char x[4];
      put32(x, v);
      all.insert(all.end(), x, x + 4);
    }
  }
  t.dir[kDirTrieOffset] = t.append(all);
  t.dir[kDirTriePages] = static_cast<uint32_t>(trie.pages.size());
}

void write_supp(Table& t, const std::map<uint32_t, uint32_t>& supp) {
  Bytes all;
  // The map yields the code points in ascending order, and the pairs keep it in the file. With no
  // entries the offset still points to the end of the image and the count is 0.
  for (auto& [cp, v] : supp) {
    unsigned char x[8];
    put32(x, cp);
    put32(x + 4, v);
    all.insert(all.end(), x, x + 8);
  }
  t.dir[kDirSuppOffset] = t.append(all);
  t.dir[kDirSuppCount] = static_cast<uint32_t>(supp.size());
}

// The code points of every mapped BMP character, each to its bytes.
std::map<uint32_t, uint32_t> reverse_bmp(Prober& pr, bool ascii, int* max_len) {
  std::map<uint32_t, uint32_t> from;
  // Code points below 0x80 are left out for ASCII-based sets, as the converters' rule maps them to
  // themselves.
  for (uint32_t cp = ascii ? 0x80 : 1; cp <= 0xFFFF; ++cp) {
    if (is_surrogate(cp)) continue;
    Bytes r = pr.encode(cp);
    if (r.empty()) continue;
    if (!ascii) {  // strip the shift bytes of a stateful code set
      // A double-byte character comes from iconv between its shifts: 0E 42 C1 0F is stored as 42
      // C1.
      if (r.size() == 4 && r[0] == 0x0E && r[3] == 0x0F) r = Bytes{r[1], r[2]};
      // What is left must be one or two bytes. A lone shift byte is not a character and would
      // switch the reader's state.
      if (r.size() > 2 || (r.size() == 1 && (r[0] == 0x0E || r[0] == 0x0F))) continue;
    }
    // pack() holds four bytes at most and cannot show a leading zero.
    if (r.size() > 4 || r[0] == 0) continue;
    if (ascii && r.size() == 1 && r[0] < 0x80) continue;
    // Only ever raises the caller's value, so the caller has to set a starting length first.
    if ((int)r.size() > *max_len) *max_len = static_cast<int>(r.size());
    from[cp] = pack(r);
  }
  return from;
}

// For ASCII-based code sets with characters of several bytes. The class of a first byte is the
// length of its character. Its cell in the to-table holds the code point when that length is 1 and
// a trie page number when it is longer. The sequences are first collected by probing, then turned
// into a trie.
bool build_multi(const Def& d, Prober& pr, Table& t) {
  std::map<Bytes, uint32_t> seqs;
  int cls[256] = {};
  for (int b = 0; b < 0x80; ++b) {
    cls[b] = 1;
    t.w16(kToTable + 2 * b, static_cast<uint16_t>(b));
  }
  for (int b = 0x80; b < 256; ++b) t.w16(kToTable + 2 * b, kUnmapped16);
  bool eucjp = std::strcmp(d.iconv_name, "EUC-JP") == 0;
  bool euctw = std::strcmp(d.iconv_name, "EUC-TW") == 0;
  bool gb = d.kind == 10;
  for (int b = 0x80; b < 256; ++b) {
    unsigned char lead = static_cast<unsigned char>(b);
    // A high byte may be a whole character: in Shift_JIS 0xB1 alone is U+FF71. It then gets class
    // 1 and is not tried as a first byte.
    long cp = pr.decode(Bytes{lead});
    if (cp >= 0 && cp <= 0xFFFF) {
      cls[b] = 1;
      t.w16(kToTable + 2 * b, static_cast<uint16_t>(cp));
      continue;
    }
    // Two bytes unless the first byte says otherwise: 0x8F opens a three-byte character in EUC-JP,
    // and 0x8E a four-byte one in EUC-TW.
    int len = 2;
    if (eucjp && b == 0x8F) len = 3;
    if (euctw && b == 0x8E) len = 4;
    bool any = false;
    if (len == 2) {
      for (int x = 0; x < 256; ++x) {
        if (gb && x >= 0x30 && x <= 0x39) continue;  // four-byte characters: the ranges
        Bytes s{lead, static_cast<unsigned char>(x)};
        long c = pr.decode(s);
        if (c >= 0) seqs[s] = static_cast<uint32_t>(c), any = true;
      }
    } else if (len == 3) {
      for (int x = 0xA1; x < 0xFF; ++x) {
        for (int y = 0xA1; y < 0xFF; ++y) {
          Bytes s{lead, static_cast<unsigned char>(x), static_cast<unsigned char>(y)};
          long c = pr.decode(s);
          if (c >= 0) seqs[s] = static_cast<uint32_t>(c), any = true;
        }
      }
    } else {
      // The second byte selects one of 16 planes of 94 by 94 positions, so this takes 16 * 8836 =
      // 141376 probes.
      for (int p = 0xA1; p <= 0xB0; ++p) {
        for (int x = 0xA1; x < 0xFF; ++x) {
          for (int y = 0xA1; y < 0xFF; ++y) {
            Bytes s{lead, static_cast<unsigned char>(p), static_cast<unsigned char>(x),
                    static_cast<unsigned char>(y)};
            long c = pr.decode(s);
            if (c >= 0) seqs[s] = static_cast<uint32_t>(c), any = true;
          }
        }
      }
    }
    // In GB18030 the bytes 0x81 to 0xFE stay valid even if no two-byte character was found, as
    // they can open a four-byte one. The condition as a whole chooses between len and
    // kClassInvalid.
    cls[b] = any || (gb && b >= 0x81 && b <= 0xFE) ? len : kClassInvalid;
  }
  // The bytes seen at each position of a character.
  std::vector<std::set<unsigned char>> valid(4);
  for (auto& [s, cp] : seqs) {
    for (size_t k = 0; k < s.size(); ++k) valid[k].insert(s[k]);
  }
  Trie trie;
  int max_len = 1;
  for (int b = 0x80; b < 256; ++b) {
    t.img[kClasses + b] = static_cast<unsigned char>(cls[b]);
    if (cls[b] < 2 || cls[b] == kClassInvalid) continue;
    if (cls[b] > max_len) max_len = cls[b];
    std::map<Bytes, uint32_t> mine;
    // Takes the sequences with this first byte. They share one length, the class of that byte,
    // which build_lead() relies on.
    for (auto it = seqs.lower_bound(Bytes{static_cast<unsigned char>(b)});
         it != seqs.end() && it->first[0] == b; ++it) {
      mine.insert(*it);
    }
    uint32_t page = build_lead(trie, mine, Bytes{static_cast<unsigned char>(b)},
                               static_cast<size_t>(cls[b]), valid);
    t.w16(kToTable + 2 * b, static_cast<uint16_t>(page));
  }
  for (int b = 0; b < 0x80; ++b) t.img[kClasses + b] = 1;
  // Page numbers were stored in 16-bit cells above. Returning false keeps a table with cut-off
  // numbers from being written.
  if (trie.pages.size() > 0xFFFF) return false;

  std::map<uint32_t, uint32_t> from = reverse_bmp(pr, true, &max_len);
  std::map<uint32_t, uint32_t> supp;
  // Characters above U+FFFF that are not four-byte GB18030 ones.
  for (auto& [s, cp] : seqs) {
    if (cp <= 0xFFFF) continue;
    // Asks iconv for the bytes instead of taking s, because two sequences can decode to the same
    // code point and only one of them is the way back.
    Bytes r = pr.encode(cp);
    if (!r.empty() && r.size() <= 4) supp[cp] = pack(r);
  }
  write_from_pages(t, from, 4, '?');
  write_trie(t, trie);
  write_supp(t, supp);

  if (gb) {
    // Four-byte characters: linear positions to code points, as ranges.
    std::vector<std::array<uint32_t, 3>> ranges;
    // Extends the last range while position and code point both go up by one. GB18030 starts with
    // position 0 as U+0080; position 36 is U+00A5, not U+00A4, so the first range ends with 36
    // characters and a new one begins.
    auto add = [&](uint32_t linear, uint32_t cp) {
      if (!ranges.empty()) {
        auto& r = ranges.back();
        if (r[0] + r[2] == linear && r[1] + r[2] == cp) {
          ++r[2];
          return;
        }
      }
      ranges.push_back({linear, cp, 1});
    };
    // Turns a position into four bytes whose digits run over 126, 10, 126 and 10 values, so one
    // first byte covers 12600 positions. Position 189000 = 15 * 12600 gives 90 30 81 30, which is
    // U+10000.
    auto bytes_of = [](uint32_t linear) {
      return Bytes{static_cast<unsigned char>(0x81 + linear / 12600),
                   static_cast<unsigned char>(0x30 + (linear / 1260) % 10),
                   static_cast<unsigned char>(0x81 + (linear / 10) % 126),
                   static_cast<unsigned char>(0x30 + linear % 10)};
    };
    for (uint32_t linear = 0; linear < 4 * 12600; ++linear) {  // leads 0x81..0x84
      long cp = pr.decode(bytes_of(linear));
      if (cp >= 0 && cp <= 0xFFFF) add(linear, static_cast<uint32_t>(cp));
    }
    // Leads 0x90..0xE3 hold U+10000..U+10FFFF in order; checked on a grid.
    const uint32_t base = 15 * 12600;
    bool linear_ok = true;
    for (uint32_t i = 0; i <= 0x100000; i += 4099) {
      uint32_t k = i < 0x100000 ? i : 0xFFFFF;
      linear_ok = linear_ok && pr.decode(bytes_of(base + k)) == static_cast<long>(0x10000 + k);
    }
    // The planes above the BMP are stored as one range, which is right only if they run in step
    // with the positions. One sample that disagrees stops the build.
    if (!linear_ok) {
      std::fprintf(stderr, "gen_ucv: GB18030 supplementary planes are not linear here\n");
      return false;
    }
    // Its position 189000 is above those of the BMP ranges, which end below 50400, so the list
    // stays sorted.
    ranges.push_back({base, 0x10000, 0x100000});
    Bytes all;
    for (auto& r : ranges) {
      unsigned char x[12];
      put32(x, r[0]);
      put32(x + 4, r[1]);
      put32(x + 8, r[2]);
      all.insert(all.end(), x, x + 12);
    }
    t.dir[kDirRangeOffset] = t.append(all);
    t.dir[kDirRangeCount] = static_cast<uint32_t>(ranges.size());
    max_len = 4;
  } else {
    // Without ranges the offset points to the end of the image, and the count keeps its initial 0.
    t.dir[kDirRangeOffset] = static_cast<uint32_t>(t.img.size());
  }
  finish(t, d, d.kind, 0, max_len, '?', false);
  return true;
}

// For EBCDIC sets that switch between single and double bytes with 0E and 0F. The to-table is
// taken up by the single-byte characters, so the double-byte ones need a root page of their own,
// indexed by first byte and stored in the directory.
bool build_sosi(const Def& d, Prober& pr, Table& t) {
  for (int b = 0; b < 256; ++b) {
    // The two shift bytes are control signals and must not come out as characters.
    long cp = (b == 0x0E || b == 0x0F) ? -1 : pr.decode(Bytes{static_cast<unsigned char>(b)});
    t.w16(kToTable + 2 * b, cp < 0 || cp > 0xFFFF ? kUnmapped16 : static_cast<uint16_t>(cp));
    t.img[kClasses + b] = 1;
  }
  std::map<Bytes, uint32_t> seqs;
  for (int x = 0x40; x < 0xFF; ++x) {
    for (int y = 0x40; y < 0xFF; ++y) {
      // Each pair is probed between shifts because iconv starts in the single-byte state. The key
      // drops them, as the trie sees just the two bytes.
      Bytes s{0x0E, static_cast<unsigned char>(x), static_cast<unsigned char>(y), 0x0F};
      long c = pr.decode(s);
      if (c >= 0) seqs[Bytes{s[1], s[2]}] = static_cast<uint32_t>(c);
    }
  }
  std::vector<std::set<unsigned char>> valid(2);
  for (auto& [s, cp] : seqs) valid[0].insert(s[0]), valid[1].insert(s[1]);
  Trie trie;
  uint32_t root = trie.add_page();
  for (int b = 0; b < 256; ++b) {
    auto it = seqs.lower_bound(Bytes{static_cast<unsigned char>(b)});
    // A first byte without characters keeps kBadByte in the root page.
    if (it == seqs.end() || it->first[0] != b) continue;
    std::map<Bytes, uint32_t> mine;
    for (; it != seqs.end() && it->first[0] == b; ++it) mine.insert(*it);
    trie.pages[root][b] = build_lead(trie, mine, Bytes{static_cast<unsigned char>(b)}, 2, valid);
  }
  int max_len = 2;
  std::map<uint32_t, uint32_t> from = reverse_bmp(pr, false, &max_len);
  Bytes q = pr.encode('?');
  // 0x6F is the EBCDIC question mark, used when iconv does not give a single byte for it.
  unsigned char subst = q.size() == 1 ? q[0] : 0x6F;
  write_from_pages(t, from, 4, subst);
  write_trie(t, trie);
  write_supp(t, {});
  t.dir[kDirRangeOffset] = static_cast<uint32_t>(t.img.size());
  t.dir[kDirDbcsRoot] = root;
  finish(t, d, 4, 0, 2, subst, true);
  return true;
}

// Writes under a temporary name and renames it at the end, so the final name never shows a
// half-written file.
bool write_file(const std::string& path, const void* data, size_t n) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  // fclose() stands first so that it runs even after a short write. Its result counts because
  // buffered data may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_ucv OUTDIR\n");
    return 2;
  }
  std::string dir = argv[1];
  // The result is not looked at, since the directory may well exist already. If it could not be
  // made, the first write_file() fails and ends the run.
  mkdir(dir.c_str(), 0755);
  for (const Def& d : kTableDefs) {
    Prober pr(d.iconv_name);
    // A code set the system lacks ends the run with an error, so the build does not go on with a
    // set of tables that is incomplete.
    if (!pr.ok()) {
      std::fprintf(stderr, "gen_ucv: the system iconv has no %s\n", d.iconv_name);
      return 1;
    }
    Table t;
    // Kinds 1 and 8 have one byte per character, 4 uses shift bytes, and the rest go to
    // build_multi().
    bool ok = d.kind == 1 || d.kind == 8 ? build_single(d, pr, t)
              : d.kind == 4              ? build_sosi(d, pr, t)
                                         : build_multi(d, pr, t);
    // A failed build skips the write, so no file appears for that table.
    if (!ok || !write_file(dir + "/" + d.file, t.img.data(), t.img.size())) {
      std::fprintf(stderr, "gen_ucv: cannot build %s\n", d.file);
      return 1;
    }
  }
  std::string aliases =
      "# Aliases of code-set names, written by tools/gen_ucv from its own list.\n"
      "# A name is looked up after it is brought into canonical form (upper case,\n"
      "# no leading ZOT, letters and digits only); first word: the alias, second:\n"
      "# the name of its table file.\n";
  for (auto& a : kAliases) aliases += std::string(a[0]) + " " + a[1] + "\n";
  if (!write_file(dir + "/aliases", aliases.data(), aliases.size())) return 1;
  for (auto& l : kLinks) {
    // The body is a name, not a table. File "936" holds "CP936", whose file holds "GBK", so a
    // reader has to follow links more than once.
    std::string body = std::string(l[1]) + "\n";
    if (!write_file(dir + "/" + l[0], body.data(), body.size())) return 1;
  }
  return 0;
}
