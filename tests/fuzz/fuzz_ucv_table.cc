// Fuzz target: table files as outside input.  The first byte picks a
// generated table (or, 0xFF, takes the rest as a whole table image), the
// next two cut it short, the rest are patches (three bytes of offset, one of
// value) applied to it.  A table that passes the loader's checks must then
// convert text both ways without reading outside the image.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/libraries/libiconv/ucv.h"

namespace {

const char* const kTables[] = {"ISO88591", "IBM037", "SJIS", "EUCJP", "EUCTW", "IBM939", "GB18030"};
constexpr size_t kCount = sizeof kTables / sizeof kTables[0];
std::vector<unsigned char> g_images[kCount];

void load_all() {
  for (size_t i = 0; i < kCount; ++i) {
    std::ifstream f(std::string(QUARN_TEST_TISDIR) + "/codeset/" + kTables[i], std::ios::binary);
    g_images[i].assign(std::istreambuf_iterator<char>(f), {});
    if (g_images[i].size() < UCV_FIXED_SIZE) abort();
  }
}

const char kSample[] =
    "plain ASCII \xC3\xA9\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x82\xAC \xC0\xAF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = (load_all(), true);
  (void)loaded;
  if (size < 3) return 0;
  std::vector<unsigned char> image;
  const uint8_t* rest = data + 3;
  size_t rest_n = size - 3;
  if (data[0] == 0xFF) {
    image.assign(rest, rest + rest_n);
    rest_n = 0;
  } else {
    image = g_images[data[0] % kCount];
    size_t cut = (static_cast<size_t>(data[1]) << 8 | data[2]) * 64;
    if (cut != 0 && cut < image.size()) image.resize(image.size() - cut);
    for (size_t i = 0; i + 4 <= rest_n; i += 4) {
      size_t off = (static_cast<size_t>(rest[i]) << 16 | rest[i + 1] << 8 | rest[i + 2]);
      // Patches land in the fixed part and the first pages more often.
      if (image.empty()) break;
      off %= (rest[i] & 0x80) ? image.size() : (image.size() < 8192 ? image.size() : 8192);
      image[off] = rest[i + 3];
    }
  }
  // An exact copy, so that reading past the image is caught.
  unsigned char* exact = static_cast<unsigned char*>(malloc(image.empty() ? 1 : image.size()));
  if (!image.empty()) memcpy(exact, image.data(), image.size());
  UcvConverter* cv = ucv_open_image(exact, image.size());
  if (cv != nullptr) {
    char out[512];
    ucv_from_utf8(cv, kSample, sizeof kSample - 1, out, sizeof out);
    long n = ucv_to_utf8(cv, out, static_cast<long>(sizeof out), out, 0);
    (void)n;
    char back[2048];
    ucv_to_utf8(cv, reinterpret_cast<const char*>(exact),
                static_cast<long>(image.size() < 512 ? image.size() : 512), back, sizeof back);
    for (int dir = UCV_TO_UTF8; dir <= UCV_FROM_UTF16BE; ++dir) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(kSample);
      unsigned char o[1024];
      unsigned char* op = o;
      ucv_convert(cv, dir, &p, p + sizeof kSample - 1, &op, o + sizeof o, 1);
    }
    ucv_close(cv);
  }
  free(exact);
  return 0;
}
