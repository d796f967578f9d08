#include "front_door/request_frame.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace vesk::Http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool equal_without_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// A header name's characters (RFC 9110's tchar).
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The methods whose body the library reads before routing; it reads none
// for any other.
bool library_reads_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

RequestFrame refused(int status) {
  RequestFrame frame;
  frame.state = RequestFrame::State::kRefused;
  frame.refusal = status;
  return frame;
}

// The request line: three words between single blanks, no control byte.
bool plain_request_line(std::string_view line, std::string_view& method) {
  if (std::any_of(line.begin(), line.end(), is_control)) return false;
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos || second == first + 1 ||
      second + 1 >= line.size() || line.find(' ', second + 1) != std::string_view::npos) {
    return false;
  }
  method = line.substr(0, first);
  return true;
}

// What the headers say about the body, once each has been read as the
// library reads it: a name, a colon, a value without its blanks.
struct Announced {
  int lengths = 0;
  bool malformed_length = false;
  std::uint64_t length = 0;
  bool transfer_coded = false;
  bool content_coded = false;
  bool expects_continue = false;
};

void note(std::string_view name, std::string_view value, Announced& announced) {
  if (equal_without_case(name, "Content-Length")) {
    ++announced.lengths;
    const auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), announced.length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        !std::isdigit(static_cast<unsigned char>(value.front()))) {
      announced.malformed_length = true;
    }
  } else if (equal_without_case(name, "Transfer-Encoding")) {
    announced.transfer_coded = true;
  } else if (equal_without_case(name, "Content-Encoding")) {
    announced.content_coded = true;
  } else if (equal_without_case(name, "Expect")) {
    announced.expects_continue = equal_without_case(value, "100-continue");
  }
}

// Frames a whole head (it ends with its empty line).
RequestFrame frame_head(std::string_view head, const RequestLimits& limits) {
  std::size_t at = head.find(kCrlf);
  std::string_view method;
  if (!plain_request_line(head.substr(0, at), method)) return refused(400);
  Announced announced;
  std::size_t count = 0;
  const std::size_t last = head.size() - kCrlf.size();
  for (at += kCrlf.size(); at < last;) {
    const std::size_t end = head.find(kCrlf, at);
    const std::string_view line = head.substr(at, end - at);
    at = end + kCrlf.size();
    if (++count > limits.header_count) return refused(431);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refused(400);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return is_control(c) && c != '\t'; })) {
      return refused(400);
    }
    note(line.substr(0, colon), value, announced);
  }
  if (announced.lengths > 1 || announced.malformed_length) return refused(400);
  if (announced.content_coded) return refused(415);
  if (library_reads_body(method)) {
    if (announced.transfer_coded) return refused(announced.lengths > 0 ? 400 : 411);
    if (announced.lengths == 0) return refused(411);
    if (announced.length > limits.body_bytes) return refused(413);
  } else if (announced.transfer_coded || announced.length > 0) {
    return refused(400);
  }
  RequestFrame frame;
  frame.state = RequestFrame::State::kFramed;
  frame.head_bytes = head.size();
  frame.body_bytes = static_cast<std::size_t>(announced.length);
  frame.expects_continue = announced.expects_continue && frame.body_bytes > 0;
  return frame;
}

const char* reason_of(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Refused";
  }
}

}  // namespace

RequestFrame frame_request(std::string_view received, std::size_t& scanned,
                           const RequestLimits& limits) {
  // Searched from where the last call stopped: a head trickled a byte at a
  // time is scanned once, not once per byte.
  const std::size_t searchable = std::min(received.size(), limits.head_bytes);
  for (std::size_t at = scanned; at < searchable; ++at) {
    const bool after_cr = at > 0 && received[at - 1] == '\r';
    if (received[at] != '\n') {
      if (after_cr) return refused(400);
      continue;
    }
    if (!after_cr) return refused(400);
    if (at >= 3 && received.substr(at - 3, kHeadEnd.size()) == kHeadEnd) {
      scanned = at + 1;
      return frame_head(received.substr(0, at + 1), limits);
    }
  }
  scanned = searchable;
  if (received.size() > limits.head_bytes) return refused(431);
  return RequestFrame{};
}

std::string refusal_answer(int status) {
  const std::string reason = reason_of(status);
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(reason.size()) + "\r\n\r\n" + reason;
}

}  // namespace vesk::Http
