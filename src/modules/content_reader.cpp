/*
 * Parses a content stream that arrives in arbitrary pieces, as a state machine with two states:
 * gathering a header and path in pending_, or passing on the bytes of the open file_. A complete
 * header is checked against every rule before the sink hears of the entry. Each finished entry
 * adds its record to the digest, and the caller ends with finish(), which checks what only the end
 * of the stream can show.
 */
#include "modules/content_reader.h"

#include <algorithm>

namespace vesk::content {

namespace {

std::uint64_t get_be(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw Refused(Refused::Reason::kInvalid, "refused " + quoted(path) + ": " + why);
}

// The entry types a module may hold on disk but a deploy never writes.
std::optional<std::string> unwritten_type(char type) {
  // Nothing is returned for 'd' and 'f', but neither for an unknown letter: take_header() refuses
  // those in a check of its own.
  switch (type) {
    case 'l':
      return "a symlink (symlinks are not deployed: copy what it points to instead)";
    case 'p':
      return "a FIFO (only regular files and directories are deployed)";
    case 'c':
    case 'b':
      return "a device file (only regular files and directories are deployed)";
    case 's':
      return "a socket (only regular files and directories are deployed)";
    default:
      return std::nullopt;
  }
}

}  // namespace

ContentReader::ContentReader(ContentSink& sink, std::uint64_t declared_bytes,
                             std::uint64_t declared_entries)
    : sink_(sink), declared_bytes_(declared_bytes), declared_entries_(declared_entries) {}

void ContentReader::feed(std::string_view bytes) {
  // Written as a subtraction so that it cannot overflow. read_ never passes declared_bytes_, as
  // each piece is checked before it is added: with 100 announced and 90 read, 10 more pass and 11
  // are refused.
  if (bytes.size() > declared_bytes_ - read_) {
    throw Refused(Refused::Reason::kInvalid, "the content is longer than the " +
                                                 std::to_string(declared_bytes_) +
                                                 " bytes its deploy announced");
  }
  read_ += bytes.size();
  while (!bytes.empty()) {
    if (file_) {
      // Takes the rest of the file or the rest of the piece, whichever is shorter. The minimum is
      // found in 64 bits and fits size_t, being no more than bytes.size().
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, bytes.size()));
      file_hash_.update(bytes.substr(0, take));
      sink_.file_data(bytes.substr(0, take));
      file_left_ -= take;
      bytes.remove_prefix(take);
      if (file_left_ == 0) end_entry();
      continue;
    }
    // A header, then its path: taken a byte range at a time until whole.
    const std::size_t wanted =
        pending_.size() < kHeaderBytes
            ? kHeaderBytes
            : kHeaderBytes + static_cast<std::size_t>(get_be(pending_, 3, 2));
    // The goal is first the 13 header bytes, then the header and the path whose length stands at
    // offset 3: a path of 7 bytes moves it from 13 to 20. Never taking more than is missing leaves
    // what follows, file data or the next header, in the piece.
    const std::size_t take = std::min(wanted - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // Checked as soon as the header is whole, which bounds what pending_ can hold. A length of 0
    // would also leave the goal at 13, so nothing more would be taken and the loop would not end.
    if (pending_.size() == kHeaderBytes) {
      const auto length = get_be(pending_, 3, 2);
      if (length == 0 || length > kMaxPathBytes) {
        // Its path is not read: there is none to name.
        throw Refused(
            Refused::Reason::kInvalid,
            "refused an entry: " +
                (length == 0 ? std::string("an empty path")
                             : "a path longer than " + std::to_string(kMaxPathBytes) + " bytes"));
      }
    }
    if (pending_.size() > kHeaderBytes && pending_.size() == wanted) take_header();
  }
}

// Every check comes before start_entry(), so the sink never sees a refused entry. The path is
// checked first, as all later messages name it.
void ContentReader::take_header() {
  EntryHeader header;
  const char type = pending_[0];
  header.mode = static_cast<std::uint16_t>(get_be(pending_, 1, 2));
  header.size = get_be(pending_, 5, 8);
  header.path = pending_.substr(kHeaderBytes);
  pending_.clear();
  if (const auto problem = path_problem(header.path)) refuse(header.path, *problem);
  if (const auto problem = unwritten_type(type)) refuse(header.path, *problem);
  if (type != static_cast<char>(EntryType::kDirectory) &&
      type != static_cast<char>(EntryType::kFile)) {
    refuse(header.path, "an entry of unknown type");
  }
  header.type = static_cast<EntryType>(type);
  if (const auto problem = mode_problem(header.type, header.mode)) refuse(header.path, *problem);
  // Strictly greater, so a repeated path is refused as well. An empty previous_path_ can only mean
  // the first entry. In byte order lib-x comes between lib and lib/a, so a directory's contents
  // need not follow it directly.
  if (!previous_path_.empty() && header.path <= previous_path_) {
    refuse(header.path, "entries come once each, in byte order of their paths (it follows " +
                            quoted(previous_path_) + ")");
  }
  if (++entries_ > declared_entries_) {
    throw Refused(Refused::Reason::kInvalid, "the content holds more entries than the " +
                                                 std::to_string(declared_entries_) +
                                                 " its deploy announced");
  }
  if (header.type == EntryType::kDirectory && header.size != 0) {
    refuse(header.path, "a directory with a size");
  }
  if (header.type == EntryType::kFile) {
    // The announced size can be any 64-bit number, and adding it to the sum could wrap; the sum
    // itself never passes the limit, so the subtraction cannot.
    if (header.size > kMaxContentBytes - summary_.file_bytes) {
      throw Refused(Refused::Reason::kTooLarge, "the content holds more than " +
                                                    std::to_string(kMaxContentBytes >> 20) +
                                                    " MiB in files, the most orvd takes");
    }
    summary_.file_bytes += header.size;
    ++summary_.files;
  }
  start_entry(std::move(header));
}

void ContentReader::start_entry(EntryHeader header) {
  previous_path_ = header.path;
  // entries_ already counts this entry, so it is the index just after it. With LICENSE and _run.sh
  // the result is 1, since L sorts before R and the underscore after it.
  if (header.path < kReadme) summary_.readme_index = entries_;
  // A README.md of any kind is the content's own: none is added beside it.
  if (header.path == kReadme) summary_.has_readme = true;
  if (header.type == EntryType::kDirectory) {
    sink_.directory(header.path, header.mode);
    summary_.digest.add(ContentDigest::directory_record(header.path, header.mode));
    return;
  }
  // Only a regular file with exactly this path counts, not a directory or one deeper in the tree.
  if (header.path == kRunScript) has_run_script_ = true;
  sink_.begin_file(header.path, header.mode, header.size);
  file_left_ = header.size;
  file_ = std::move(header);
  // An empty file has no bytes to wait for. Were it the last entry, nothing would come to close it
  // and finish() would find it still open.
  if (file_left_ == 0) end_entry();
}

// One hash object serves all files in turn, so its finish() has to leave it ready for the next
// one.
void ContentReader::end_entry() {
  sink_.end_file();
  summary_.digest.add(
      ContentDigest::file_record(file_->path, file_->mode, file_->size, file_hash_.finish()));
  file_.reset();
}

ContentReader::Summary ContentReader::finish() {
  if (file_ || !pending_.empty()) {
    throw Refused(Refused::Reason::kInvalid, "the content ends inside an entry");
  }
  // Too many bytes or entries were refused on the way, so a difference here means that something
  // is lacking.
  if (read_ != declared_bytes_ || entries_ != declared_entries_) {
    throw Refused(Refused::Reason::kInvalid,
                  "the content holds " + std::to_string(read_) + " bytes and " +
                      std::to_string(entries_) + " entries, not the " +
                      std::to_string(declared_bytes_) + " and " +
                      std::to_string(declared_entries_) + " its deploy announced");
  }
  if (!has_run_script_) {
    throw Refused(Refused::Reason::kInvalid,
                  "the content has no _run.sh file at its top: the script orvd starts");
  }
  // Moves the summary out, so finish() can be called only once.
  return std::move(summary_);
}

}  // namespace vesk::content
