// The disk form of the retrieval cache.
#include "cachefile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quarn {

namespace {

constexpr char kMagic[] = "QRNCACHE";
// Eight counts the letters only; the terminating zero of kMagic never reaches the file.
constexpr std::size_t kMagicLength = 8;
constexpr std::uint32_t kVersion = 1;
constexpr char kSuffix[] = ".qcache";

// Shifting fixes the byte order whatever the host's: 0x01020304 goes out as 04 03 02 01, and
// Reader::u32 undoes it the same way.
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putI64(std::string& out, long long v) {
  auto u = static_cast<unsigned long long>(v);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

// A bounds-checked reader over the file's bytes.
class Reader {
 public:
  // The bytes are borrowed and must outlive the Reader. Each getter tests left_ before it touches
  // p_, and a getter that returns false consumes nothing.
  Reader(const unsigned char* data, std::size_t length) : p_(data), left_(length) {}
  bool u32(std::uint32_t* v) {
    if (left_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
    skip(4);
    return true;
  }
  bool i64(long long* v) {
    if (left_ < 8) return false;
    unsigned long long u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<unsigned long long>(p_[i]) << (8 * i);
    *v = static_cast<long long>(u);
    skip(8);
    return true;
  }
  bool bytes(std::size_t n, std::string* out) {
    // Comparing n with left_, not adding it to p_, cannot overflow, and it comes before assign(),
    // so a huge claimed length is refused without allocating memory for it.
    if (left_ < n) return false;
    out->assign(reinterpret_cast<const char*>(p_), n);
    skip(n);
    return true;
  }
  std::size_t left() const { return left_; }

 private:
  // Does no check of its own: callers must already have compared n with left_, or left_ would wrap
  // round.
  void skip(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const unsigned char* p_;
  std::size_t left_;
};

// Owned by this process's user and writable by nobody else.
bool ownerOnly(const struct stat& st) {
  // Read permission does not matter here: mode 0644 passes, 0664 fails on the group's write bit.
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The exact length, 1 + 16 + 7 = 24, also keeps out the temporary names of write(), which go on
// after the suffix. The 16 characters in the middle are not looked at.
bool isEntryName(const std::string& name) {
  std::size_t n = std::strlen(kSuffix);
  return name.size() == 1 + 16 + n && name[0] == 'q' &&
         name.compare(name.size() - n, n, kSuffix) == 0;
}

}  // namespace

// A 3-byte key with one 5-byte object gives 8+4+8+4+3+4+4+5 = 40 bytes. An empty key, an empty
// list or an empty object encodes too, but parseCacheFile refuses the result.
std::string encodeCacheFile(const CacheFileContents& contents) {
  std::string out(kMagic, kMagicLength);
  putU32(out, kVersion);
  putI64(out, contents.fetched_at);
  putU32(out, static_cast<std::uint32_t>(contents.key.size()));
  out += contents.key;
  putU32(out, static_cast<std::uint32_t>(contents.ders.size()));
  for (const std::string& der : contents.ders) {
    putU32(out, static_cast<std::uint32_t>(der.size()));
    out += der;
  }
  return out;
}

bool parseCacheFile(const unsigned char* data, std::size_t length, CacheFileContents* out) {
  // The length test must come before memcmp, which reads eight bytes.
  if (data == nullptr || length < kMagicLength || std::memcmp(data, kMagic, kMagicLength) != 0) {
    return false;
  }
  Reader r(data + kMagicLength, length - kMagicLength);
  std::uint32_t version = 0, key_length = 0, count = 0;
  if (!r.u32(&version) || version != kVersion) return false;
  if (!r.i64(&out->fetched_at)) return false;
  if (!r.u32(&key_length) || key_length == 0 || key_length > kCacheFileMaxKey) return false;
  if (!r.bytes(key_length, &out->key)) return false;
  if (!r.u32(&count) || count == 0 || count > kCacheFileMaxObjects) return false;
  out->ders.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    std::string der;
    if (!r.u32(&n) || n == 0 || !r.bytes(n, &der)) return false;
    out->ders.push_back(std::move(der));
  }
  // Bytes left over after the last object make the whole file invalid.
  return r.left() == 0;
}

std::string cacheFileName(const std::string& key) {
  // FNV-1a, 64 bits: a name, not a check (the key is compared on read).
  unsigned long long h = 14695981039346656037ULL;
  // Iterating as unsigned char keeps bytes above 0x7F from being sign-extended into the upper bits
  // of h; the multiplication wraps modulo 2^64 as the hash needs.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "q%016llx%s", h, kSuffix);
  return name;
}

bool CacheFolder::usable(std::string* why) const {
  if (path_.empty()) {
    *why = "no folder named";
    return false;
  }
  // Makes only the last component, so a missing parent is an error. An existing path is no failure
  // yet: the checks below decide whether it will do.
  if (mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = std::string("cannot create it: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Unlike stat, lstat does not follow a link in the last component, so a symbolic link to a
  // folder is refused as "not a folder".
  if (lstat(path_.c_str(), &st) != 0) {
    *why = std::string("cannot look at it: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  if (!ownerOnly(st)) {
    *why = "another user owns it, or group or others may write it";
    return false;
  }
  return true;
}

bool CacheFolder::readFile(const std::string& name, CacheFileContents* out) const {
  std::string path = path_ + "/" + name;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; S_ISREG then turns it away. The
  // checks use fstat on the descriptor, so they concern the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownerOnly(st) && st.st_size > 0 &&
            static_cast<unsigned long long>(st.st_size) <= kCacheFileMaxSize;
  std::string data;
  if (ok) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, &data[got], data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file before st_size bytes means the file shrank meanwhile; got then falls short and
      // the entry is refused.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == data.size();
  }
  close(fd);
  return ok &&
         parseCacheFile(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
}

bool CacheFolder::read(const std::string& key, CacheFileContents* out) const {
  // Two keys with one hash share a file, and the later write wins; the comparison makes the other
  // key a plain miss. *out may be filled even when this returns false.
  return readFile(cacheFileName(key), out) && out->key == key;
}

bool CacheFolder::write(const CacheFileContents& contents) const {
  std::string bytes = encodeCacheFile(contents);
  std::string final_path = path_ + "/" + cacheFileName(contents.key);
  // An exclusive new name: nothing planted in the folder is written through.
  std::string temp;
  int fd = -1;
  // Only a name already taken leads to another attempt, with the next number in the name; any
  // other error ends the write at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%d.%lx", static_cast<long>(getpid()), attempt,
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&contents)));
    temp = final_path + suffix;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name is not given to data still waiting to reach the
  // disk.
  ok = ok && fsync(fd) == 0;
  // close() stands first so that it runs even after an earlier failure.
  ok = close(fd) == 0 && ok;
  // Both names are in one folder, so the rename replaces an older entry in a single step: readers
  // open either the old file or the new one. On failure the old entry stays.
  ok = ok && rename(temp.c_str(), final_path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::vector<std::string> CacheFolder::entryFiles() const {
  std::vector<std::string> names;
  DIR* d = opendir(path_.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (isEntryName(name)) names.push_back(name);
  }
  closedir(d);
  return names;
}

std::size_t CacheFolder::clear() const {
  std::size_t removed = 0;
  // The names are collected before the first unlink, so the folder does not change while it is
  // being listed.
  for (const std::string& name : entryFiles()) {
    if (unlink((path_ + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quarn
