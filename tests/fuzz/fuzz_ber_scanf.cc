// ber_scanf over arbitrary bytes, with each format the library uses to read
// responses and with random sequences of letters.
//
// Input: byte 0 picks the format (the last choice: random letters), byte 1
// bit 0 binds the element to a version-3 session with local strings (the
// converting path), byte 2 gives the number of random letters and the bytes
// after it pick them; the rest is the element's contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"

namespace {

void free_strings(char** v) {
  if (v == nullptr) return;
  for (size_t i = 0; v[i] != nullptr; ++i) free(v[i]);
  free(v);
}

// One call with fixed arguments; every result is released afterwards.
void fixed_format(BerElement* ber, unsigned which) {
  ber_int_t i1 = 0, i2 = 0;
  ber_tag_t tag = 0;
  char* a1 = nullptr;
  char* a2 = nullptr;
  char** v = nullptr;
  struct berval** bv = nullptr;
  struct berval* o = nullptr;
  char buf[64];
  ber_len_t buflen = sizeof buf;
  switch (which) {
    case 0:
      ber_scanf(ber, "{iaa}", &i1, &a1, &a2);
      break;  // LDAPResult
    case 1:
      ber_scanf(ber, "{ia", &i1, &a1);
      break;
    case 2:
      ber_scanf(ber, "{x{{s", buf, &buflen);
      break;  // entry
    case 3:
      ber_scanf(ber, "{x{");
      ber_scanf(ber, "{a", &a1);
      break;  // entry, then DN
    case 4:
      ber_scanf(ber, "{v}", &v);
      break;  // references
    case 5:
      ber_scanf_w(ber, "[V]", &bv);
      break;  // values
    case 6:
      ber_scanf(ber, "{sx}", buf, &buflen);
      break;
    case 7:
      ber_scanf(ber, "{sb", buf, &buflen, &i1);
      break;  // control
    case 8:
      ber_scanf_w(ber, "O}", &o);
      break;  // SASL credentials
    case 9:
      ber_scanf(ber, "{v}}}", &v);
      break;
    case 10:
      ber_scanf(ber, "x}{s", buf, &buflen);
      break;
    case 11:
      ber_scanf(ber, "{it{eaa}", &i1, &tag, &i2, &a1, &a2);
      break;
    case 12:
      ber_scanf(ber, "{a[v]}", &a1, &v);
      break;  // attribute, text values
    case 13:
      ber_scanf_w(ber, "{iO}", &i1, &o);
      break;  // paged results
    case 14:
      ber_scanf(ber, "{xx}");
      break;
    case 15:
      ber_scanf_w(ber, "{e", &i1);
      ber_scanf_w(ber, "a", &a1);
      break;  // sort result
    default:
      ber_scanf(ber, "{aO}", &a1, &o);
      break;  // control with value
  }
  free(a1);
  free(a2);
  free_strings(v);
  ber_bvecfree(bv);
  ber_bvfree(o);
}

constexpr unsigned kFixedFormats = 17;

// One letter (or a header letter followed by an array letter) per call, so
// that each gets the arguments it needs.
void random_letters(BerElement* ber, const uint8_t* picks, size_t n) {
  static const char* const kTokens[] = {"a", "s", "o", "O", "B", "b", "i",   "e",   "n", "t", "T",
                                        "l", "x", "{", "}", "[", "]", "{v}", "[V]", "v", "V", "q"};
  constexpr size_t kCount = sizeof(kTokens) / sizeof(kTokens[0]);
  for (size_t k = 0; k < n; ++k) {
    const char* f = kTokens[picks[k] % kCount];
    char* a = nullptr;
    char** v = nullptr;
    struct berval** bv = nullptr;
    struct berval o {};
    struct berval* op = nullptr;
    char buf[16];
    ber_len_t len = (picks[k] >> 5) & 1 ? sizeof buf : 3;
    ber_int_t i = 0;
    ber_tag_t t = 0;
    ber_len_t l = 0;
    ber_tag_t rc = 0;
    switch (f[0] == '{' || f[0] == '[' ? (f[1] != '\0' ? f[1] : f[0]) : f[0]) {
      case 'a':
        rc = ber_scanf(ber, f, &a);
        break;
      case 's':
        rc = ber_scanf(ber, f, buf, &len);
        break;
      case 'o':
        rc = ber_scanf(ber, f, &o);
        break;
      case 'O':
        rc = ber_scanf(ber, f, &op);
        break;
      case 'B':
        rc = ber_scanf(ber, f, &a, &l);
        break;
      case 'b':
      case 'i':
      case 'e':
        rc = ber_scanf(ber, f, &i);
        break;
      case 't':
      case 'T':
        rc = ber_scanf(ber, f, &t);
        break;
      case 'l':
        rc = ber_scanf(ber, f, &l);
        break;
      case 'v':
        rc = ber_scanf(ber, f, &v);
        break;
      case 'V':
        rc = ber_scanf(ber, f, &bv);
        break;
      default:
        rc = ber_scanf(ber, f);
        break;  // n x { } [ ] and an unknown letter
    }
    free(a);
    free(o.bv_val);
    ber_bvfree(op);
    free_strings(v);
    ber_bvecfree(bv);
    if (rc == LBER_ERROR) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  unsigned which = data[0] % (kFixedFormats + 1);
  bool converting = (data[1] & 1) != 0;
  size_t nletters = data[2] % 24;
  size_t header = 3 + (which == kFixedFormats ? nletters : 0);
  if (size < header) return 0;
  struct berval bv;
  bv.bv_len = size - header;
  bv.bv_val = const_cast<char*>(reinterpret_cast<const char*>(data + header));
  BerElement* ber = ber_init(&bv);
  if (ber == nullptr) return 0;
  int version = 3, utf8 = 0;
  if (converting) ber_set_session_options(ber, 0, utf8, version);
  if (which < kFixedFormats) {
    fixed_format(ber, which);
  } else {
    random_letters(ber, data + 3, nletters);
  }
  // Nothing may have moved the cursor outside the data.
  if (ber->ber_cur < ber->ber_start || ber->ber_cur > ber->ber_limit) abort();
  ber_free(ber, 1);
  return 0;
}
