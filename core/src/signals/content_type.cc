#include "signals/content_type.h"

#include <cstring>

#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {
namespace {

// Walks the lines of a text: split at "\n", a "\r" before the "\n" dropped, a last line
// without "\n" kept whole, no empty line after a final "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  bool next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    const size_t rest = text_.size() - pos_;
    const void* nl = std::memchr(start, '\n', rest);
    if (!nl) {
      *line = std::string_view(start, rest);
      pos_ = text_.size();
      return true;
    }
    size_t len = static_cast<const char*>(nl) - start;
    pos_ += len + 1;
    if (len > 0 && start[len - 1] == '\r') --len;
    *line = std::string_view(start, len);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// "--- name" or "+++ name": the prefix, then at least one character that is not a tab.
bool is_file_header(std::string_view line, const char* prefix) {
  return line.size() > 4 && std::memcmp(line.data(), prefix, 4) == 0 && line[4] != '\t';
}

// A run of Unicode decimal digits (\d+) read as an unsigned 64-bit number.
struct Number {
  size_t end = 0;           // position after the run
  bool present = false;     // at least one digit
  bool convertible = true;  // ASCII digits only and within 64 bits
  uint64_t value = 0;
};

Number scan_number(std::string_view s, size_t i) {
  Number n;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= '0' && b <= '9') {
      const uint64_t digit = b - '0';
      if (n.value > (UINT64_MAX - digit) / 10) n.convertible = false;
      n.value = n.value * 10 + digit;
      ++i;
    } else if (b >= 0x80) {
      size_t len;
      const char32_t c = utf8::decode(s.data() + i, s.size() - i, &len);
      if (utf8::is_invalid(c, len) || !unicode::is_decimal_digit(c)) break;
      n.convertible = false;  // matches \d but is no ASCII digit
      i += len;
    } else {
      break;
    }
    n.present = true;
  }
  n.end = i;
  return n;
}

enum class Header { kNone, kHunk, kBadNumber };

// "@@ -s[,n] +t[,m] @@" followed by anything. Sets the lengths (1 when omitted).
Header parse_hunk_header(std::string_view line, uint64_t* source_length,
                         uint64_t* target_length) {
  if (line.size() < 4 || std::memcmp(line.data(), "@@ -", 4) != 0) return Header::kNone;
  bool convertible = true;
  size_t i = 4;
  // One side: digits, optionally "," and digits.
  auto side = [&](uint64_t* length) {
    const Number start = scan_number(line, i);
    if (!start.present) return false;
    convertible = convertible && start.convertible;
    i = start.end;
    *length = 1;
    if (i < line.size() && line[i] == ',') {
      const Number len = scan_number(line, i + 1);
      if (len.present) {
        convertible = convertible && len.convertible;
        *length = len.value;
        i = len.end;
      }
      // A "," without digits leaves the optional group unmatched; the " " test below fails.
    }
    return true;
  };
  if (!side(source_length)) return Header::kNone;
  if (line.substr(i, 2) != " +") return Header::kNone;
  i += 2;
  if (!side(target_length)) return Header::kNone;
  if (line.substr(i, 3) != " @@") return Header::kNone;
  return convertible ? Header::kHunk : Header::kBadNumber;
}

}  // namespace

std::string_view content_type_name(ContentType type) {
  return type == ContentType::kDiff ? "diff" : "text";
}

bool is_unified_diff(std::string_view text) {
  if (text.empty()) return false;
  Lines lines(text);
  std::string_view line;
  bool seen_source = false;
  bool section_open = false;
  bool section_has_hunk = false;
  bool found_hunk = false;
  while (lines.next(&line)) {
    if (line.empty()) continue;
    const char first = line[0];
    if (first == '-') {
      if (!is_file_header(line, "--- ")) continue;
      seen_source = true;
      found_hunk = found_hunk || (section_open && section_has_hunk);
      section_open = false;
    } else if (first == '+') {
      if (!is_file_header(line, "+++ ")) continue;
      if (section_open || !seen_source) return false;
      section_open = true;
      section_has_hunk = false;
    } else if (first == '@') {
      uint64_t source_length = 1, target_length = 1;
      const Header header = parse_hunk_header(line, &source_length, &target_length);
      if (header == Header::kNone) continue;
      if (!section_open || header == Header::kBadNumber) return false;
      // The body: count the lines each side consumes until both reach their announced
      // lengths. Counting consumed lines (rather than adding to the start numbers) cannot
      // overflow, whatever the header says.
      uint64_t source_seen = 0, target_seen = 0;
      while (lines.next(&line)) {
        const char kind = line.empty() ? ' ' : line[0];
        if (kind == '-') {
          ++source_seen;
        } else if (kind == '+') {
          ++target_seen;
        } else if (kind != '\\') {
          ++source_seen;
          ++target_seen;
        }
        if (source_seen >= source_length && target_seen >= target_length) break;
      }
      section_has_hunk = true;
    }
  }
  return found_hunk || (section_open && section_has_hunk);
}

DetectionResult detect_content_type(std::string_view text) {
  DetectionResult result;
  if (!text.empty() && is_unified_diff(text)) result.content_type = ContentType::kDiff;
  return result;
}

}  // namespace wisp
