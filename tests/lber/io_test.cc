// ber_get_next, ber_flush and the socket primitives, over socketpairs and
// a real TCP loopback connection.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

using quarn::test::Bytes;
using quarn::test::hex;

namespace {

// A connected pair of Unix stream sockets; [0] is ours, [1] the peer.
struct Pair {
  // If socketpair fails, both ends become -1, which the destructor skips, so a failed setup closes
  // no foreign descriptor.
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_peer() {
    close(fd[1]);
    // The -1 tells the destructor that this end is gone; closing the same number twice could hit a
    // descriptor opened in between.
    fd[1] = -1;
  }
  void send_all(const Bytes& b) const { send_all(b.data(), b.size()); }
  // The peer end stays blocking, so a send larger than the socket buffers waits until someone
  // reads. Tests that send that much must call this from a second thread.
  void send_all(const unsigned char* p, size_t n) const {
    while (n > 0) {
      ssize_t w = write(fd[1], p, n);
      // A failing ASSERT leaves only this function, not the test that called it.
      ASSERT_GT(w, 0);
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  int fd[2];
};

// The current flags are read first so that O_NONBLOCK is added to them instead of replacing them.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Declare it after the Pair it uses: destruction runs in reverse order, so the stream is freed
// while its descriptor is still open.
struct StreamOwner {
  explicit StreamOwner(int sd) : st(ber_stream_new(sd)) {}
  ~StreamOwner() { ber_stream_free(st); }
  Stream* st;
};

// A message of exactly `total` bytes: a SEQUENCE holding one OCTET STRING.
Bytes message_of(size_t content, unsigned char fill = 'm') {
  // The argument counts only the OCTET STRING's contents; both headers come on top. 100 gives 2 +
  // 2 + 100 = 104 bytes, and 4092 gives 4 + 4 + 4092 = 4100, since longer lengths need longer
  // headers.
  BerElement* w = ber_alloc_t(LBER_USE_DER);
  std::string s(content, static_cast<char>(fill));
  EXPECT_GT(ber_printf(w, "{o}", s.data(), static_cast<ber_len_t>(s.size())), 0);
  Bytes out = quarn::test::written(w);
  ber_free(w, 1);
  return out;
}

// A message received into a fresh element, released at scope end.
struct Received {
  Received() { ber_zero_init(&ber, 0); }
  // The element is a member, so only its buffer is released. After a refused header ber_start is
  // still null, which free accepts.
  ~Received() { free(ber.ber_start); }
  Bytes contents() const { return Bytes(ber.ber_start, ber.ber_limit); }
  BerElement ber;
};

// The secure-socket table, faked over the plain descriptor so that tests
// can count reads and writes and inject result codes.
struct FakeSecure {
  // The callbacks are plain functions that ignore their first argument, so their state has to be
  // static. Two fakes alive at once would share it, and the constructor resets it for each test.
  static std::atomic<int> reads, writes;
  static int read_rc, write_rc;
  static int fd;
  static int soc_read(void*, char* buf, int len, int* count) {
    ++reads;
    // The call is counted before an injected code is returned, and *count is left untouched on
    // this path.
    if (read_rc != 0) return read_rc;
    ssize_t r = read(fd, buf, static_cast<size_t>(len));
    *count = r > 0 ? static_cast<int>(r) : 0;
    // End of stream and a failed read both turn into 406.
    return r > 0 ? 0 : 406;
  }
  static int soc_write(void*, char* buf, int len, int* count) {
    ++writes;
    if (write_rc != 0) return write_rc;
    ssize_t w = write(fd, buf, static_cast<size_t>(len));
    *count = w > 0 ? static_cast<int>(w) : 0;
    // Even a failed write reports success here, with a count of 0: the caller sees no progress,
    // not an error code.
    return 0;
  }
  static const char* rc_name(int rc) { return rc == 402 ? "VOR_SOC_ERR_IO" : "VOR_OTHER"; }

  explicit FakeSecure(Stream* st) {
    reads = writes = 0;
    read_rc = write_rc = 0;
    // The callbacks do their I/O on this copy of the stream's own descriptor, so the bytes still
    // travel through the Pair.
    fd = st->st_socket;
    LberSecureSocketOps ops{soc_read, soc_write, rc_name, nullptr};
    ber_set_secure_socket_ops(&ops);
    // A non-null st_ssl sends the stream's I/O through the table. The address of fd will do,
    // because the callbacks never look at the pointer they are given.
    st->st_ssl = &fd;
  }
  // The table is set for the whole process, not per stream, so it has to be withdrawn before
  // another test runs. st_ssl stays set on the stream.
  ~FakeSecure() { ber_set_secure_socket_ops(nullptr); }
};
std::atomic<int> FakeSecure::reads{0}, FakeSecure::writes{0};
int FakeSecure::read_rc = 0, FakeSecure::write_rc = 0, FakeSecure::fd = -1;

TEST(BerIo, MessageOf20000BytesTakesThreeRefills) {
  Pair p;
  StreamOwner s(p.fd[0]);
  FakeSecure counting(s.st);
  Bytes msg = message_of(20000 - 8);  // 30 82 xx xx 04 82 xx xx + contents
  ASSERT_EQ(msg.size(), 20000u);
  // The whole message is waiting in the socket before the first read, so the number of reads
  // depends on how much each one asks for and not on timing.
  p.send_all(msg);
  Received r;
  ber_len_t len = 0;
  ASSERT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_SEQUENCE);
  // The length leaves out the outer header of 4 bytes: 20000 - 4 = 19996.
  EXPECT_EQ(len, 20000u - 4);
  EXPECT_EQ(r.contents(), Bytes(msg.begin() + 4, msg.end()));
  EXPECT_EQ(FakeSecure::reads.load(), 3);
  // While a read is unfinished ber_flushpos marks where to go on; null means that the message is
  // complete.
  EXPECT_EQ(r.ber.ber_flushpos, nullptr);
  EXPECT_EQ(r.ber.ber_cur, r.ber.ber_start);
  // The buffer holds one byte more than the contents, a terminating zero at index len.
  EXPECT_EQ(r.ber.ber_start[len], '\0');
}

TEST(BerIo, TwoMessagesInOneSegmentNeedOneRead) {
  Pair p;
  StreamOwner s(p.fd[0]);
  FakeSecure counting(s.st);
  Bytes a = hex("30 03 02 01 01"), b = hex("30 05 02 01 02 05 00");
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  p.send_all(both);
  ber_len_t len;
  {
    Received r;
    ASSERT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_SEQUENCE);
    EXPECT_EQ(len, 3u);
  }
  // One read took all 12 bytes, 5 of the first message and 7 of the second. The rest must stay in
  // the stream, not in the element, because the element is released here.
  EXPECT_EQ(FakeSecure::reads.load(), 1);
  {
    Received r;
    ASSERT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_SEQUENCE);
    EXPECT_EQ(len, 5u);
    ber_int_t id = 0;
    // The result belongs to the last letter: "i" reads 02 01 02, then "n" reads 05 00 and yields
    // LBER_NULL.
    EXPECT_EQ(ber_scanf(&r.ber, "in", &id), LBER_NULL);
    EXPECT_EQ(id, 2);
  }
  EXPECT_EQ(FakeSecure::reads.load(), 1);
}

TEST(BerIo, PeerClosingMidMessageLeavesResumePoint) {
  Pair p;
  StreamOwner s(p.fd[0]);
  Bytes msg = message_of(100);
  // The message has 104 bytes, so 50 of them are the 2 header bytes and 48 of the 102 content
  // bytes.
  p.send_all(msg.data(), 50);
  p.close_peer();
  Received r;
  ber_len_t len;
  EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_ERROR);
  ASSERT_NE(r.ber.ber_flushpos, nullptr);
  EXPECT_EQ(r.ber.ber_flushpos - r.ber.ber_start, 50 - 2);  // header of 2 bytes
  EXPECT_EQ(r.ber.ber_msglen, 102u);
}

TEST(BerIo, UnfinishedReadContinuesOnNextCall) {
  // The message arrives in pieces on a non-blocking socket: each call that
  // runs out of bytes fails and keeps its place.
  Bytes msg = message_of(30000);
  struct Row {
    // Both are offsets into the message of 30008 bytes, whose header takes 4. The split at 5
    // leaves a single content byte for the first call; the last row has equal offsets and so sends
    // only two pieces.
    size_t split1, split2;
  } rows[] = {{5, 6}, {4000, 4001}, {8200, 20000}, {msg.size() - 1, msg.size() - 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.split1);
    Pair p;
    set_nonblocking(p.fd[0]);
    StreamOwner s(p.fd[0]);
    Received rec;
    ber_len_t len = 0;
    p.send_all(msg.data(), r.split1);
    EXPECT_EQ(ber_get_next(s.st, &len, &rec.ber), LBER_ERROR);
    p.send_all(msg.data() + r.split1, r.split2 - r.split1);
    // With equal splits nothing new was sent, so the middle call is left out.
    if (r.split2 > r.split1) {
      EXPECT_EQ(ber_get_next(s.st, &len, &rec.ber), LBER_ERROR);
    }
    p.send_all(msg.data() + r.split2, msg.size() - r.split2);
    // The same stream and the same element must be passed again, since the place reached is kept
    // in them and not in the caller.
    ASSERT_EQ(ber_get_next(s.st, &len, &rec.ber), LBER_SEQUENCE);
    // The call that completes the message reports the full content length, not just the part it
    // read itself.
    EXPECT_EQ(len, msg.size() - 4);
    EXPECT_EQ(rec.contents(), Bytes(msg.begin() + 4, msg.end()));
  }
}

TEST(BerIo, AnnouncedLengthIsNotAllocatedUpFront) {
  Pair p;
  StreamOwner s(p.fd[0]);
  // 4 GiB - 2 announced, ten bytes sent, to a stream that accepts that much.
  ber_stream_set_read_limits(s.st, LBER_MAX_MESSAGE_LEN, nullptr);
  p.send_all(hex("30 84 FF FF FF FE 01 02 03 04 05 06 07 08 09 0A"));
  p.close_peer();
  Received r;
  ber_len_t len = 0;
  EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_ERROR);
  // The announced length is handed out even though the read fails.
  EXPECT_EQ(len, 0xFFFFFFFEu);
  // Ten bytes arrived, so the buffer must not have grown past its first allocation, whatever the
  // header announced.
  EXPECT_LE(static_cast<size_t>(r.ber.ber_limit - r.ber.ber_start), size_t{LBER_MSG_INITIAL_ALLOC});
  EXPECT_EQ(r.ber.ber_flushpos - r.ber.ber_start, 10);
}

TEST(BerIo, MessagesLargerThanTheLimitAreRefusedBeforeAnyContentIsRead) {
  struct Row {
    ber_len_t limit;  // 0: the default
    const char* header;
  } rows[] = {
      {0, "30 84 10 00 00 01"},  // 256 MiB + 1
      {0, "30 84 FF FF FF FE"},  // 4 GiB - 2
      {4096, "30 82 10 01"},     // 4097 under a limit of 4096
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    Pair p;
    StreamOwner s(p.fd[0]);
    ber_stream_set_read_limits(s.st, row.limit, nullptr);
    // Only the header is sent and the peer stays open. A reader that went on to the contents would
    // block here instead of failing.
    p.send_all(hex(row.header));
    Received r;
    ber_len_t len = 0;
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_ERROR);
    EXPECT_EQ(errno, EMSGSIZE);
    // No buffer exists yet, so the refusal came before any allocation.
    EXPECT_EQ(r.ber.ber_start, nullptr);
  }
  // Exactly at the limit is accepted.
  Pair p;
  StreamOwner s(p.fd[0]);
  ber_stream_set_read_limits(s.st, 4096, nullptr);
  // 4092 content bytes plus the inner header of 4 make an announced length of 4096, equal to the
  // limit; 4097 is refused above.
  Bytes m = message_of(4096 - 4);  // announces 4096
  ASSERT_EQ(m.size(), 4096u + 4);
  p.send_all(m);
  Received r;
  ber_len_t len = 0;
  EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), 0x30u);
}

TEST(BerIo, DeadlineEndsTheWaitForTheRestOfAMessage) {
  // Half a message, or a header alone, and then nothing: the read gives up
  // at the deadline instead of waiting for the rest.
  for (const char* part : {"30 0A 04 08 41 42", "30 84 FF", "30 84 00 00 10 00 04"}) {
    SCOPED_TRACE(part);
    Pair p;
    StreamOwner s(p.fd[0]);
    struct timespec at;
    // The deadline is a point in time on the monotonic clock, not a duration, so it is built from
    // the current reading plus 200 ms.
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_nsec += 200 * 1000 * 1000;
    // tv_nsec must stay below one second: 900000000 + 200000000 = 1100000000 becomes 100000000
    // with one second carried.
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      ++at.tv_sec;
    }
    // A limit of 0 keeps the default. The socket is blocking and the peer stays open, so nothing
    // but the deadline can end the read.
    ber_stream_set_read_limits(s.st, 0, &at);
    p.send_all(hex(part));
    Received r;
    ber_len_t len = 0;
    errno = 0;
    EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_ERROR);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
}

TEST(BerIo, MemoryFollowsTheBytesThatArrive) {
  Pair p;
  StreamOwner s(p.fd[0]);
  // 16 MiB announced; 300 KB arrive before the peer closes.
  std::thread writer([&] {
    Bytes hdr = hex("30 84 01 00 00 00");
    // The header announces 0x01000000 = 16777216 bytes. The sending runs in its own thread because
    // 300000 bytes may not fit in the socket buffers before the reader starts.
    p.send_all(hdr);
    Bytes body(300000, 0x41);
    p.send_all(body);
    p.close_peer();
  });
  Received r;
  ber_len_t len;
  EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_ERROR);
  writer.join();
  EXPECT_EQ(r.ber.ber_flushpos - r.ber.ber_start, 300000);
  // The bound leaves room for a buffer that doubles as it fills: at most 608192 bytes here, far
  // below the 16 MiB announced.
  EXPECT_LE(r.ber.ber_limit - r.ber.ber_start, 2 * 300000 + 8192);
}

TEST(BerIo, MalformedHeadersFail) {
  struct Row {
    const char* bytes;
    const char* why;
  } rows[] = {
      {"30 85 00 00 00 00 01 05", "five length bytes"},
      {"30 84 FF FF FF FF", "length 0xFFFFFFFF"},
      {"3F 81 81 81 01 00", "tag longer than four bytes"},
      {"30", "closed inside the header"},
      {"", "closed before anything"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Pair p;
    StreamOwner s(p.fd[0]);
    p.send_all(hex(r.bytes));
    // Closing matters for the last two rows: their bytes are merely too few, and an open peer
    // would keep the reader waiting.
    p.close_peer();
    Received rec;
    ber_len_t len;
    EXPECT_EQ(ber_get_next(s.st, &len, &rec.ber), LBER_ERROR);
    EXPECT_EQ(rec.ber.ber_start, nullptr);
  }
}

TEST(BerIo, HighTagAndEmptyMessages) {
  Pair p;
  StreamOwner s(p.fd[0]);
  p.send_all(hex("7F 81 01 00 30 00"));
  // Starts at a value other than 0 so that the check below proves the length was written.
  ber_len_t len = 9;
  {
    Received r;
    // The tag is the header's tag octets in order, first octet highest: 7F 81 01 gives 0x7F8101.
    // The 00 after them is the length.
    EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), 0x7F8101u);
    EXPECT_EQ(len, 0u);
  }
  {
    Received r;
    EXPECT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_SEQUENCE);
    EXPECT_EQ(r.ber.ber_cur, r.ber.ber_limit);
  }
}

// A real TCP connection on 127.0.0.1: a large request flushed by one
// thread, read back message by message by another.
TEST(BerIo, TcpLoopbackRoundTrip) {
  int lsn = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsn, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below fetches the number for connect.
  addr.sin_port = 0;
  ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lsn, 1), 0);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  int cli = socket(AF_INET, SOCK_STREAM, 0);
  // The connection completes in the listen queue before accept is called, so one thread can do
  // both ends.
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int srv = accept(lsn, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  close(lsn);

  const int kMessages = 5;
  std::string big(700000, 'B');
  // Five messages of about 700000 bytes can exceed what the sockets buffer, so writing and reading
  // have to overlap.
  std::thread writer([&] {
    StreamOwner out(cli);
    for (int i = 0; i < kMessages; ++i) {
      BerElement* e = ber_alloc_t(LBER_USE_DER);
      // The id rises and the contents shrink by one byte per message, so a lost, repeated or
      // misaligned message shows up in the checks below.
      ASSERT_GT(ber_printf(e, "{it{o}}", i + 1, 0x63u, big.data(),
                           static_cast<ber_len_t>(big.size() - i)),
                0);
      // A successful flush with 1 as last argument also frees the element, which is why the loop
      // doesn't.
      ASSERT_EQ(ber_flush(out.st, e, 1), 0);
    }
  });
  StreamOwner in(srv);
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    Received r;
    ber_len_t len;
    ASSERT_EQ(ber_get_next(in.st, &len, &r.ber), LBER_SEQUENCE);
    ber_int_t id = 0;
    struct berval v {};
    ASSERT_NE(ber_scanf_w(&r.ber, "i{o}", &id, &v), LBER_ERROR);
    EXPECT_EQ(id, i + 1);
    EXPECT_EQ(v.bv_len, big.size() - static_cast<size_t>(i));
    EXPECT_EQ(std::string(v.bv_val, 10), "BBBBBBBBBB");
    // "o" allocates the value, and the caller has to free it.
    free(v.bv_val);
  }
  // The thread uses cli and big through references, so it must end before the descriptor is closed
  // and the locals go away.
  writer.join();
  close(cli);
  close(srv);
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one position after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(BerIo, FlushToAPeerThatDoesNotReadTimesOutThenResumes) {
  Pair p;
  set_nonblocking(p.fd[0]);
  int small = 4096;
  // A small send buffer and a peer that doesn't read make sure that the message of about 2 MB gets
  // stuck partway.
  setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  StreamOwner s(p.fd[0]);
  Bytes msg = message_of(2'000'000, 'f');
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  std::string body(2'000'000, 'f');
  ASSERT_GT(ber_printf(e, "{o}", body.data(), static_cast<ber_len_t>(body.size())), 0);
  ASSERT_EQ(quarn::test::written(e), msg);
  {
    quarn::test::TraceCapture trace(0x0008);
    // After the failure the element still belongs to the caller, and the second flush below needs
    // it.
    EXPECT_EQ(ber_flush(s.st, e, 1), -1);  // not freed after a failure
    std::string t = trace.Text();
    std::string sd = std::to_string(p.fd[0]);
    // Not each retry is reported, only the first and then every tenth: ten lines up to the limit
    // of 100.
    for (int k : {1, 11, 21, 31, 41, 51, 61, 71, 81, 91}) {
      SCOPED_TRACE(k);
      // The words on both sides of the number keep a search for 1 from also matching 11.
      EXPECT_EQ(count_of(t, "Warning: write to sd=" + sd + " retried " + std::to_string(k) +
                                " times...\n"),
                1u);
    }
    EXPECT_EQ(count_of(t, "retried"), 10u);
    EXPECT_EQ(count_of(t, "ERROR: write to sd=" + sd + " TIMED OUT!\n"), 1u);
  }
  ASSERT_NE(e->ber_flushpos, nullptr);
  // Part of the message went out before the timeout, so the resume point lies past the start.
  EXPECT_GT(e->ber_flushpos, e->ber_start);

  // Now the peer reads: the second flush continues where the first stopped.
  Bytes got;
  std::thread reader([&] {
    unsigned char buf[65536];
    while (got.size() < msg.size()) {
      ssize_t r = read(p.fd[1], buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
  });
  {
    quarn::test::TraceCapture trace(0x0010);
    // This success frees e, so it must not be touched afterwards.
    EXPECT_EQ(ber_flush(s.st, e, 1), 0);
    EXPECT_NE(trace.Text().find(" (re-flush)\n"), std::string::npos);
  }
  // got is filled without a lock; it may be read only once the thread has ended.
  reader.join();
  EXPECT_EQ(got, msg);
}

TEST(BerIo, FlushToAClosedPeerFailsWithoutSignal) {
  Pair p;
  p.close_peer();
  StreamOwner s(p.fd[0]);
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  ASSERT_GT(ber_printf(e, "{i}", 1), 0);
  EXPECT_EQ(ber_flush(s.st, e, 1), -1);
  // Nothing was sent, so the resume point is the very start. The failed flush did not free the
  // element, hence the ber_free below.
  EXPECT_EQ(e->ber_flushpos, e->ber_start);
  ber_free(e, 1);
}

TEST(BerIo, PlainWritesGoOutInPiecesOf65535) {
  Pair p;
  int big = 1 << 20;
  // The larger send buffer is meant to keep the socket itself from cutting the write short before
  // the piece size does.
  setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  StreamOwner s(p.fd[0]);
  std::string data(200000, 'w');
  // One call sends one piece and returns its size; the remaining 134465 bytes are left to the
  // caller.
  EXPECT_EQ(BerWrite(s.st, data.data(), static_cast<long>(data.size())), 65535);
}

TEST(BerIo, SecureSocketBranch) {
  Pair p;
  StreamOwner s(p.fd[0]);
  {
    FakeSecure fake(s.st);
    FakeSecure::write_rc = 402;
    quarn::test::TraceCapture trace(0x8000);
    // A failed library write returns 0 bytes, not -1, and leaves a trace line with the code and
    // its name.
    EXPECT_EQ(BerWrite(s.st, "abc", 3), 0);
    EXPECT_NE(trace.Text().find("BerWrite() vor_secure_soc_write() rc=402 VOR_SOC_ERR_IO\n"),
              std::string::npos);

    char buf[8];
    // 406 has to be tried before 410: the check for silence looks for any ber_socket_read text in
    // the trace, and 410 produces some.
    FakeSecure::read_rc = 406;
    EXPECT_EQ(ber_socket_read(s.st, buf, sizeof buf), -1);
    EXPECT_EQ(trace.Text().find("ber_socket_read"), std::string::npos);  // 406 is quiet
    FakeSecure::read_rc = 410;
    EXPECT_EQ(ber_socket_read(s.st, buf, sizeof buf), -1);
    EXPECT_NE(
        trace.Text().find("Error - ber_socket_read: vor_secure_soc_read() rc=410 VOR_OTHER\n"),
        std::string::npos);

    FakeSecure::write_rc = 0;
    EXPECT_EQ(BerWrite(s.st, "abc", 3), 3);
    FakeSecure::read_rc = 0;
    p.send_all(hex("78 79 7A"));
    EXPECT_EQ(ber_socket_read(s.st, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
  }
  // Without a loaded library an SSL stream cannot move data.
  s.st->st_ssl = &p;
  char c;
  // Without a table the write returns -1, unlike the 0 that a failing library call gave above.
  EXPECT_EQ(BerWrite(s.st, "x", 1), -1);
  EXPECT_EQ(ber_socket_read(s.st, &c, 1), -1);
}

}  // namespace

namespace {

// A secure-socket write that follows a script: each entry is the byte count
// one call takes (0: nothing, as a peer that does not read); past the end
// every call takes everything.
struct ScriptedWrites {
  static std::vector<int> script;
  static size_t next;
  static int calls;
  static int fd;
  static int soc_write(void*, char* buf, int len, int* count) {
    ++calls;
    int take = next < script.size() ? script[next++] : len;
    // An entry may ask for more than is left to send; the cut keeps the write inside buf.
    if (take > len) take = len;
    // A 0 skips the write altogether and still reports success, which the flush sees as a call
    // without progress.
    ssize_t w = take > 0 ? write(fd, buf, static_cast<size_t>(take)) : 0;
    *count = w > 0 ? static_cast<int>(w) : 0;
    return 0;
  }
  static int soc_read(void*, char*, int, int*) { return 406; }
  ScriptedWrites(Stream* st, std::vector<int> s) {
    script = std::move(s);
    next = 0;
    calls = 0;
    fd = st->st_socket;
    LberSecureSocketOps ops{soc_read, soc_write, nullptr, nullptr};
    ber_set_secure_socket_ops(&ops);
    st->st_ssl = &fd;
  }
  ~ScriptedWrites() { ber_set_secure_socket_ops(nullptr); }
};
std::vector<int> ScriptedWrites::script;
size_t ScriptedWrites::next = 0;
int ScriptedWrites::calls = 0;
int ScriptedWrites::fd = -1;

// 100 writes without progress are retried; the 101st ends the flush.
// Progress resets the count, so a slow peer that takes a byte now and then
// is not timed out however many retries add up.
TEST(BerIo, FlushRetryCountsExactly) {
  struct Row {
    const char* name;
    std::vector<int> script;
    int result;
    // Counts every write call, the first attempt included: without progress that is 1 + 100
    // retries = 101. The 200 zeros of that row outlast the limit, so the script cannot run out and
    // let the data through.
    int calls;
    int timeouts;
  } rows[] = {
      {"no progress", std::vector<int>(200, 0), -1, 101, 1},
      {"100 retries then progress",
       [] {
         // The message has 5 bytes, 30 03 02 01 01. After 100 empty calls the 101st takes them
         // all, just within the limit.
         std::vector<int> s(100, 0);
         s.push_back(5);
         return s;
       }(),
       0, 101, 0},
      {"progress resets the count",
       [] {
         std::vector<int> s;
         // The script has 2 * 61 = 122 entries that take 2 bytes in total, and call 123 takes the
         // other 3. The 120 empty calls exceed 100 together, but neither run of 60 does.
         for (int k = 0; k < 2; ++k) {
           s.insert(s.end(), 60, 0);
           s.push_back(1);
         }
         return s;
       }(),
       0, 123, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pair p;
    StreamOwner s(p.fd[0]);
    ScriptedWrites scripted(s.st, r.script);
    BerElement* e = ber_alloc_t(LBER_USE_DER);
    ASSERT_EQ(ber_printf(e, "{i}", 1), 5);
    quarn::test::TraceCapture trace(0x0008);
    // With 0 as last argument the element outlives a successful flush too, so its state can be
    // checked and it is freed below in either case.
    EXPECT_EQ(ber_flush(s.st, e, 0), r.result);
    EXPECT_EQ(ScriptedWrites::calls, r.calls);
    std::string t = trace.Text();
    EXPECT_EQ(count_of(t, "TIMED OUT!"), static_cast<size_t>(r.timeouts));
    if (r.result == 0) {
      unsigned char buf[8];
      EXPECT_EQ(read(p.fd[1], buf, sizeof buf), 5);
      // A completed flush clears the resume point, so a later flush would not be taken for a
      // continuation.
      EXPECT_EQ(e->ber_flushpos, nullptr);
    }
    ber_free(e, 1);
  }
}

TEST(BerIo, StreamTraceTexts) {
  Pair p;
  StreamOwner s(p.fd[0]);
  quarn::test::TraceCapture trace(0x0010);
  // An element with nothing encoded: nothing to send, and said so.
  BerElement* empty = ber_alloc_t(LBER_USE_DER);
  // An empty element counts as a success and, with 1 as last argument, is released like a sent
  // one.
  EXPECT_EQ(ber_flush(s.st, empty, 1), 0);
  p.send_all(hex("30 03 02 01 07"));
  Received r;
  ber_len_t len;
  ASSERT_EQ(ber_get_next(s.st, &len, &r.ber), LBER_SEQUENCE);
  std::string t = trace.Text();
  std::string sd = std::to_string(p.fd[0]);
  for (const std::string& want :
       {"ber_flush: 0 bytes to sd=" + sd + "\n", std::string("ber_get_next\n"),
        std::string("ber_get_next: tag 0x30 len=3 contents:\n"),
        std::string("          current len=3, contents:\n")}) {
    // On failure the whole trace is printed, since the missing text alone would not show what was
    // written instead.
    EXPECT_NE(t.find(want), std::string::npos) << want << " in:\n" << t;
  }
}

}  // namespace
