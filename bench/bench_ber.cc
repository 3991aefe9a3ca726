// BER codec and stream I/O: encoding a search request, decoding a search
// entry, and reading entries through ber_get_next from a socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"

namespace {

// A search request as the library writes it: base DN, scope, deref, limits,
// typesOnly, the filter (&(objectClass=person)(cn=Barbara Jensen)(o=Example))
// and five attribute names.
int encode_search(BerElement* ber, int msgid) {
  static const char* attrs[] = {"cn",  "mail", "userCertificate;binary", "telephoneNumber",
                                "uid", nullptr};
  // The message and, under tag 0x63, the request stay open after this call. The filter is written
  // into the open request, and the "}}}" of the last format closes the attribute list, the request
  // and the message, so the three calls must keep this order.
  if (ber_printf(ber, "{it{seeiib", msgid, 0x63u, "ou=People,o=Example Corporation,c=US", 2, 0, 0,
                 0, 0) < 0 ||
      ber_printf_w(ber, "t[t{ss}t{ss}t{ss}]", 0xA0u, 0xA3u, "objectClass", "person", 0xA3u, "cn",
                   "Barbara Jensen", 0xA3u, "o", "Example") < 0 ||
      ber_printf(ber, "{v}}}", attrs) < 0) {
    return -1;
  }
  return 0;
}

// A search entry with 10 attributes of 3 values each.
std::vector<unsigned char> make_entry(int msgid) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // Opens the message, the entry and the attribute list, which stay open over the loop until the
  // "}}}" after it. The bytes are copied out only after that call, when the lengths are complete,
  // and before ber_free.
  ber_printf(ber, "{it{s{", msgid, 0x64u, "uid=bjensen,ou=People,o=Example Corporation,c=US");
  for (int a = 0; a < 10; ++a) {
    std::string type = "attribute" + std::to_string(a);
    std::string v0 = "value number zero of " + type, v1 = "value one", v2 = std::string(40, 'v');
    // The bervals point into the strings, which must therefore outlive the ber_printf_w call
    // below.
    struct berval b0 {
      v0.size(), v0.data()
    }, b1{v1.size(), v1.data()}, b2{v2.size(), v2.data()};
    struct berval* vals[] = {&b0, &b1, &b2, nullptr};
    ber_printf_w(ber, "{s[V]}", type.c_str(), vals);
  }
  ber_printf(ber, "}}}");
  std::vector<unsigned char> out(ber->ber_start, ber->ber_cur);
  ber_free(ber, 1);
  return out;
}

// Reads an entry's contents (as ber_get_next leaves them: behind the outer
// header) the way the entry accessors do.
bool decode_entry(BerElement* ber) {
  ber_int_t id;
  char* dn = nullptr;
  if (ber_scanf(ber, "i{a", &id, &dn) == LBER_ERROR) return false;
  free(dn);
  ber_len_t len;
  char* last;
  int n = 0;
  // LBER_ERROR ends the loop both at the end of the list and on malformed data, so the final count
  // of 10 is what tells a full decode from a short one.
  for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_ERROR;
       t = ber_next_element(ber, &len, last)) {
    char* type = nullptr;
    struct berval** vals = nullptr;
    if (ber_scanf_w(ber, "{a[V]}", &type, &vals) == LBER_ERROR) return false;
    free(type);
    ber_bvecfree(vals);
    ++n;
  }
  return n == 10;
}

void BM_EncodeSearchRequest(benchmark::State& state) {
  size_t bytes = 0;
  int id = 1;
  for (auto _ : state) {
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    if (encode_search(ber, id++) != 0) state.SkipWithError("encode failed");
    // Summed per message because the size grows with the id: 127 fits in one INTEGER content byte,
    // 128 needs two.
    bytes += static_cast<size_t>(ber->ber_cur - ber->ber_start);
    benchmark::DoNotOptimize(ber->ber_start);
    ber_free(ber, 1);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSearchRequest);

void BM_DecodeSearchEntry(benchmark::State& state) {
  std::vector<unsigned char> msg = make_entry(7);
  // Skip the outer SEQUENCE header as ber_get_next does.
  struct berval whole {
    msg.size(), reinterpret_cast<char*>(msg.data())
  };
  // Measures the header instead of assuming its size, which depends on the content length: the
  // 1,081 content bytes here take a 4-byte header in minimal form.
  BerElement* probe = ber_init(&whole);
  ber_len_t len;
  ber_skip_tag(probe, &len);
  size_t hdr = static_cast<size_t>(probe->ber_cur - probe->ber_start);
  ber_free(probe, 1);
  // Points into msg, which must stay alive and unresized while the loop runs.
  struct berval contents {
    msg.size() - hdr, reinterpret_cast<char*>(msg.data() + hdr)
  };
  for (auto _ : state) {
    BerElement* ber = ber_init(&contents);
    if (!decode_entry(ber)) state.SkipWithError("decode failed");
    ber_free(ber, 1);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_DecodeSearchEntry);

// 100,000 entries per iteration, written by a thread into a socketpair and
// read with ber_get_next (without decoding them).
void BM_GetNext100kEntries(benchmark::State& state) {
  const int kMessages = 100000;
  std::vector<unsigned char> one = make_entry(9);
  const int kBatch = 64;
  std::vector<unsigned char> batch;
  for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());
  for (auto _ : state) {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
      state.SkipWithError("socketpair");
      break;
    }
    // Writing needs its own thread: the messages far exceed what the socket buffers hold, so a
    // single thread would block in write before it ever read.
    std::thread writer([&] {
      for (int sent = 0; sent < kMessages; sent += kBatch) {
        // The last batch is cut to the remainder: 100,000 is 1,562 batches of 64 plus 32 messages.
        size_t n = (kMessages - sent < kBatch ? kMessages - sent : kBatch) * one.size();
        const unsigned char* p = batch.data();
        while (n > 0) {
          // A stream socket may accept only part of the data, so p and n advance by what was
          // written.
          ssize_t w = write(fd[1], p, n);
          if (w <= 0) return;
          p += w;
          n -= static_cast<size_t>(w);
        }
      }
    });
    Stream* st = ber_stream_new(fd[0]);
    for (int i = 0; i < kMessages; ++i) {
      BerElement ber;
      // Each message starts from an empty element. The element itself is on the stack, so only the
      // contents buffer is freed below, not the element through ber_free.
      ber_zero_init(&ber, 0);
      ber_len_t len;
      if (ber_get_next(st, &len, &ber) == LBER_ERROR) {
        state.SkipWithError("ber_get_next failed");
        break;
      }
      free(ber.ber_start);
    }
    writer.join();
    ber_stream_free(st);
    close(fd[0]);
    close(fd[1]);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * one.size()));
  state.counters["bytes_per_message"] = static_cast<double>(one.size());
}
// Rates use the CPU time of the main thread by default, so the writer thread's own CPU time is not
// counted.
BENCHMARK(BM_GetNext100kEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
