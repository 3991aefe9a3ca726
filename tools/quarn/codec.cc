#include "tools/quarn/codec.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace quarn::tool {

std::string Base64Encode(const uint8_t* bytes, std::size_t length) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes and a terminating NUL.
  std::string out((length + 2) / 3 * 4 + 1, '\0');
  std::size_t done = 0;
  // It takes an int length: encode in slices a multiple of 3 bytes long.
  constexpr std::size_t kSlice = 3 * (1u << 28);
  // A full slice of 805306368 bytes gives 1073741824 characters, which still fits an int. Only the
  // last slice can be padded, so the pieces join into one valid encoding. Each slice's NUL is
  // overwritten by the next, and the last is cut off by the resize.
  for (std::size_t at = 0; at < length; at += kSlice) {
    std::size_t n = std::min(kSlice, length - at);
    done += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[done]),
                                                     bytes + at, static_cast<int>(n)));
  }
  out.resize(done);
  return out;
}

// Returns an empty string when OpenSSL cannot allocate or write the block. The text is copied out
// before the BIO, which owns the buffer, is freed.
std::string Pem(const std::string& label, const std::vector<uint8_t>& der) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio ||
      PEM_write_bio(bio.get(), label.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) {
    return "";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string JsonString(const std::string& text, bool short_escapes) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control character test; they are copied
  // unchanged, so UTF-8 text stays as it is.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
      case '\r':
      case '\t':
        if (short_escapes) {
          out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
          break;
        }
        [[fallthrough]];
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

bool LdifSafe(const uint8_t* value, std::size_t length) {
  // RFC 2849 SAFE-STRING: no NUL, CR, LF or non-ASCII byte; no leading
  // space, ':' or '<'; and no trailing space (which readers may drop).
  for (std::size_t i = 0; i < length; ++i) {
    uint8_t c = value[i];
    if (c == 0 || c == '\n' || c == '\r' || c >= 0x80) return false;
  }
  if (length > 0 && (value[0] == ' ' || value[0] == ':' || value[0] == '<')) return false;
  return !(length > 0 && value[length - 1] == ' ');
}

std::string LdifFold(const std::string& line, std::size_t width) {
  if (width < 2) return line + "\n";
  // Continuation lines start with one space (RFC 2849 section 2).
  std::string out;
  std::size_t pos = 0;
  std::size_t room = width;
  while (line.size() - pos > room) {
    out += line.substr(pos, room) + "\n ";
    pos += room;
    room = width - 1;
  }
  out += line.substr(pos) + "\n";
  return out;
}

std::string LdifLine(const std::string& name, const uint8_t* value, std::size_t length,
                     std::size_t width) {
  if (length == 0) return name + ":\n";
  std::string line = name;
  if (LdifSafe(value, length)) {
    line += ": ";
    line.append(reinterpret_cast<const char*>(value), length);
  } else {
    line += ":: " + Base64Encode(value, length);
  }
  return LdifFold(line, width);
}

}  // namespace quarn::tool
