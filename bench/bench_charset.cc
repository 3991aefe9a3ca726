// Code-set converters: MB/s of ucv_to_utf8 and ucv_from_utf8 on realistic
// text, next to the system iconv converting the same text in the same run,
// and the cost of translating one short DN through the translation layer.
// The tables are the generated ones (TISDIR is set to the build's).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libiconv/ucv.h"
#include "src/libraries/liblber/xlate.h"

namespace {

// Paragraphs of the kind a directory holds (names, addresses, descriptions),
// repeated to about 64 KiB.
const char kGerman[] =
    "Herr J\xC3\xBCrgen M\xC3\xBCller, Abteilung Gr\xC3\xB6\xC3\x9F"
    "enordnung, "
    "Stra\xC3\x9F"
    "e der Einheit 12, 04109 Leipzig. Zust\xC3\xA4ndig f\xC3\xBCr "
    "Zertifikate und Sperrlisten der Beh\xC3\xB6rde; \xE2\x80\x9E"
    "Gr\xC3\xBC\xC3\x9F"
    "e\xE2\x80\x9C "
    "an Frau \xC3\x96zdemir. ";
const char kJapanese[] =
    "\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE\xE3\x82\xB5\xE3\x83\xB3\xE3\x83\x97\xE3\x83"
    "\xAB \xE5\x96\xB6\xE6\xA5\xAD\xE9\x83\xA8 \xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E "
    "(Taro Yamada) \xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE5\x8D\x83\xE4\xBB\xA3\xE7\x94\xB0\xE5"
    "\x8C\xBA 1-2-3 \xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE8\xA8\xBC\xE6\x98\x8E\xE6\x9B\xB8\xE3"
    "\x81\xAE\xE8\xAA\xAC\xE6\x98\x8E\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82 ";
const char kChinese[] =
    "\xE5\x8C\x97\xE4\xBA\xAC\xE5\xB8\x82\xE6\xB5\xB7\xE6\xB7\x80\xE5\x8C\xBA \xE5\xBC\xA0\xE4"
    "\xB8\x89 (Zhang San) \xE8\xAF\x81\xE4\xB9\xA6\xE9\xA2\x81\xE5\x8F\x91\xE6\x9C\xBA\xE6\x9E"
    "\x84\xEF\xBC\x8C\xE5\x90\x8A\xE9\x94\x80\xE5\x88\x97\xE8\xA1\xA8\xE3\x80\x82 \xC3\xA9 "
    "\xF0\x9F\x98\x80 ";

// One code set under its two names: table is what ucv_open takes, iconv_name what iconv_open
// takes. The sample is UTF-8.
struct Subject {
  const char* table;
  const char* iconv_name;
  const char* sample;
};

// The position in this array is the benchmark argument. A new entry also needs a larger texts
// array and loop bound in Get and a wider DenseRange on the four benchmarks that use it.
const Subject kSubjects[] = {
    {"ISO88591", "ISO-8859-1", kGerman}, {"CP1252", "CP1252", kGerman},
    {"SJIS", "SJIS", kJapanese},         {"EUCJP", "EUC-JP", kJapanese},
    {"GB18030", "GB18030", kChinese},
};

// Appends whole copies, so no multi-byte character is cut; the result is at least 65,536 bytes and
// exceeds that by less than one copy. An empty s would never end the loop.
std::string Repeat(const char* s) {
  std::string out;
  while (out.size() < 64 * 1024) out += s;
  return out;
}

// Converts in a single call; iconv moves op forward, so op marks the end of the output. If iconv
// stops early, the result is the part converted up to there.
std::string IconvAll(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(in.size() * 4 + 16);
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return std::string(out.data(), op);
}

// The same text in both encodings, with the converter that the timed loops reuse.
struct Texts {
  std::string utf8, local;
  UcvConverter* cv = nullptr;
};

// The first call prepares all five subjects, later calls only index the array. The benchmarks call
// it ahead of their loops, which keeps this work out of the timing. i must be 0 to 4.
Texts& Get(int i) {
  static Texts texts[5];
  static bool ready = [] {
    // Has to come before the first ucv_open, so that the tables are found in the build's
    // directory.
    setenv("TISDIR", QUARN_TEST_TISDIR, 1);
    for (int k = 0; k < 5; ++k) {
      // Only the characters every subject's code set has.
      texts[k].utf8 = Repeat(kSubjects[k].sample);
      if (std::strcmp(kSubjects[k].table, "SJIS") == 0 ||
          std::strcmp(kSubjects[k].table, "EUCJP") == 0 ||
          std::strcmp(kSubjects[k].table, "ISO88591") == 0) {
        // Goes to the code set and back: //TRANSLIT replaces what the code set lacks, and the way
        // back gives UTF-8 that it can fully represent. For example, kGerman has three-byte
        // sequences, while ISO-8859-1 ends at U+00FF, which is two bytes in UTF-8.
        texts[k].utf8 =
            IconvAll("UTF-8", kSubjects[k].iconv_name,
                     IconvAll(std::string(kSubjects[k].iconv_name).append("//TRANSLIT").c_str(),
                              "UTF-8", texts[k].utf8));
      }
      // Derived from the final utf8, so both directions convert the same characters.
      texts[k].local = IconvAll(kSubjects[k].iconv_name, "UTF-8", texts[k].utf8);
      texts[k].cv = ucv_open(kSubjects[k].table);
      // The benchmarks use cv without a check, so a missing table ends the program here.
      if (texts[k].cv == nullptr) std::abort();
    }
    return true;
  }();
  (void)ready;
  return texts[i];
}

void BM_OursToUtf8(benchmark::State& state) {
  Texts& t = Get(static_cast<int>(state.range(0)));
  // Large enough for any input: a character takes at least one local byte and at most four in
  // UTF-8.
  std::vector<char> out(t.local.size() * 4);
  for (auto _ : state) {
    long n = ucv_to_utf8(t.cv, t.local.data(), static_cast<long>(t.local.size()), out.data(),
                         static_cast<long>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  // Counts input bytes, as BM_IconvToUtf8 does on the same text, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.local.size()));
  state.SetLabel(kSubjects[state.range(0)].table);
}

void BM_IconvToUtf8(benchmark::State& state) {
  Texts& t = Get(static_cast<int>(state.range(0)));
  iconv_t cd = iconv_open("UTF-8", kSubjects[state.range(0)].iconv_name);
  std::vector<char> out(t.local.size() * 4);
  for (auto _ : state) {
    // iconv advances the pointers and counts down the sizes, so they are set anew for every pass.
    char* ip = t.local.data();
    size_t il = t.local.size();
    char* op = out.data();
    size_t ol = out.size();
    // Returns the reused descriptor to its initial state, so no pass depends on the one before.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &ip, &il, &op, &ol));
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.local.size()));
  state.SetLabel(kSubjects[state.range(0)].iconv_name);
}

void BM_OursFromUtf8(benchmark::State& state) {
  Texts& t = Get(static_cast<int>(state.range(0)));
  // Twice the input covers the worst case here: GB18030 needs four bytes for some characters that
  // are two bytes in UTF-8.
  std::vector<char> out(t.utf8.size() * 2);
  for (auto _ : state) {
    long n = ucv_from_utf8(t.cv, t.utf8.data(), static_cast<long>(t.utf8.size()), out.data(),
                           static_cast<long>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.utf8.size()));
  state.SetLabel(kSubjects[state.range(0)].table);
}

void BM_IconvFromUtf8(benchmark::State& state) {
  Texts& t = Get(static_cast<int>(state.range(0)));
  iconv_t cd = iconv_open(kSubjects[state.range(0)].iconv_name, "UTF-8");
  std::vector<char> out(t.utf8.size() * 2);
  for (auto _ : state) {
    char* ip = t.utf8.data();
    size_t il = t.utf8.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &ip, &il, &op, &ol));
  }
  iconv_close(cd);
  // The input is UTF-8 in this direction, so the rate counts UTF-8 bytes, as in BM_OursFromUtf8.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.utf8.size()));
  state.SetLabel(kSubjects[state.range(0)].iconv_name);
}

BENCHMARK(BM_OursToUtf8)->DenseRange(0, 4);
BENCHMARK(BM_IconvToUtf8)->DenseRange(0, 4);
BENCHMARK(BM_OursFromUtf8)->DenseRange(0, 4);
BENCHMARK(BM_IconvFromUtf8)->DenseRange(0, 4);

// xlate_local_to_utf8 of a 30-byte Latin-1 DN: the lock, the prepared slot,
// the 3x output buffer and the conversion.
void BM_XlateDn(benchmark::State& state) {
  // Set here as well because this benchmark does not go through Get and may be the only one
  // selected to run.
  setenv("TISDIR", QUARN_TEST_TISDIR, 1);
  setenv("LDAP_CODEPAGE", "ISO88591", 1);
  // The literal is split after \xE4 because the c that follows is a hex digit and would be read as
  // part of the escape.
  const std::string dn =
      "cn=J\xFCrgen M\xFCller,o=B\xE4"
      "cker,c=DE";  // 30 bytes
  for (auto _ : state) {
    // Both are in-out arguments: they go in describing dn, and on success buf comes back as an
    // allocated buffer that the loop frees. They are therefore reset on every pass.
    char* buf = const_cast<char*>(dn.data());
    unsigned long len = dn.size();
    if (xlate_local_to_utf8(&buf, &len, 0) != 0) state.SkipWithError("translation failed");
    std::free(buf);
  }
  state.SetLabel(std::to_string(dn.size()) + "-byte DN");
}
BENCHMARK(BM_XlateDn);

}  // namespace

BENCHMARK_MAIN();
