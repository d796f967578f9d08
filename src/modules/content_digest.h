#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"

namespace vesk::content {

// The digest of a module's content: SHA-256 over the digests of its entries'
// records, in byte order of their paths. A record holds the entry's type,
// mode and path, and for a file its size and the SHA-256 of its bytes, so
// that two trees have the same digest exactly when they hold the same files
// with the same modes under the same names. The module directory itself is
// not an entry.
//
// Entries are kept one digest each (32 bytes), so that one can be added at
// its place afterwards: the README a deploy keeps from the content before.
class ContentDigest {
 public:
  static Digest256 directory_record(std::string_view path, std::uint16_t mode);
  static Digest256 file_record(std::string_view path, std::uint16_t mode, std::uint64_t size,
                               const Digest256& bytes);
  // What a deploy never writes but a module may hold all the same (made by
  // hand): 'l' a symlink (its target as the bytes), 'p', 'c', 'b', 's'.
  static Digest256 other_record(char type, std::string_view path, std::uint16_t mode,
                                std::uint64_t size, const Digest256& bytes);

  void add(const Digest256& record) { records_.push_back(record); }
  void insert(std::size_t at, const Digest256& record);
  std::size_t size() const { return records_.size(); }
  Digest256 digest() const;

 private:
  std::vector<Digest256> records_;
};

}  // namespace vesk::content
