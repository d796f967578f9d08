/*
 * Encodes entry headers for the content stream and holds the rules that paths and modes must meet.
 * The checks return a reason in words, or nothing when the value passes, and leave it to the
 * caller to refuse. The quoting and octal helpers make the values readable in such messages.
 */
#include "modules/content_format.h"

#include <cstdio>

namespace vesk::content {

namespace {

void put_be(std::string& out, std::uint64_t value, int bytes) {
  // Highest byte first: 0x1ed in two bytes starts at shift 8 and gives 01, then ed.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up, as in UTF-8 names, would be negative and count as
  // below 0x20 without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string encode_header(const EntryHeader& header) {
  std::string out;
  out.reserve(kHeaderBytes + header.path.size());
  out += static_cast<char>(header.type);
  put_be(out, header.mode, 2);
  // Only the low 16 bits are written, so the path must be no longer than 65535 bytes;
  // path_problem() allows far less.
  put_be(out, header.path.size(), 2);
  put_be(out, header.size, 8);
  out += header.path;
  return out;
}

std::uint16_t deployed_mode(EntryType type, mode_t source_mode) {
  const mode_t owner = type == EntryType::kDirectory ? kDirectoryOwnerBits : kFileOwnerBits;
  // A file with 0444 becomes 0644, and a directory with 0777 becomes 0755.
  return static_cast<std::uint16_t>((source_mode & kModeMask) | owner);
}

std::optional<std::string> path_problem(std::string_view path) {
  if (path.empty()) return "an empty path";
  if (path.size() > kMaxPathBytes) {
    return "a path longer than " + std::to_string(kMaxPathBytes) + " bytes";
  }
  if (path.front() == '/') return "an absolute path (paths stay inside the module)";
  for (const char c : path) {
    if (is_control(c)) return "a control character in the path";
  }
  std::size_t begin = 0;
  // The bound is inclusive so that a trailing slash is seen: for "a/" the second round starts at
  // 2, the size, and finds an empty component. For "a" the next start is 2, past the size of 1,
  // and the loop ends.
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view component = path.substr(begin, end - begin);
    if (component.empty()) return "an empty component in the path";
    if (component == "..") return "a \"..\" in the path (paths stay inside the module)";
    if (component == ".") return "a \".\" in the path";
    if (component.size() > kMaxNameBytes) {
      return "a name longer than " + std::to_string(kMaxNameBytes) + " bytes";
    }
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> mode_problem(EntryType type, std::uint16_t mode) {
  if ((mode & ~07777) != 0) return "mode " + octal(mode) + " holds more than permission bits";
  if ((mode & 07000) != 0) {
    return "mode " + octal(mode) + ": set-user-ID, set-group-ID and sticky bits are not deployed";
  }
  // What is left of 0777 outside the mask is 022, the write bits of the group and others: 0664
  // leaves 020 and is refused.
  if ((mode & ~kModeMask & 0777) != 0) {
    return "mode " + octal(mode) + ": the group and others never write (modes stay within 0755)";
  }
  const mode_t owner = type == EntryType::kDirectory ? kDirectoryOwnerBits : kFileOwnerBits;
  if ((mode & owner) != owner) {
    return "mode " + octal(mode) + ": the owner must be able to " +
           (type == EntryType::kDirectory ? "read, write and enter it (0700)"
                                          : "read and write it (0600)");
  }
  return std::nullopt;
}

std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(c)) {
      char escaped[8];
      // Goes through unsigned char so that the value is not sign-extended; four characters and a
      // NUL fit the buffer.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace vesk::content
