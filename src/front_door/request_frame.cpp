#include "front_door/request_frame.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace vesk::Http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// The longest header line the library reads, its CRLF included (it answers
// a longer one with 400, and nothing said).
constexpr std::size_t kLibraryLineBytes = 8192;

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

// The methods the library knows; it answers any other with 400.
bool library_knows(std::string_view method) {
  return library_reads_body(method) || method == "GET" || method == "HEAD" || method == "OPTIONS" ||
         method == "CONNECT" || method == "TRACE";
}

// The type whose bodies the library parses as a form, and at most how many
// bytes of one it takes (413 past them, with nothing said, from its build).
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::size_t kFormBytes = 8192;

RequestFrame refused(int status, std::string why) {
  RequestFrame frame;
  frame.state = RequestFrame::State::kRefused;
  frame.refusal = status;
  frame.why = std::move(why);
  return frame;
}

std::string bytes(std::size_t count) {
  return std::to_string(count) + " bytes";
}

// The request line: three words between single blanks, no control byte,
// a method and a version the library knows. Empty when it is one; else
// what is wrong with it.
std::string request_line_fault(std::string_view line, std::string_view& method,
                               std::string_view& version) {
  if (std::any_of(line.begin(), line.end(), is_control)) {
    return "a control byte in the request line";
  }
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos || second == first + 1 ||
      second + 1 >= line.size() || line.find(' ', second + 1) != std::string_view::npos) {
    return "a request line that is not a method, a target and a version between single blanks";
  }
  method = line.substr(0, first);
  version = line.substr(second + 1);
  if (!library_knows(method)) {
    return "an unknown method (known: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT, "
           "TRACE, PRI; in capitals)";
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return "a version other than HTTP/1.1 and HTTP/1.0";
  }
  return "";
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
  bool form = false;  // a body the library would parse as a form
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
  } else if (equal_without_case(name, "Content-Type")) {
    // The library decodes %XX in a value before it looks: a value with a
    // '%' may be the form's type.
    announced.form =
        announced.form || value.starts_with(kFormType) || value.find('%') != std::string_view::npos;
  }
}

// Frames a whole head (it ends with its empty line).
RequestFrame frame_head(std::string_view head, const RequestLimits& limits) {
  std::size_t at = head.find(kCrlf);
  std::string_view method;
  std::string_view version;
  if (std::string fault = request_line_fault(head.substr(0, at), method, version); !fault.empty()) {
    return refused(400, std::move(fault));
  }
  Announced announced;
  std::size_t count = 0;
  const std::size_t last = head.size() - kCrlf.size();
  for (at += kCrlf.size(); at < last;) {
    const std::size_t end = head.find(kCrlf, at);
    const std::string_view line = head.substr(at, end - at);
    at = end + kCrlf.size();
    if (++count > limits.header_count) {
      return refused(431, "more than " + std::to_string(limits.header_count) + " headers");
    }
    if (line.size() + kCrlf.size() > kLibraryLineBytes) {
      return refused(431, "a header line over " + bytes(kLibraryLineBytes));
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return refused(400,
                     "a header line without a colon, or with a name that is not a token (a blank "
                     "before the colon, or a line folded onto the one before)");
    }
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return is_control(c) && c != '\t'; })) {
      return refused(400, "a control byte in a header's value");
    }
    note(line.substr(0, colon), value, announced);
  }
  if (announced.lengths > 1) return refused(400, "Content-Length given more than once");
  if (announced.malformed_length) {
    return refused(400, "a Content-Length that is not a plain decimal number");
  }
  if (announced.content_coded) {
    return refused(415,
                   "a Content-Encoding: bodies are taken only as they are (identity); send it "
                   "without the header");
  }
  if (library_reads_body(method)) {
    if (announced.transfer_coded && announced.lengths > 0) {
      return refused(400, "Transfer-Encoding beside a Content-Length");
    }
    if (announced.transfer_coded) {
      return refused(411, "Transfer-Encoding: a body is taken only with a Content-Length");
    }
    if (announced.lengths == 0) return refused(411, "a body without a Content-Length");
    if (announced.length > limits.body_bytes) {
      return refused(413, "a body of " + bytes(announced.length) + ", over the limit of " +
                              bytes(limits.body_bytes));
    }
    if (announced.form && announced.length > kFormBytes) {
      return refused(413, "a body of " + bytes(announced.length) + " sent as " +
                              std::string(kFormType) + ", over that type's limit of " +
                              bytes(kFormBytes) + " (send it as application/json)");
    }
  } else if (announced.transfer_coded || announced.length > 0) {
    return refused(400,
                   "a body on a method that carries none (only POST, PUT, PATCH and DELETE "
                   "carry one)");
  }
  RequestFrame frame;
  frame.state = RequestFrame::State::kFramed;
  frame.head_bytes = head.size();
  frame.body_bytes = static_cast<std::size_t>(announced.length);
  // An HTTP/1.0 client knows no interim answer.
  frame.expects_continue =
      announced.expects_continue && frame.body_bytes > 0 && version == "HTTP/1.1";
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
      if (after_cr) return refused(400, "a CR not followed by LF in the head");
      continue;
    }
    if (!after_cr) return refused(400, "a line of the head ended by LF alone, not CR LF");
    if (at >= 3 && received.substr(at - 3, kHeadEnd.size()) == kHeadEnd) {
      scanned = at + 1;
      return frame_head(received.substr(0, at + 1), limits);
    }
  }
  scanned = searchable;
  if (received.size() > limits.head_bytes) {
    return refused(431,
                   "a head (the request line and the headers) over " + bytes(limits.head_bytes));
  }
  return RequestFrame{};
}

std::string refusal_text(int status, std::string_view why) {
  return std::to_string(status) + " " + reason_of(status) + ": refused " + std::string(why);
}

std::string refusal_answer(int status, std::string_view why) {
  const std::string body = refusal_text(status, why) + "\n";
  // What a client may send in place of a coded body (RFC 9110, 15.5.16).
  const std::string_view accept = status == 415 ? "Accept-Encoding: identity\r\n" : "";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
         "\r\nConnection: close\r\n" + std::string(accept) +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace vesk::Http
