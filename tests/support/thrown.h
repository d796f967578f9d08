#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orv_test {

// The message of the `Exception` that `action` throws; a test failure when nothing is
// thrown. Exceptions of other types propagate and fail the test with their own text.
template <typename Exception, typename Action>
std::string message_of(Action&& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception, nothing was thrown";
  return {};
}

}  // namespace orv_test
