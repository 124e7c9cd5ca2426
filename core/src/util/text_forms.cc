/*
 * Writes texts in the quoted form. append_quoted walks the bytes once. Named escapes go through
 * the switch, other C0 bytes and DEL go through append_hex_escape, and a two-byte C1 sequence
 * becomes one hex escape of its second byte. quoted_text runs the same walk into a fresh string.
 */
#include "util/text_forms.h"

#include <charconv>
#include <cstdint>

namespace wisp {
namespace {

void append_hex_escape(std::string& out, uint32_t code) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code, 16);
  out += "\\u{";
  out.append(buf, end);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // continue skips the control and C1 checks after the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls, are encoded as C2 80..C2 9F.
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string quoted_text(std::string_view text) {
  std::string out;
  // Two extra bytes cover the quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace wisp
