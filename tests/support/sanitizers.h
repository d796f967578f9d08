#pragma once

namespace orv_test {

// Whether this build runs under AddressSanitizer or ThreadSanitizer: their
// runtimes slow every fork, keep freed memory in quarantines and run threads
// of their own, so tests scale their loads and skip measurements of the
// process as a whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether this build checks undefined behaviour too (the address-sanitized
// build does). That runtime probes memory through a pipe when it checks an
// object's dynamic type it has not seen yet, so a process with no descriptor
// left fails the check on a sound object ("invalid vptr") and dies of it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUndefinedSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUndefinedSanitized = true;
#else
inline constexpr bool kUndefinedSanitized = false;
#endif
#else
inline constexpr bool kUndefinedSanitized = false;
#endif

}  // namespace orv_test
