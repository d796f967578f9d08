/*
 * Checks the step that finds where a request ends in the bytes received so far. The answer is one
 * of three states: incomplete while the head has not ended, framed with the sizes of head and
 * body, or refused with a status and a reason. The caller keeps the scanned count and passes it
 * back in when more bytes of the same request have come. Most of the cases cover refusals and the
 * exact sizes at which they begin.
 */
#include "front_door/request_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk::Http::frame_request;
using vesk::Http::RequestFrame;
using vesk::Http::RequestLimits;
using State = RequestFrame::State;

// Starts scanned at 0 on each call, so no result depends on an earlier one. Without limits of its
// own, a test gets the defaults, which allow a body of 65536 bytes.
RequestFrame frame(const std::string& received, const RequestLimits& limits = {}) {
  std::size_t scanned = 0;
  return frame_request(received, scanned, limits);
}

TEST(RequestFrame, FramesTheHeadAndTheBodyItAnnounces) {
  const std::string get = "GET /api/v1/get_key HTTP/1.1\r\nHost: x\r\n\r\n";
  // Part of a second request follows the first; it must not count in either size.
  const RequestFrame plain = frame(get + "GET /next HTTP/1.1\r\n");
  EXPECT_EQ(plain.state, State::kFramed);
  EXPECT_EQ(plain.head_bytes, get.size());
  EXPECT_EQ(plain.body_bytes, 0u);

  const std::string post =
      "POST /api/v1/start HTTP/1.1\r\ncontent-length:  12 \r\nExpect: 100-Continue\r\n\r\n";
  const RequestFrame with_body = frame(post);
  // Framed although none of the 12 body bytes is there: size() tells how many bytes the whole
  // request will take. Header names and 100-Continue match in any case, and the blanks around the
  // length are ignored.
  EXPECT_EQ(with_body.state, State::kFramed);
  EXPECT_EQ(with_body.size(), post.size() + 12);
  EXPECT_TRUE(with_body.expects_continue);

  // A length of 0 says there is no body, also where none may be.
  EXPECT_EQ(frame("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").state, State::kFramed);
  // Without a body, the client has nothing to hold back until an interim answer.
  EXPECT_FALSE(frame("POST / HTTP/1.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n")
                   .expects_continue);
}

TEST(RequestFrame, WaitsForTheEndOfTheHeadFoundOnceHoweverItTrickles) {
  const std::string head = "POST /api/v1/kill HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  std::size_t scanned = 0;
  // Tries every prefix short of the whole head, from the empty one on. Since scanned carries over
  // from call to call, it may not pass the bytes received, or the next call would skip some it
  // never saw.
  for (std::size_t length = 0; length < head.size(); ++length) {
    SCOPED_TRACE(length);
    ASSERT_EQ(frame_request(head.substr(0, length), scanned, {}).state, State::kIncomplete);
    EXPECT_LE(scanned, length);
  }
  const RequestFrame whole = frame_request(head, scanned, {});
  // The last byte of the head is enough; the 3 body bytes are only announced.
  EXPECT_EQ(whole.state, State::kFramed);
  EXPECT_EQ(whole.size(), head.size() + 3);
}

TEST(RequestFrame, RefusesWhatTheLibraryCouldReadOtherwise) {
  // Status 411 is for a body whose length is not given, 413 for one too long, and 415 for a
  // Content-Encoding, even identity on a GET; the other faults here get 400. The NUL case passes
  // its length, 26, because a string built from the bare literal would stop at the NUL. The length
  // past 64 bits is 2 to the 64th, one more than fits.
  const struct {
    std::string what;
    std::string head;
    int status;
  } cases[] = {
      {"a bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"a bare LF ending the head", "GET / HTTP/1.1\r\nHost: x\n\n", 400},
      {"a bare CR", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400},
      {"two words", "GET /\r\n\r\n", 400},
      {"four words", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"a double blank", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"an empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"an unknown method", "get / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400},
      {"a tab in the request line", "GET\t/ HTTP/1.1\r\n\r\n", 400},
      {"a folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nX\r\n\r\n", 400},
      {"a blank before the colon", "GET / HTTP/1.1\r\nX : a\r\n\r\n", 400},
      {"an empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 400},
      {"a length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       400},
      {"an encoded length", "POST / HTTP/1.1\r\nContent-Length: %31\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", 400},
      {"a length on a GET", "GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", 400},
      {"a length on an unknown method", "FOO / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", 400},
      {"chunked on a GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked beside a length",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"a DELETE without a length", "DELETE / HTTP/1.1\r\n\r\n", 411},
      {"a body over the limit", "PUT / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      {"a form over the library's 8 KiB",
       "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
       "Content-Length: 8193\r\n\r\n",
       413},
      {"a type the library decodes into a form's",
       "POST / HTTP/1.1\r\nContent-Type: %61pplication/x-www-form-urlencoded\r\n"
       "Content-Length: 8193\r\n\r\n",
       413},
      {"a coded body", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Encoding: br\r\n\r\n", 415},
      {"a coding on a GET", "GET / HTTP/1.1\r\ncontent-encoding: identity\r\n\r\n", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestFrame refused = frame(c.head);
    EXPECT_EQ(refused.state, State::kRefused);
    EXPECT_EQ(refused.refusal, c.status);
    EXPECT_FALSE(refused.why.empty());
  }
  // Up to the library's limits, all of them are framed.
  const RequestLimits console{.head_bytes = 32 * 1024};
  // The limit is on the header line with its CRLF: 3 bytes of name and blank, 8187 letters and 2
  // make 8192, and one letter more gets 431. The head limit of 32 KiB is far enough off not to be
  // the cause.
  EXPECT_EQ(frame("GET / HTTP/1.1\r\nX: " + std::string(8187, 'a') + "\r\n\r\n", console).state,
            State::kFramed);
  EXPECT_EQ(frame("GET / HTTP/1.1\r\nX: " + std::string(8188, 'a') + "\r\n\r\n", console).refusal,
            431);
  // The content type picks the limit: a form may have 8192 bytes, and JSON the full 65536.
  EXPECT_EQ(frame("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 8192\r\n\r\n")
                .state,
            State::kFramed);
  EXPECT_EQ(frame("POST / HTTP/1.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 65536\r\n\r\n")
                .state,
            State::kFramed);
  // An HTTP/1.0 client knows no interim answer.
  EXPECT_FALSE(frame("POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n")
                   .expects_continue);
}

TEST(RequestFrame, BoundsTheHeadInBytesAndInHeaders) {
  RequestLimits limits;
  limits.head_bytes = 64;
  limits.header_count = 3;
  const std::string start = "GET / HTTP/1.1\r\n";
  // The 7 is for the colon, blank, value and two CRLFs. With 16 bytes of request line and 41
  // letters, the head is exactly 64 bytes long.
  const std::string fits = start + std::string(64 - start.size() - 7, 'a') + ": b\r\n\r\n";
  ASSERT_EQ(fits.size(), 64u);
  EXPECT_EQ(frame(fits, limits).state, State::kFramed);
  // Refused as soon as the limit is passed, whether or not the head would end.
  EXPECT_EQ(frame(start + std::string(49, 'a'), limits).refusal, 431);
  // 16 and 48 make 64, still within the limit, so the rest is waited for; the 49th letter above is
  // one too many.
  EXPECT_EQ(frame(start + std::string(48, 'a'), limits).state, State::kIncomplete);
  EXPECT_EQ(frame(start + "a: 1\r\nb: 2\r\nc: 3\r\n\r\n", limits).state, State::kFramed);
  // This head has only 42 bytes, so it is the fourth header that is refused, with the same status
  // as too many bytes.
  EXPECT_EQ(frame(start + "a: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", limits).refusal, 431);
}

TEST(RequestFrame, RefusalsEndTheConnectionAndSayWhatWasRefusedAndWhy) {
  // The reason is placed right after "refused", so each one has to read as a noun phrase, like the
  // one below. The 55 bytes include the final newline.
  EXPECT_EQ(vesk::Http::refusal_answer(415, "a Content-Encoding"),
            "HTTP/1.1 415 Unsupported Media Type\r\nConnection: close\r\n"
            "Accept-Encoding: identity\r\nContent-Type: text/plain\r\nContent-Length: 55\r\n\r\n"
            "415 Unsupported Media Type: refused a Content-Encoding\n");
  EXPECT_EQ(frame("PUT / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n").why,
            "a body of 65537 bytes, over the limit of 65536 bytes");
}

}  // namespace
