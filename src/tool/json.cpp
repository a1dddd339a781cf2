/*
 * Turns byte strings into JSON values and sends a finished document to standard output in one
 * write.
 */
#include "tool/json.h"

#include "maker/host.h"

namespace vorn::tool {

Json json_text(std::string_view bytes)
{
    std::string utf8;
    utf8.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            // Byte 0xE9 becomes 0xC3 0xA9: the top two bits join the lead byte, the low six the
            // second.
            utf8 += static_cast<char>(0xC0 | byte >> 6);
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

Json json_text_or_null(const std::optional<std::string>& bytes)
{
    return bytes ? json_text(*bytes) : Json(nullptr);
}

void print_json(const Json& document)
{
    // The true argument makes dump escape non-ASCII.
    const std::string text = document.dump(-1, ' ', true) + "\n";
    maker::write_text(stdout, text);
}

}  // namespace vorn::tool
