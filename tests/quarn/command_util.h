// Running the quarn command in the command tests.
#ifndef QUARN_TESTS_QUARN_COMMAND_UTIL_H_
#define QUARN_TESTS_QUARN_COMMAND_UTIL_H_

#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/slapd_fixture.h"

namespace quarn::test {

// Runs the quarn command, or another program, for a test and hands back its exit status with what
// it printed. Quarn and QuarnSplit both put QUARN_COMMAND_PATH in front of the arguments: the
// first goes through RunProgram and gets one merged text, the second through RunSplit, which
// spawns the child on three pipes and gathers its two outputs apart. The remaining helpers turn
// files and bytes into strings, count matches and give a test a folder that lives as long as its
// object.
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

// A program's standard output and error apart; `input` is its standard
// input.  status -1 when it cannot be run.
struct SplitRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `argv` must hold at least the program, which posix_spawnp looks up on PATH. The status also
// stays -1 when a signal ends the child.
inline SplitRun RunSplit(const std::vector<std::string>& argv, const std::string& input = "") {
  SplitRun r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0) return r;
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // These closes run in the child after the three dup2 steps. A child that kept in[1] would itself
  // hold a writer of its standard input and never see its end.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; with its own writers still open, the reads below would
  // never meet the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc == 0 && !input.empty()) {
    ssize_t n = write(in[1], input.data(), input.size());
    (void)n;
  }
  // Ends the child's standard input, also when `input` is empty.
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_fds = 2;
  // Both pipes are drained in one loop, so a child that fills one of them is not stuck while the
  // parent waits on the other.
  while (rc == 0 && open_fds > 0 && poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        // poll passes over an entry with a negative descriptor, so a finished pipe no longer wakes
        // the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  return r;
}

inline SplitRun QuarnSplit(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), QUARN_COMMAND_PATH);
  return RunSplit(args, input);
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
  // Steps on by one byte, so overlapping matches count: "aa" is found twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A folder under /tmp that is removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the final name over the X's, which needs a writable array. On failure path_
    // stays empty and the destructor removes nothing.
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
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the mode changes.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // Sets the exact mode whatever the umask, also on a file that was there before.
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_QUARN_COMMAND_UTIL_H_
