// A private copy of a secret (a bind password) that is overwritten with zero
// bytes before its memory is released, on every way out of its owner.
#ifndef QUARN_PLUGIN_SECRET_H
#define QUARN_PLUGIN_SECRET_H

#include <cstddef>
#include <memory>

namespace quarn {

class SecretCopy {
 public:
  // Copies `length` bytes and a terminating zero byte.
  SecretCopy(const void* bytes, std::size_t length);
  ~SecretCopy();
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;

  const char* c_str() const { return bytes_.get(); }
  std::size_t length() const { return length_; }

  // For tests: called with the bytes after they were overwritten and before
  // they are released.
  using WipeObserver = void (*)(const unsigned char* bytes, std::size_t size);
  static void setWipeObserver(WipeObserver observer);

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t length_;
};

}  // namespace quarn

#endif  // QUARN_PLUGIN_SECRET_H
