// Bind passwords of the quarn command: read from a file or a prompt into
// memory that is overwritten when it goes.
#ifndef QUARN_TOOLS_QUARN_PASSWORD_H
#define QUARN_TOOLS_QUARN_PASSWORD_H

#include <cstddef>
#include <string>

namespace quarn::tool {

// A password in memory that is overwritten when it goes.
class Password {
 public:
  Password() = default;
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password() { Wipe(); }
  std::string& text() { return text_; }
  // Appends bytes; storage that is outgrown is wiped before it is released,
  // so no copy is left behind in freed memory.
  void Append(const char* bytes, std::size_t length);
  void Wipe();

 private:
  std::string text_;
};

// Largest password file read.
inline constexpr std::size_t kMaxPasswordFile = 4096;

// Reads the file with plain read(2) into the password's own storage, so that
// no stream buffer left behind holds a copy.  The whole file is the
// password, a trailing line break included.  False, with the reason in
// *why, when the file cannot be read, is not a regular file, is larger than
// kMaxPasswordFile or holds a zero byte.  When users other than the owner
// may read the file, *warning (when given) says so.
bool ReadPasswordFile(const std::string& path, Password* pw, std::string* why,
                      std::string* warning = nullptr);

// Prompts on the terminal (standard error and input without one) with echo
// off; false when nothing could be read.
bool PromptPassword(Password* pw);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_PASSWORD_H
