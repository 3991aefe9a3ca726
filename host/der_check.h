// Structural DER check (X.690 section 10) used before handing bytes to
// libcrypto, whose decoder also takes some BER-only forms.
#ifndef QUARN_HOST_DER_CHECK_H
#define QUARN_HOST_DER_CHECK_H

#include <cstddef>
#include <string>

namespace vorhost {

// Elements nested deeper than this are refused (certificates need ~10).
constexpr int kMaxDerDepth = 64;

// Checks that bytes[0, length) starts with one complete DER element and,
// inside it, every constructed element holds only complete DER elements.
// On success returns true and sets *consumed to the element's size; on
// failure returns false with a short reason in *why.
bool checkDerElement(const unsigned char* bytes, size_t length, size_t* consumed, std::string* why);

}  // namespace vorhost

#endif  // QUARN_HOST_DER_CHECK_H
