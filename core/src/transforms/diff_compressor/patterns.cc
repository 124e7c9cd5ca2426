#include "transforms/diff_compressor/patterns.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::diff {
namespace {

constexpr std::string_view kGitLead = "diff --git ";
constexpr std::string_view kGitPrefix = "diff --git a/";
constexpr std::string_view kCombinedPrefix = "diff --combined ";
constexpr std::string_view kCcPrefix = "diff --cc ";

// Decodes the character at `i` as \d sees it; *len receives its byte length.
bool decimal_digit_at(std::string_view text, size_t i, size_t* len) {
  const char32_t c = utf8::decode(text.data() + i, text.size() - i, len);
  return !utf8::is_invalid(c, *len) && unicode::is_decimal_digit(c);
}

// \d+ from `i`; returns the end, or `i` when no digit is there.
size_t skip_digits(std::string_view text, size_t i) {
  size_t len = 0;
  while (i < text.size() && decimal_digit_at(text, i, &len)) i += len;
  return i;
}

// The count a run of \d digits stands for, saturating; non-ASCII digits read as the largest
// count, so that a hunk whose length cannot be read ends only where its lines end.
uint64_t read_count(std::string_view digits) {
  if (digits.empty()) return 0;
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return UINT64_MAX;
  return value;
}

// R = \d+(?:,\d+)? from *i; on a match moves *i past it and sets *count (1 without a
// ",count" part). The optional part never needs to be taken back: what follows R is a
// space, never a comma.
bool read_range(std::string_view text, size_t* i, uint64_t* count) {
  if (*i == std::string_view::npos) return false;
  const size_t end = skip_digits(text, *i);
  if (end == *i) return false;
  *count = 1;
  *i = end;
  if (end < text.size() && text[end] == ',') {
    const size_t more = skip_digits(text, end + 1);
    if (more != end + 1) {
      *count = read_count(text.substr(end + 1, more - end - 1));
      *i = more;
    }
  }
  return true;
}

bool expect(std::string_view text, size_t* i, std::string_view what) {
  if (*i == std::string_view::npos || text.substr(*i, what.size()) != what) return false;
  *i += what.size();
  return true;
}

// One of the three hunk header forms: `ats` "@" signs, a space, `ats` - 1 old-side ranges
// each led by "-", one new-side range led by "+", and the same "@" signs again.
bool hunk_form_matches(std::string_view line, size_t ats, HunkCounts* counts) {
  const std::string_view marks = std::string_view("@@@@").substr(0, ats);
  size_t i = 0;
  if (!expect(line, &i, marks) || !expect(line, &i, " ")) return false;
  counts->parents = ats - 1;
  for (size_t k = 0; k + 1 < ats; ++k) {
    if (!expect(line, &i, "-") || !read_range(line, &i, &counts->old_counts[k])) return false;
    if (!expect(line, &i, " ")) return false;
  }
  if (!expect(line, &i, "+") || !read_range(line, &i, &counts->new_count)) return false;
  return expect(line, &i, " ") && expect(line, &i, marks);
}

// The end (one past the closing quote) of the quoted name that starts at `start`, or npos.
size_t quoted_end(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// The byte a one-letter C escape stands for; 0 when the letter is none.
char simple_escape(char letter) {
  constexpr std::string_view kLetters = "\\\"abtnvfr";
  constexpr std::string_view kBytes = "\\\"\a\b\t\n\v\f\r";
  const size_t at = kLetters.find(letter);
  return at == std::string_view::npos ? 0 : kBytes[at];
}

// Whether unquoted bytes can stand in a one-line note as they are.
bool printable(std::string_view path) {
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return utf8::is_valid(path);
}

// A name of a "---" or "+++" line in quotes: the unquoted name starts with `prefix` and
// has at least one byte more; one tab may follow the closing quote.
bool is_quoted_file_name(std::string_view name, std::string_view prefix) {
  if (name.ends_with('\t')) name.remove_suffix(1);
  if (!name.starts_with('"')) return false;
  const auto unquoted = unquote_c(name);
  return unquoted && unquoted->starts_with(prefix) && unquoted->size() > prefix.size();
}

// The two names of a git header's rest when at least one of them is quoted, each unquoted;
// `second_written` is the second as written.
struct QuotedNames {
  std::string first;
  std::string second;
  std::string_view second_written;
  bool second_quoted = false;
};

std::optional<QuotedNames> split_quoted_names(std::string_view rest) {
  QuotedNames names;
  if (rest.starts_with('"')) {
    const size_t end = quoted_end(rest, 0);
    if (end == std::string_view::npos || end >= rest.size() || rest[end] != ' ') {
      return std::nullopt;
    }
    auto first = unquote_c(rest.substr(0, end));
    if (!first) return std::nullopt;
    names.first = std::move(*first);
    names.second_written = rest.substr(end + 1);
    if (names.second_written.empty()) return std::nullopt;
  } else {
    // An unquoted name holds no double quote (git would have quoted it).
    const size_t quote = rest.find('"');
    if (quote == std::string_view::npos || quote < 2 || rest[quote - 1] != ' ') {
      return std::nullopt;
    }
    names.first.assign(rest.substr(0, quote - 1));
    names.second_written = rest.substr(quote);
  }
  if (names.second_written.starts_with('"')) {
    auto second = unquote_c(names.second_written);
    if (!second) return std::nullopt;
    names.second = std::move(*second);
    names.second_quoted = true;
  } else {
    names.second.assign(names.second_written);
  }
  return names;
}

SectionPath quoted_group_path(std::string_view group) {
  if (group.starts_with('"')) {
    if (auto unquoted = unquote_c(group)) {
      std::string shown = printable(*unquoted) ? *unquoted : std::string(group);
      return {std::move(*unquoted), std::move(shown)};
    }
  }
  return {std::string(group), std::string(group)};
}

// The priority words, one matcher over all three lists; word_group maps a word to its list.
constexpr std::array<std::string_view, 22> kPriorityWords = {
    "error", "exception", "fail", "failed",   "failure", "fatal", "critical", "crash",
    "panic", "important", "note", "todo",     "fixme",   "hack",  "xxx",      "bug",
    "fix",   "security",  "auth", "password", "secret",  "token"};
constexpr size_t kLongestPriorityWord = 9;  // "exception", "important"

unsigned word_group(uint32_t index) {
  if (index < 9) return 0;
  if (index < 17) return 1;
  return 2;
}

// The group bits of a folded run that is one of the priority words, else 0.
unsigned priority_word_bits(std::string_view run) {
  // The first letters of the words of each length: most runs are ruled out by these alone.
  static constexpr auto kFirstLetters = [] {
    std::array<uint32_t, kLongestPriorityWord + 1> letters{};
    for (const std::string_view word : kPriorityWords) {
      letters[word.size()] |= uint32_t{1} << (word[0] - 'a');
    }
    return letters;
  }();
  if (run.size() > kLongestPriorityWord) return 0;
  const unsigned first = static_cast<unsigned char>(run.empty() ? 0 : run[0]) - 'a';
  if (first >= 26 || !(kFirstLetters[run.size()] >> first & 1)) return 0;
  for (uint32_t i = 0; i < kPriorityWords.size(); ++i) {
    const std::string_view word = kPriorityWords[i];
    if (word.size() == run.size() && word[0] == run[0] && word == run) {
      return 1u << word_group(i);
    }
  }
  return 0;
}

// ASCII: word characters and simple case folding, from the same Unicode rules.
struct AsciiWords {
  AsciiWords() {
    for (char32_t c = 0; c < 0x80; ++c) {
      word[c] = unicode::is_word_char(c);
      fold[c] = static_cast<char>(unicode::simple_case_fold(c));
    }
  }
  std::array<bool, 0x80> word;
  std::array<char, 0x80> fold;
};

// Walks the maximal runs of word characters (the only places a \b-enclosed word can match)
// and ORs the group bits of runs that fold to a priority word; with `first_only` it stops at
// the first such run.
unsigned scan_priority_words(std::string_view text, bool first_only) {
  static const AsciiWords ascii;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The word character at i and its folding, or false.
  auto word_at = [&](size_t i, size_t* len, char32_t* folded) {
    if (bytes[i] < 0x80) {
      *len = 1;
      *folded = static_cast<unsigned char>(ascii.fold[bytes[i]]);
      return ascii.word[bytes[i]];
    }
    const char32_t c = utf8::decode(text.data() + i, n - i, len);
    if (utf8::is_invalid(c, *len) || !unicode::is_word_char(c)) return false;
    *folded = unicode::simple_case_fold(c);
    return true;
  };
  unsigned mask = 0;
  size_t i = 0;
  while (i < n) {
    while (i < n && bytes[i] < 0x80 && !ascii.word[bytes[i]]) ++i;
    if (i == n) break;
    if (bytes[i] < 0x80) {
      // Most runs are ASCII throughout: one character a byte, folded only when the length
      // can be a priority word's.
      size_t j = i + 1;
      while (j < n && bytes[j] < 0x80 && ascii.word[bytes[j]]) ++j;
      if (j == n || bytes[j] < 0x80) {
        if (j - i >= 3 && j - i <= kLongestPriorityWord) {
          char folded[kLongestPriorityWord];
          for (size_t k = i; k < j; ++k) folded[k - i] = ascii.fold[bytes[k]];
          mask |= priority_word_bits(std::string_view(folded, j - i));
          if (first_only && mask != 0) return mask;
        }
        i = j;
        continue;
      }
      // The run goes on beyond ASCII: the general walk below takes it from its start.
    }
    size_t len = 1;
    char32_t f = 0;
    if (!word_at(i, &len, &f)) {
      i += len;
      continue;
    }
    // A run starts at i. It counts while it is short and folds to ASCII.
    char folded[kLongestPriorityWord];
    size_t folded_len = 0;
    bool candidate = true;
    do {
      i += len;
      if (candidate) {
        if (f >= 0x80 || folded_len == kLongestPriorityWord) {
          candidate = false;
        } else {
          folded[folded_len++] = static_cast<char>(f);
        }
      }
      if (!candidate) {
        while (i < n && bytes[i] < 0x80 && ascii.word[bytes[i]]) ++i;
      }
    } while (i < n && word_at(i, &len, &f));
    if (candidate) {
      mask |= priority_word_bits(std::string_view(folded, folded_len));
      if (first_only && mask != 0) return mask;
    }
  }
  return mask;
}

}  // namespace

std::optional<GitHeader> match_git_header(std::string_view line) {
  if (!line.starts_with(kGitPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kGitPrefix.size());
  // Greedy first group: the last " b/" that leaves both groups non-empty.
  if (rest.size() < 5) return std::nullopt;
  const size_t at = rest.rfind(" b/", rest.size() - 4);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return GitHeader{rest.substr(0, at), rest.substr(at + 3)};
}

std::optional<std::string_view> match_combined_header(std::string_view line) {
  if (!line.starts_with(kCombinedPrefix) || line.size() == kCombinedPrefix.size()) {
    return std::nullopt;
  }
  return line.substr(kCombinedPrefix.size());
}

std::optional<std::string_view> match_cc_header(std::string_view line) {
  if (!line.starts_with(kCcPrefix) || line.size() == kCcPrefix.size()) return std::nullopt;
  return line.substr(kCcPrefix.size());
}

std::string_view strip_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string> unquote_c(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const size_t end = quoted.size() - 1;  // the closing quote
  std::string out;
  out.reserve(end - 1);
  for (size_t i = 1; i < end;) {
    const char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= end) return std::nullopt;
    const char e = quoted[i + 1];
    if (const char byte = simple_escape(e)) {
      out.push_back(byte);
      i += 2;
      continue;
    }
    if (i + 3 >= end) return std::nullopt;
    const int d0 = octal_digit(e), d1 = octal_digit(quoted[i + 2]), d2 = octal_digit(quoted[i + 3]);
    if (d0 < 0 || d0 > 3 || d1 < 0 || d2 < 0) return std::nullopt;
    out.push_back(static_cast<char>(d0 * 64 + d1 * 8 + d2));
    i += 4;
  }
  return out;
}

bool is_section_header(std::string_view line) {
  if (!line.starts_with("diff --")) return false;
  return line.starts_with(kGitLead) || match_combined_header(line) || match_cc_header(line);
}

SectionPath section_path(std::string_view header) {
  header = strip_cr(header);
  if (header.starts_with(kGitLead)) {
    const std::string_view rest = header.substr(kGitLead.size());
    if (auto names = split_quoted_names(rest)) {
      std::string path = std::move(names->second);
      if (names->first.starts_with("a/") && path.starts_with("b/")) path.erase(0, 2);
      std::string shown =
          !names->second_quoted || printable(path) ? path : std::string(names->second_written);
      return {std::move(path), std::move(shown)};
    }
    if (auto git = match_git_header(header)) {
      return {std::string(git->new_path), std::string(git->new_path)};
    }
    return {std::string(rest), std::string(rest)};
  }
  if (auto combined = match_combined_header(header)) return quoted_group_path(*combined);
  if (auto cc = match_cc_header(header)) return quoted_group_path(*cc);
  return {};
}

bool is_binary_files_line(std::string_view line) {
  constexpr std::string_view kPrefix = "Binary files ";
  constexpr std::string_view kDiffer = "differ";
  if (!line.starts_with(kPrefix)) return false;
  std::string_view rest = line.substr(kPrefix.size());
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  if (!rest.ends_with(kDiffer)) return false;
  rest.remove_suffix(kDiffer.size());
  // Optional "(.+ )": at least one character, then a space.
  return rest.empty() || (rest.size() >= 2 && rest.back() == ' ');
}

bool is_old_file_line(std::string_view line) {
  if (!line.starts_with("--- ")) return false;
  return line == "--- /dev/null" || (line.starts_with("--- a/") && line.size() > 6) ||
         is_quoted_file_name(line.substr(4), "a/");
}

bool is_new_file_line(std::string_view line) {
  if (!line.starts_with("+++ ")) return false;
  return line == "+++ /dev/null" || (line.starts_with("+++ b/") && line.size() > 6) ||
         is_quoted_file_name(line.substr(4), "b/");
}

std::optional<HunkCounts> parse_hunk_header(std::string_view line) {
  size_t ats = 0;
  while (ats < line.size() && ats < 5 && line[ats] == '@') ++ats;
  if (ats < 2 || ats > 4) return std::nullopt;
  HunkCounts counts;
  if (!hunk_form_matches(line, ats, &counts)) return std::nullopt;
  return counts;
}

bool is_hunk_header(std::string_view line) { return parse_hunk_header(line).has_value(); }

std::optional<std::string_view> find_new_start_digits(std::string_view header) {
  for (size_t i = header.find('+'); i != std::string_view::npos; i = header.find('+', i + 1)) {
    const size_t end = skip_digits(header, i + 1);
    if (end != i + 1) return header.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

uint64_t hunk_new_start_line(std::string_view header) {
  const auto digits = find_new_start_digits(header);
  if (!digits) return 0;
  uint64_t value = 0;
  const char* end = digits->data() + digits->size();
  const auto [ptr, ec] = std::from_chars(digits->data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

unsigned priority_pattern_mask(std::string_view text) { return scan_priority_words(text, false); }

bool has_priority_keyword(std::string_view text) { return scan_priority_words(text, true) != 0; }

}  // namespace wisp::diff
