#pragma once

#include <string>
#include <string_view>

namespace vesk::console {

// The console's one HTML document (src/console/page.html, compiled in).
std::string_view page_html();

// The Content-Security-Policy that lets `html` run only its own inline
// `<script>` and `<style>` blocks, named by their SHA-256 hashes, and talk
// only to the origin that served it. Injected markup can then run nothing.
// Throws std::invalid_argument when `html` lacks either block.
std::string page_policy(std::string_view html);

}  // namespace vesk::console
