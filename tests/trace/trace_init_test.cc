// The one-time set-up of the trace from LDAP_DEBUG, LDAP_DEBUG_FILE and
// LDAP_DEBUG_TIME.  It runs once per process, so every case runs it in a
// child process of its own and reports back through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "src/libraries/libdebug/debug.h"

namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child and returns what it returned.  The child
// starts with LDAP_DEBUG, LDAP_DEBUG_FILE and LDAP_DEBUG_TIME unset.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Output still buffered here would be copied into the child by fork and written a second time
  // when the child flushes its own streams, so the buffers are emptied first.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    unsetenv("LDAP_DEBUG");
    unsetenv("LDAP_DEBUG_FILE");
    unsetenv("LDAP_DEBUG_TIME");
    std::string out = body();
    std::fflush(nullptr);
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    // _exit skips the exit handlers and static destructors copied from the test process, and it
    // flushes nothing, which is why the streams are flushed explicitly above.
    _exit(0);
  }
  // The read below reaches end of file only when every copy of the write end is closed, so the
  // parent must give up its own copy first or it would wait forever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // The child is reaped only after the pipe is drained. In the other order a child with more
  // output than the pipe holds would block in write while the parent blocked in waitpid.
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal fails here too. EXPECT is used because the ASSERT macros cannot
  // stand in a function that returns a string.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
  return out;
}

std::string MaskAfterInit(const char* ldap_debug) {
  return InChild([&] {
    if (ldap_debug != nullptr) setenv("LDAP_DEBUG", ldap_debug, 1);
    ldap_trace_init();
    return std::to_string(ldap_trace_mask());
  });
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test a temporary directory made in the parent. Children write into it, and the parent
// reads the files after InChild has waited for the child.
class TraceInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TraceInitTest, LdapDebugSetsTheMaskOnlyWhenValid) {
  // The expected mask is the decimal text that MaskAfterInit sends back: 0x12 is 16 + 2 = 18, and
  // -1 becomes 2^32 - 1 = 4294967295. Refused text and a lone '-' both end as 0.
  struct Case {
    const char* value;
    const char* mask;
  };
  const Case cases[] = {
      {nullptr, "0"}, {"1", "1"}, {"-1", "4294967295"}, {"-", "0"},
      {"12a", "0"},   {"", "0"},  {"0x12", "18"},       {"36865", "36865"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(MaskAfterInit(c.value), c.mask);
  }
}

TEST_F(TraceInitTest, InvalidLdapDebugTurnsOffAMaskSetEarlier) {
  EXPECT_EQ(InChild([] {
              // The nonzero start value gives the case its meaning: had the invalid text been
              // merely ignored, the child would report 16 instead of 0.
              ldap_trace_set_mask(0x10);
              setenv("LDAP_DEBUG", "12a", 1);
              ldap_trace_init();
              return std::to_string(ldap_trace_mask());
            }),
            "0");
}

TEST_F(TraceInitTest, RunsOncePerProcess) {
  EXPECT_EQ(InChild([] {
              setenv("LDAP_DEBUG", "16", 1);
              ldap_trace_init();
              setenv("LDAP_DEBUG", "1", 1);
              ldap_trace_init();  // the mask is not read again
              return std::to_string(ldap_trace_mask());
            }),
            "16");
}

TEST_F(TraceInitTest, OutputIsAppendedToLdapDebugFile) {
  fs::path file = dir_ / "trace.log";
  std::ofstream(file) << "earlier line\n";
  std::string child_stderr = InChild([&] {
    // Standard error must stay silent while the file is open.
    std::string err = (dir_ / "stderr").string();
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    setenv("LDAP_DEBUG_FILE", file.c_str(), 1);
    setenv("LDAP_DEBUG", "1", 1);
    setenv("LDAP_DEBUG_TIME", "FALSE", 1);
    ldap_trace_init();
    ldap_trace(LDAP_TRC_FLOW, "ldap_init: defhost=%s, defport=%d\n", "(null)", 389);
    return std::string();
  });
  EXPECT_EQ(child_stderr, "");
  std::string log = ReadFile(file);
  // The reading of the environment during the set-up is traced once the mask
  // is on: LDAP_DEBUG_TIME is read after it.
  EXPECT_EQ(log.rfind("earlier line\n", 0), 0u) << log;
  EXPECT_NE(log.find(" ldap_getenv: LDAP_DEBUG_TIME=FALSE\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ldap_init: defhost=(null), defport=389\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dir_ / "stderr"), "");
}

// The trace holds DNs and filters: a file it creates is private, whatever
// the umask, and a link planted at the name is never followed to make a
// file; an existing file the user named (or a link to one) is appended to.
TEST_F(TraceInitTest, TraceFileIsPrivateAndNeverMadeThroughALink) {
  auto trace_into = [&](const fs::path& name) {
    InChild([&] {
      umask(0);
      setenv("LDAP_DEBUG_FILE", name.c_str(), 1);
      setenv("LDAP_DEBUG", "1", 1);
      ldap_trace_init();
      ldap_trace(LDAP_TRC_FLOW, "traced line\n");
      return std::string();
    });
  };
  fs::path fresh = dir_ / "fresh.log";
  trace_into(fresh);
  struct stat st;
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(fresh).find("traced line"), std::string::npos);

  // A dangling link: its target is not created.
  fs::path target = dir_ / "victim";
  fs::path planted = dir_ / "planted.log";
  fs::create_symlink(target, planted);
  trace_into(planted);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(planted));

  // An existing file the user named through a link is the job: appended.
  std::ofstream(dir_ / "kept.log") << "kept\n";
  fs::path named = dir_ / "named.log";
  fs::create_symlink(dir_ / "kept.log", named);
  trace_into(named);
  std::string kept = ReadFile(dir_ / "kept.log");
  EXPECT_EQ(kept.rfind("kept\n", 0), 0u);
  EXPECT_NE(kept.find("traced line"), std::string::npos);
}

TEST_F(TraceInitTest, UnopenableFileSendsOutputToStandardError) {
  InChild([&] {
    std::string err = (dir_ / "stderr").string();
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    setenv("LDAP_DEBUG_FILE", (dir_ / "no-such-dir" / "trace.log").c_str(), 1);
    setenv("LDAP_DEBUG", "32768", 1);
    setenv("LDAP_DEBUG_TIME", "FALSE", 1);
    ldap_trace_init();
    ldap_trace(LDAP_TRC_ERROR, "Error - something %d\n", 7);
    return std::string();
  });
  EXPECT_EQ(ReadFile(dir_ / "stderr").find("T"), 0u);
  std::string err = ReadFile(dir_ / "stderr");
  EXPECT_NE(err.find(" Error - something 7\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

TEST_F(TraceInitTest, OnlyExactlyFalseTurnsTimestampsOff) {
  struct Case {
    const char* value;
    bool stamped;
  };
  const Case cases[] = {
      {nullptr, true}, {"false", true}, {"FALSE ", true}, {"NO", true}, {"FALSE", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    fs::path file = dir_ / "t.log";
    // The cases share one file name and the trace appends, so the output of the previous case has
    // to be removed first.
    fs::remove(file);
    InChild([&] {
      setenv("LDAP_DEBUG_FILE", file.c_str(), 1);
      if (c.value != nullptr) setenv("LDAP_DEBUG_TIME", c.value, 1);
      ldap_trace_init();
      // The mask is raised only after the set-up, which keeps the reads of the environment out of
      // the log and leaves the message as its only line.
      ldap_trace_set_mask(1);
      ldap_trace(LDAP_TRC_FLOW, "message\n");
      return std::string();
    });
    std::string log = ReadFile(file);
    // "ddd:hh:mm:ss T<id> message"
    bool stamped = log.size() > 13 && log[3] == ':' && log[6] == ':' && log[9] == ':' &&
                   log[12] == ' ' && log[13] == 'T';
    EXPECT_EQ(stamped, c.stamped) << log;
    // A stamp of 12 characters and a blank put the 'T' at offset 13; without a stamp it is at 0.
    EXPECT_EQ(log.find('T'), c.stamped ? 13u : 0u) << log;
  }
}

TEST_F(TraceInitTest, LdapDebugTimeIsReadOnEveryCallAndNeverTurnsBackOn) {
  fs::path file = dir_ / "t.log";
  InChild([&] {
    setenv("LDAP_DEBUG_FILE", file.c_str(), 1);
    ldap_trace_init();
    // LDAP_DEBUG is unset, so the first call leaves the mask at 0. The later calls do not read it
    // again, and the value set here lasts.
    ldap_trace_set_mask(1);
    ldap_trace_set_clock_for_testing([] { return static_cast<time_t>(0); });
    ldap_trace(LDAP_TRC_FLOW, "first\n");
    setenv("LDAP_DEBUG_TIME", "FALSE", 1);
    ldap_trace_init();
    ldap_trace(LDAP_TRC_FLOW, "second\n");
    unsetenv("LDAP_DEBUG_TIME");
    ldap_trace_init();
    ldap_trace(LDAP_TRC_FLOW, "third\n");
    return std::string();
  });
  std::string log = ReadFile(file);
  // The parent does not know the child's thread id, so it is cut from the first line: in
  // "000:00:00:00 T123 first" the blank after offset 13 is at 17, giving the four characters T123.
  std::string tid = log.substr(13, log.find(' ', 13) - 13);  // "T<id>"
  // The read of "FALSE" is itself traced while the stamps are still on.
  EXPECT_EQ(log, "000:00:00:00 " + tid + " first\n" + "000:00:00:00 " + tid +
                     " ldap_getenv: LDAP_DEBUG_TIME=FALSE\n" + tid + " second\n" + tid +
                     " ldap_getenv: LDAP_DEBUG_TIME=NULL\n" + tid + " third\n");
}

TEST_F(TraceInitTest, EveryMessageAndDumpIsFlushedAtOnce) {
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump" : "message");
    fs::path file = dir_ / (dump ? "dump.log" : "message.log");
    // The return type is spelled out because the body leaves through _exit and has no return
    // statement to deduce it from.
    InChild([&]() -> std::string {
      setenv("LDAP_DEBUG_FILE", file.c_str(), 1);
      setenv("LDAP_DEBUG", "1", 1);
      setenv("LDAP_DEBUG_TIME", "FALSE", 1);
      ldap_trace_init();
      const char bytes[2] = {'o', 'k'};
      if (dump)
        ldap_trace_dump(bytes, 2, nullptr);
      else
        ldap_trace(LDAP_TRC_FLOW, "before the end\n");
      _exit(0);  // dies without flushing or closing any stream
    });
    std::string log = ReadFile(file);
    EXPECT_NE(log.find(dump ? ":\t|0000|6F6B " : " before the end\n"), std::string::npos) << log;
    EXPECT_TRUE(!log.empty() && log.back() == '\n') << log;
  }
}

TEST_F(TraceInitTest, ChildProcessTracesWithItsOwnThreadId) {
  // Asked for before the fork, so that an id remembered in the parent would be inherited by the
  // child and show up as a mismatch.
  int parent = ldap_trace_thread_id();
  // The child's only thread has the id of the process.
  std::string child = InChild(
      [] { return std::to_string(ldap_trace_thread_id()) + " " + std::to_string(getpid()); });
  std::string id = child.substr(0, child.find(' '));
  EXPECT_EQ(id, child.substr(child.find(' ') + 1));
  EXPECT_NE(id, std::to_string(parent));
}

}  // namespace
