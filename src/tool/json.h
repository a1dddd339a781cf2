// The JSON vorn writes (list --json, make --json), through nlohmann's
// library: each object keeps its fields in the order they are set, and a
// document is one line of ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::tool {

using Json = nlohmann::ordered_json;

// Names and paths are bytes of the DOS character set, not Unicode: each
// byte is the code point of the same value (U+0000 to U+00FF), so that
// every name survives the trip.  The library takes its strings as UTF-8,
// so this gives those code points in UTF-8.
Json json_text(std::string_view bytes);
// The same, or null for no text.
Json json_text_or_null(const std::optional<std::string>& bytes);

// The document on standard output, compact, every code point above
// U+007E as a \u escape, and a line end.
void print_json(const Json& document);

}  // namespace vorn::tool
