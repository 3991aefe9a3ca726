#include "secret.h"

#include <string.h>

#include <atomic>

namespace quarn {
namespace {
std::atomic<SecretCopy::WipeObserver> g_wipe_observer{nullptr};
}  // namespace

SecretCopy::SecretCopy(const void* bytes, std::size_t length)
    : bytes_(new char[length + 1]), length_(length) {
  if (length != 0) memcpy(bytes_.get(), bytes, length);
  bytes_[length] = '\0';
}

SecretCopy::~SecretCopy() {
  // explicit_bzero: a store the compiler may not drop although the memory is
  // released right after.
  explicit_bzero(bytes_.get(), length_ + 1);
  if (WipeObserver observer = g_wipe_observer.load()) {
    observer(reinterpret_cast<const unsigned char*>(bytes_.get()), length_ + 1);
  }
}

void SecretCopy::setWipeObserver(WipeObserver observer) { g_wipe_observer.store(observer); }

}  // namespace quarn
