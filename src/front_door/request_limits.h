#pragma once

#include <httplib.h>

#include <cstddef>

namespace vesk::Http {

// The longest legitimate body is a sealed {"module": NAME}: a few hundred
// bytes. Larger bodies are refused (413) before they are read into memory.
constexpr std::size_t kPayloadMaxBytes = 64 * 1024;
// A management program sends a handful of headers. The library limits the
// length of each header line but not their number, and parses all of them
// into the request before any handler runs.
constexpr std::size_t kHeaderMaxCount = 256;

// Sets the payload limit on `svr` and installs the checks the library does
// not make itself, before any body is read:
// - more than kHeaderMaxCount headers: 431, and the memory they took is
//   handed back to the system at once;
// - a Content-Length that is not a plain decimal number within 64 bits, or
//   more than one: 400;
// - a body the library would read without a length limit (chunked, or up to
//   the end of the connection, which it does for every POST without a
//   Content-Length): 411.
// Each refusal ends the connection after its answer. A Range header is
// ignored: every answer is whole, with status 200 where it would have been
// 206. (A Range the library cannot parse still gets its 416, before any of
// this runs.)
void limit_requests(httplib::Server& svr);

// Makes every thread allocate from the process's main arena. glibc gives each
// new thread an arena of its own and hands memory back from the top of those
// only on frees that fastbin-sized chunks never make, so a header flood's
// memory would stay in the request thread's arena even after malloc_trim().
// Call it before the service starts its threads. A handful of request threads
// doing little work each lose nothing measurable by sharing one arena.
void share_one_allocator_arena();

}  // namespace vesk::Http
