#include "ctl/output_page.h"

#include <stdexcept>
#include <utility>

#include "crypto/base64.h"

namespace vesk::ctl {

namespace {

using nlohmann::json;

KeptScript script_of(const json& document) {
  KeptScript script;
  script.pid = document.at("pid").get<long long>();
  script.started = document.at("started").get<std::string>();
  script.module = document.at("module").get<std::string>();
  script.running = document.at("state").get<std::string>() == "running";
  script.open = document.at("open").get<bool>();
  script.listed = document.at("listed").get<bool>();
  script.bytes = document.at("bytes").get<std::uint64_t>();
  script.dropped = document.at("dropped").get<std::uint64_t>();
  if (document.contains("evicted")) script.evicted = document.at("evicted").get<std::uint64_t>();
  return script;
}

template <class Parse>
auto parsed(const std::string& text, Parse parse) {
  try {
    return parse(json::parse(text));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the output route's answer is not readable: ") + e.what());
  }
}

bool valid_utf8(std::string_view bytes) {
  try {
    (void)json(std::string(bytes)).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

}  // namespace

OutputPage parse_output_page(const std::string& text) {
  return parsed(text, [](const json& document) {
    OutputPage page;
    page.script = script_of(document);
    page.now = document.at("now").get<std::string>();
    page.from = document.at("from").get<std::uint64_t>();
    page.next = document.at("next").get<std::uint64_t>();
    for (const json& chunk : document.at("chunks")) {
      page.chunks.push_back({chunk.at("stream").get<std::string>(),
                             chunk.at("time").get<std::string>(),
                             chunk.at("offset").get<std::uint64_t>(),
                             base64_decode(chunk.at("data").get<std::string>())});
    }
    return page;
  });
}

std::vector<KeptScript> parse_kept_scripts(const std::string& text) {
  return parsed(text, [](const json& document) {
    std::vector<KeptScript> scripts;
    for (const json& script : document.at("scripts")) scripts.push_back(script_of(script));
    return scripts;
  });
}

std::string StreamText::next(std::string_view bytes) {
  std::string text = std::exchange(held_, {});
  text.append(bytes);
  // The last character's first byte, at most three bytes from the end, and
  // how long a character it begins.
  std::size_t begin = text.size();
  while (begin > 0 && text.size() - begin < 3 &&
         (static_cast<unsigned char>(text[begin - 1]) & 0xC0) == 0x80) {
    --begin;
  }
  if (begin > 0) {
    const auto lead = static_cast<unsigned char>(text[begin - 1]);
    const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (text.size() - (begin - 1) < length) {
      held_ = text.substr(begin - 1);
      text.resize(begin - 1);
    }
  }
  return text;
}

json chunk_json(const KeptScript& script, const OutputChunk& chunk, StreamText* text) {
  json value = {
      {"pid", script.pid},      {"started", script.started},
      {"stream", chunk.stream}, {"time", chunk.time},
      {"offset", chunk.offset}, {"data", text != nullptr ? text->next(chunk.bytes) : chunk.bytes}};
  if (!valid_utf8(chunk.bytes)) {
    value["base64"] = base64_encode(chunk.bytes);
  }
  return value;
}

}  // namespace vesk::ctl
