#pragma once

#include <string>

namespace orv_test {

// Whether `part` occurs in `text`: what most checks of a program's output ask.
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace orv_test
