// Running the quarn command in the command tests.
#ifndef QUARN_TESTS_QUARN_COMMAND_UTIL_H_
#define QUARN_TESTS_QUARN_COMMAND_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/slapd_fixture.h"

namespace quarn::test {

struct CommandRun {
  int status;
  std::string output;  // standard output and error together
};

inline CommandRun Quarn(std::vector<std::string> args) {
  args.insert(args.begin(), QUARN_COMMAND_PATH);
  CommandRun r;
  r.status = RunProgram(args, &r.output);
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

inline std::string StringOf(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A folder under /tmp that is removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    char dir[] = "/tmp/quarn-cmd-XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
  }
  ~ScratchDir() {
    if (!path_.empty()) RunProgram({"rm", "-rf", path_});
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes NAME in the folder with `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_QUARN_COMMAND_UTIL_H_
