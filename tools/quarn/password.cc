#include "tools/quarn/password.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace quarn::tool {

void Password::Append(const char* bytes, std::size_t length) {
  if (text_.size() + length > text_.capacity()) {
    std::string larger;
    larger.reserve(std::max<std::size_t>(256, 2 * (text_.size() + length)));
    larger.append(text_);
    if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    text_.swap(larger);
  }
  text_.append(bytes, length);
}

void Password::Wipe() {
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

bool ReadPasswordFile(const std::string& path, Password* pw, std::string* why,
                      std::string* warning) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the file is
  // checked to be a regular one before anything is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("cannot open it: ") + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "not a regular file";
    return false;
  }
  if (warning != nullptr && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *warning = std::string("can be read by users other than its owner (mode ") + mode +
               "): chmod go-rwx it";
  }
  if (st.st_size > static_cast<off_t>(kMaxPasswordFile)) {
    close(fd);
    *why = "larger than " + std::to_string(kMaxPasswordFile) + " bytes";
    return false;
  }
  char chunk[256];
  bool ok = true;
  std::size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot read it: ") + strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxPasswordFile) {  // grew while being read
      *why = "larger than " + std::to_string(kMaxPasswordFile) + " bytes";
      ok = false;
      break;
    }
    if (memchr(chunk, 0, static_cast<std::size_t>(n)) != nullptr) {
      // A password sent as a C string would end at the zero byte.
      *why = "it holds a zero byte";
      ok = false;
      break;
    }
    pw->Append(chunk, static_cast<std::size_t>(n));
  }
  explicit_bzero(chunk, sizeof chunk);
  close(fd);
  if (!ok) {
    pw->Wipe();
    return false;
  }
  // The whole file is the password, a trailing line break too, as with the
  // usual LDAP tools (printf '%s' secret > file writes one without).
  return true;
}

bool PromptPassword(Password* pw) {
  FILE* tty = fopen("/dev/tty", "r+");
  FILE* in = tty != nullptr ? tty : stdin;
  FILE* out = tty != nullptr ? tty : stderr;
  fputs("Enter LDAP password: ", out);
  fflush(out);
  termios saved;
  bool restore = tcgetattr(fileno(in), &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(in), TCSAFLUSH, &quiet);
  }
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') {
    char byte = static_cast<char>(c);
    pw->Append(&byte, 1);
  }
  if (restore) tcsetattr(fileno(in), TCSAFLUSH, &saved);
  fputs("\n", out);
  if (tty != nullptr) fclose(tty);
  return c != EOF || !pw->text().empty();
}

}  // namespace quarn::tool
