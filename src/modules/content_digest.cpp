/*
 * Hashes each entry into a fixed-size record digest and then hashes those digests, after a label,
 * into one digest for the whole content. The records are taken in the order they are held, so
 * callers have to add and insert them in path order.
 */
#include "modules/content_digest.h"

#include <string>

namespace vesk::content {

namespace {

constexpr std::string_view kLabel = "orvd module content 1\n";

// The path's length comes before the path, so no two different entries give the same bytes. A
// directory lib with mode 0755 becomes 64 01 ed 00 03 in hex, then lib. Two bytes hold lengths up
// to 65535.
std::string record_head(char type, std::string_view path, std::uint16_t mode) {
  std::string head;
  head += type;
  head += static_cast<char>(mode >> 8);
  head += static_cast<char>(mode & 0xff);
  head += static_cast<char>((path.size() >> 8) & 0xff);
  head += static_cast<char>(path.size() & 0xff);
  head += path;
  return head;
}

Digest256 record_with_bytes(char type, std::string_view path, std::uint16_t mode,
                            std::uint64_t size, const Digest256& bytes) {
  std::string record = record_head(type, path, mode);
  // The size as eight bytes, highest first, the same on every machine.
  for (int shift = 56; shift >= 0; shift -= 8) record += static_cast<char>((size >> shift) & 0xff);
  record.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return Sha256::of(record);
}

}  // namespace

Digest256 ContentDigest::directory_record(std::string_view path, std::uint16_t mode) {
  return Sha256::of(record_head('d', path, mode));
}

Digest256 ContentDigest::file_record(std::string_view path, std::uint16_t mode, std::uint64_t size,
                                     const Digest256& bytes) {
  return record_with_bytes('f', path, mode, size, bytes);
}

Digest256 ContentDigest::other_record(char type, std::string_view path, std::uint16_t mode,
                                      std::uint64_t size, const Digest256& bytes) {
  return record_with_bytes(type, path, mode, size, bytes);
}

void ContentDigest::insert(std::size_t at, const Digest256& record) {
  // A position past the end appends instead of forming an invalid iterator.
  records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(std::min(at, records_.size())),
                  record);
}

Digest256 ContentDigest::digest() const {
  Sha256 hash;
  hash.update(kLabel);
  for (const Digest256& record : records_) hash.update(record.data(), record.size());
  return hash.finish();
}

}  // namespace vesk::content
