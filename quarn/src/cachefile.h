// The disk form of one retrieval cache entry, and the folder that holds such
// files.
//
// File layout (integers little-endian):
//   "QRNCACHE"              8 bytes, magic
//   version                 u32, 1
//   fetched_at              i64, seconds since 1970 when the lists were fetched
//   key length, key         u32, bytes (the retrieval's key, crlcache.h)
//   count                   u32, number of objects (1 .. kCacheFileMaxObjects)
//   count times: length, DER   u32, bytes
// and nothing after the last object.  Readers check every length against
// what is left of the file and refuse anything else whole.
//
// A folder is used only when it belongs to this process's user and neither
// group nor others may write it; it is made (mode 0700) when missing.  Files
// are created owner-only under an exclusive temporary name, synced and
// renamed into place; a file that is not a regular file of this user, or that
// others may write, is ignored.
#ifndef QUARN_PLUGIN_CACHEFILE_H
#define QUARN_PLUGIN_CACHEFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

inline constexpr std::size_t kCacheFileMaxKey = 8192;
inline constexpr std::size_t kCacheFileMaxObjects = 1024;
// Largest file read (a bigger one is ignored).
inline constexpr std::size_t kCacheFileMaxSize = 256u << 20;

struct CacheFileContents {
  std::string key;
  long long fetched_at = 0;
  std::vector<std::string> ders;
};

// The file's bytes.
std::string encodeCacheFile(const CacheFileContents& contents);
// Parses a whole file; false (and *out unspecified) for anything that is not
// exactly one entry of the layout above.
bool parseCacheFile(const unsigned char* data, std::size_t length, CacheFileContents* out);

// The file name of a key in a folder: a hash of the key ("q" + 16 hex
// digits + ".qcache"); the key inside the file is what counts.
std::string cacheFileName(const std::string& key);

// A cache folder.  The methods never throw.
class CacheFolder {
 public:
  explicit CacheFolder(std::string path) : path_(std::move(path)) {}

  // Makes the folder when missing; true when it may be used (see above).
  // `why` says why not.
  bool usable(std::string* why) const;
  // The entry of `key`: false when there is none, or it is damaged,
  // foreign or another key's.
  bool read(const std::string& key, CacheFileContents* out) const;
  // Replaces the entry of contents.key; false on failure.
  bool write(const CacheFileContents& contents) const;
  // Every file name of the folder that looks like an entry.
  std::vector<std::string> entryFiles() const;
  // Reads one file of the folder by name (as read() does, any key).
  bool readFile(const std::string& name, CacheFileContents* out) const;
  // Removes every entry file; returns how many were removed.
  std::size_t clear() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quarn

#endif  // QUARN_PLUGIN_CACHEFILE_H
