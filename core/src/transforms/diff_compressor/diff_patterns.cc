#include "transforms/diff_compressor/diff_patterns.h"

#include <array>
#include <string_view>

#include "signals/multi_matcher.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::diff {
namespace {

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

// R = \d+(?:,\d+)? from `i`; returns the end or npos. The optional part never needs to be
// taken back: what follows R is a space, never a comma.
size_t skip_range(std::string_view text, size_t i) {
  const size_t end = skip_digits(text, i);
  if (end == i) return std::string_view::npos;
  if (end < text.size() && text[end] == ',') {
    const size_t more = skip_digits(text, end + 1);
    if (more != end + 1) return more;
  }
  return end;
}

bool expect(std::string_view text, size_t* i, std::string_view what) {
  if (*i == std::string_view::npos || text.substr(*i, what.size()) != what) return false;
  *i += what.size();
  return true;
}

// One of the three hunk header forms: `ats` "@" signs, a space, `ats` - 1 old-side ranges
// each led by "-", one new-side range led by "+", and the same "@" signs again.
bool hunk_form_matches(std::string_view line, size_t ats) {
  const std::string_view marks = std::string_view("@@@@").substr(0, ats);
  size_t i = 0;
  if (!expect(line, &i, marks) || !expect(line, &i, " ")) return false;
  for (size_t k = 0; k + 1 < ats; ++k) {
    if (!expect(line, &i, "-")) return false;
    i = skip_range(line, i);
    if (!expect(line, &i, " ")) return false;
  }
  if (!expect(line, &i, "+")) return false;
  i = skip_range(line, i);
  return expect(line, &i, " ") && expect(line, &i, marks);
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

const MultiMatcher& priority_matcher() {
  static const MultiMatcher matcher = [] {
    auto built = MultiMatcher::build(kPriorityWords, MatchKind::kLeftmostLongest, true);
    if (!built) fail("static regex compiles");
    return std::move(*built);
  }();
  return matcher;
}

// Walks the maximal runs of word characters (the only places a \b-enclosed word can match)
// and ORs the group bits of runs that fold to a priority word; with `first_only` it stops at
// the first such run.
unsigned scan_priority_words(std::string_view text, bool first_only) {
  const MultiMatcher& matcher = priority_matcher();
  unsigned mask = 0;
  char folded[kLongestPriorityWord];
  size_t folded_len = 0;
  bool candidate = false;  // the current run is short and folds to ASCII so far
  bool in_run = false;
  size_t i = 0;
  auto finish_run = [&] {
    if (in_run && candidate) {
      const std::string_view run(folded, folded_len);
      const auto m = matcher.find(run);
      if (m && m->start == 0 && m->end == run.size()) mask |= 1u << word_group(m->pattern);
    }
    in_run = false;
  };
  while (i < text.size()) {
    size_t len = 0;
    const char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    const bool word = !utf8::is_invalid(c, len) && unicode::is_word_char(c);
    if (!word) {
      finish_run();
      if (first_only && mask != 0) return mask;
    } else {
      if (!in_run) {
        in_run = true;
        candidate = true;
        folded_len = 0;
      }
      if (candidate) {
        const char32_t f = unicode::simple_case_fold(c);
        if (f >= 0x80 || folded_len == kLongestPriorityWord) {
          candidate = false;
        } else {
          folded[folded_len++] = static_cast<char>(f);
        }
      }
    }
    i += len;
  }
  finish_run();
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

bool is_section_header(std::string_view line) {
  if (!line.starts_with("diff --")) return false;
  return match_git_header(line) || match_combined_header(line) || match_cc_header(line);
}

std::string_view section_path(std::string_view header) {
  if (auto git = match_git_header(header)) return git->new_path;
  if (auto combined = match_combined_header(header)) return *combined;
  if (auto cc = match_cc_header(header)) return *cc;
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
  return line == "--- /dev/null" || (line.starts_with("--- a/") && line.size() > 6);
}

bool is_new_file_line(std::string_view line) {
  return line == "+++ /dev/null" || (line.starts_with("+++ b/") && line.size() > 6);
}

bool is_hunk_header(std::string_view line) {
  size_t ats = 0;
  while (ats < line.size() && ats < 5 && line[ats] == '@') ++ats;
  if (ats < 2 || ats > 4) return false;
  return hunk_form_matches(line, ats);
}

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
  for (char ch : *digits) {
    if (ch < '0' || ch > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

unsigned priority_pattern_mask(std::string_view text) { return scan_priority_words(text, false); }

bool has_priority_keyword(std::string_view text) { return scan_priority_words(text, true) != 0; }

}  // namespace wisp::diff
