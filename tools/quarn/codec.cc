#include "tools/quarn/codec.h"

#include <cstdio>

namespace quarn::tool {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(const uint8_t* bytes, std::size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (std::size_t i = 0; i < length; i += 3) {
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) n |= bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[n & 63] : '=');
  }
  return out;
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0) return false;  // data after padding
    int v = Sextet(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return padding <= 2 && bits < 6;
}

std::string Pem(const std::string& label, const std::vector<uint8_t>& der) {
  std::string b64 = Base64Encode(der.data(), der.size());
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + label + "-----\n";
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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

std::string LdifLine(const std::string& name, const uint8_t* value, std::size_t length,
                     std::size_t width) {
  // RFC 2849 SAFE-STRING: no NUL, CR, LF or non-ASCII byte; no leading
  // space, ':' or '<'; and no trailing space (which readers may drop).
  bool safe = true;
  for (std::size_t i = 0; i < length && safe; ++i) {
    uint8_t c = value[i];
    if (c == 0 || c == '\n' || c == '\r' || c >= 0x80) safe = false;
  }
  if (length > 0 && (value[0] == ' ' || value[0] == ':' || value[0] == '<')) safe = false;
  if (length > 0 && value[length - 1] == ' ') safe = false;
  std::string line = name;
  if (length == 0) return line + ":\n";
  if (safe) {
    line += ": ";
    line.append(reinterpret_cast<const char*>(value), length);
  } else {
    line += ":: " + Base64Encode(value, length);
  }
  if (width < 2) return line + "\n";
  // Fold: continuation lines start with one space (RFC 2849 section 2).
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

}  // namespace quarn::tool
