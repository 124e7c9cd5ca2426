/*
 * Checks protect_tags and restore_tags against a table of small inputs, a slow reference reader of
 * the protection rules, the choice of placeholder prefix, the diagnostic events of restore and
 * very large hostile inputs. Random texts are protected, compared span by span with the reference
 * reader and then restored, and must come back byte for byte with no event captured.
 * ScopedEventCapture gathers whatever events are emitted while it lives, so each test compares
 * level, target, message and fields exactly. A final test runs protection and restoration from
 * four threads at once and counts the events they emit.
 */
#include "transforms/text_crusher/tag_protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/events.h"

namespace wisp::text {
namespace {

using Fields = std::vector<EventField>;

// A direct, quadratic reading of the protection rules: rescans every tag from its "<" and
// walks the stack from the top. The engine must agree with it on every input.
struct NaiveSpan {
  // Byte offsets of one protected block in the input: start is its "<", end is one past its
  // closing ">".
  size_t start, end;
};
// Returns the outermost blocks in text order; an unmatched "<" is retried from the next byte,
// which makes this quadratic and so usable only on short inputs.
std::vector<NaiveSpan> naive_spans(const std::string& t) {
  // Characters allowed after the first character of a name: ASCII letters and digits, '-', '.',
  // ':' and '_'.
  auto name_char = [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '_';
  };
  // Names are compared lower-cased, so "<Foo>" is closed by "</foo>".
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Open non-HTML tags, each as its lower-cased name and the offset of its "<"; the top is the
  // innermost.
  std::vector<std::pair<std::string, size_t>> stack;
  std::vector<NaiveSpan> spans;
  size_t p = 0;
  while (p < t.size()) {
    if (t[p] != '<') {
      ++p;
      continue;
    }
    // A "<" followed by "/" is read as a closing tag; the name then starts two bytes later.
    const bool closing = p + 1 < t.size() && t[p + 1] == '/';
    size_t i = p + (closing ? 2 : 1);
    // A name must start with an ASCII letter or '_', so "<1a>", "< b>" and "<->" stay text and
    // scanning resumes at the next byte.
    if (i >= t.size() || !(isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_')) {
      ++p;
      continue;
    }
    // A name that runs to the end of the text can never reach a ">", as in "a <tool".
    const size_t ns = i;
    while (i < t.size() && name_char(t[i])) ++i;
    if (i >= t.size()) {
      ++p;
      continue;
    }
    const std::string name = t.substr(ns, i - ns);
    size_t gt = std::string::npos;
    bool self_closing = false;
    // Between a closing name and its ">" only space, tab, newline, form feed and carriage return
    // may appear; "</t x>" and "</t\v>" are therefore not tags.
    if (closing) {
      while (i < t.size() && std::string(" \t\n\f\r").find(t[i]) != std::string::npos) ++i;
      if (i < t.size() && t[i] == '>') gt = i;
    } else {
      // An opening tag ends at the first ">" outside quotes; an unterminated quote means it has no
      // ">", as in "<t a=\"x>in</t>".
      char quote = 0;
      char prev = 0;
      for (; i < t.size(); ++i) {
        if (quote) {
          if (t[i] == quote) quote = 0;
        } else if (t[i] == '"' || t[i] == '\'') {
          quote = t[i];
        } else if (t[i] == '>') {
          gt = i;
          self_closing = prev == '/';
          break;
        }
        // prev holds the last character seen outside quotes, and is reset on quote characters, so
        // "<t a=\"/\">" is not self-closing while "<pong a='1' />" is.
        prev = quote ? 0 : t[i];
        if (t[i] == '"' || t[i] == '\'') prev = 0;
      }
    }
    // Without a ">" the "<" is plain text and the reader steps past it by one byte only.
    if (gt == std::string::npos) {
      ++p;
      continue;
    }
    // HTML names neither open nor close anything, so "</div>" inside "<x>" leaves the custom block
    // open.
    if (!is_html_tag(name)) {
      if (closing) {
        // Searches from the top for the nearest open tag of the same name; popping everything
        // above it drops inner tags that were never closed, as in "<x><y></x>", which yields one
        // block and leaves "</y>" as text. A closing tag with no match stays text.
        for (size_t k = stack.size(); k-- > 0;) {
          if (stack[k].first == lower(name)) {
            const size_t start = stack[k].second;
            // Spans that start inside the new block are dropped so only outermost blocks remain;
            // "<outer><in>1</in><c/></outer>" first records the spans of "<in>…</in>" and "<c/>",
            // then replaces both.
            stack.resize(k);
            while (!spans.empty() && spans.back().start >= start) spans.pop_back();
            spans.push_back({start, gt + 1});
            break;
          }
        }
      } else if (self_closing) {
        // A self-closing tag is recorded at once; if an enclosing block is closed later, that
        // closing step removes it.
        spans.push_back({p, gt + 1});
      } else {
        stack.push_back({lower(name), p});
      }
    }
    // Scanning resumes after the ">", so a "<" inside a tag, as in "<t <b\n>", never starts a
    // second tag.
    p = gt + 1;
  }
  return spans;
}

// The original slices of the blocks, in order, for comparison with the expected list.
std::vector<std::string> originals(const ProtectedText& p) {
  std::vector<std::string> out;
  for (const auto& b : p.blocks) out.push_back(b.original);
  return out;
}

// One table row: the input, the protected text expected and the expected originals in order.
struct Case {
  const char* name;
  std::string input;
  std::string protected_text;
  std::vector<std::string> blocks;
};

// The last two rows show the level choice: a text holding "{{WISP_TAG_" alone takes level 0,
// giving "{{WISP_TAG_0_0}}", and one holding "{{WISP_TAG_0_" takes level 1.
TEST(ProtectTags, Table) {
  const std::vector<Case> cases = {
      {"empty", "", "", {}},
      {"no tag opener", "plain text > here", "plain text > here", {}},
      {"paired block", "a <tool>x y</tool> b", "a {{WISP_TAG_0}} b", {"<tool>x y</tool>"}},
      {"self-closing",
       "x <ping/> y <pong a='1' /> z",
       "x {{WISP_TAG_0}} y {{WISP_TAG_1}} z",
       {"<ping/>", "<pong a='1' />"}},
      {"html is text", "<div><p>Hi</p><B>x</B></div>", "<div><p>Hi</p><B>x</B></div>", {}},
      {"html close never closes custom", "<x>a</div>b</x>", "{{WISP_TAG_0}}", {"<x>a</div>b</x>"}},
      {"nested keeps outermost",
       "<outer><in>1</in><c/></outer>",
       "{{WISP_TAG_0}}",
       {"<outer><in>1</in><c/></outer>"}},
      {"crossed tags", "<x><y></x></y>", "{{WISP_TAG_0}}</y>", {"<x><y></x>"}},
      {"case-insensitive names",
       "<Foo>1</foo> <BAR>2</bar>",
       "{{WISP_TAG_0}} {{WISP_TAG_1}}",
       {"<Foo>1</foo>", "<BAR>2</bar>"}},
      {"quoted gt", "<t a=\"x>y\">in</t>", "{{WISP_TAG_0}}", {"<t a=\"x>y\">in</t>"}},
      {"slash in quotes is not self-closing",
       "<t a=\"/\">in</t>",
       "{{WISP_TAG_0}}",
       {"<t a=\"/\">in</t>"}},
      {"unterminated quote", "<t a=\"x>in</t>", "<t a=\"x>in</t>", {}},
      {"closing tag with junk", "<t>in</t x>", "<t>in</t x>", {}},
      {"closing tag with white space", "<t>in</t \n>", "{{WISP_TAG_0}}", {"<t>in</t \n>"}},
      {"closing tag with vertical tab", "<t>in</t\v>", "<t>in</t\v>", {}},
      {"unmatched opening", "<open> text", "<open> text", {}},
      {"unmatched closing", "text </close>", "text </close>", {}},
      {"bad name start", "<1a>x</1a> < b> <->", "<1a>x</1a> < b> <->", {}},
      {"name chars",
       "<ns:a-b.c_d>x</NS:A-B.C_D>",
       "{{WISP_TAG_0}}",
       {"<ns:a-b.c_d>x</NS:A-B.C_D>"}},
      {"underscore name", "<_x/>", "{{WISP_TAG_0}}", {"<_x/>"}},
      {"lt at end", "a <", "a <", {}},
      {"name to end", "a <tool", "a <tool", {}},
      {"tag swallows lt and line breaks", "<t <b\n>x</t>", "{{WISP_TAG_0}}", {"<t <b\n>x</t>"}},
      {"unclosed inner self-closing stays", "<k> <m/>", "<k> {{WISP_TAG_0}}", {"<m/>"}},
      {"non-ascii around and inside", "é<t>ü</t>ß", "é{{WISP_TAG_0}}ß", {"<t>ü</t>"}},
      {"existing marker picks level 0",
       "{{WISP_TAG_ <t/>",
       "{{WISP_TAG_ {{WISP_TAG_0_0}}",
       {"<t/>"}},
      {"level 0 taken picks level 1",
       "{{WISP_TAG_0_ <t/>",
       "{{WISP_TAG_0_ {{WISP_TAG_1_0}}",
       {"<t/>"}},
  };
  for (const Case& c : cases) {
    const ProtectedText p = protect_tags(c.input);
    EXPECT_EQ(p.text, c.protected_text) << c.name;
    EXPECT_EQ(originals(p), c.blocks) << c.name;
  }
}

// With all sixteen level prefixes present the fallback prefix is used, and the second block gets
// counter-free index 1.
TEST(ProtectTags, FallbackPrefixWhenAllLevelsOccur) {
  std::string text;
  for (int l = 0; l < 16; ++l) text += "{{WISP_TAG_" + std::to_string(l) + "_ ";
  text += "<t/><v/>";
  const ProtectedText p = protect_tags(text);
  ASSERT_EQ(p.blocks.size(), 2u);
  EXPECT_EQ(p.blocks[1].placeholder, "{{WISP_TAG_FALLBACK_a4f1c7e2_1}}");
  EXPECT_EQ(kTagFallbackPrefix.size(), 29u);
}

// The prefix never occurs in the text: with all sixteen levels and the fallback taken, a
// counter follows the fallback, and the literal text stays where it was.
TEST(ProtectTags, PrefixNeverOccursInTheText) {
  // Holds all sixteen level prefixes, so every case that starts with it needs the fallback prefix.
  std::string levels;
  for (int l = 0; l < 16; ++l) levels += "{{WISP_TAG_" + std::to_string(l) + "_ ";
  const std::string literal = "{{WISP_TAG_FALLBACK_a4f1c7e2_0}}";
  struct PrefixCase {
    std::string input;
    std::string protected_text;
  };
  // The literal fallback placeholder holds the prefix followed by "0}}", not "0_", so counter 0
  // stays free; where counters 0 and 2 are held, 1 is chosen. "{{WISP_TAG_00_" does not hold the
  // level prefix "{{WISP_TAG_0_", but "{{{WISP_TAG_0_" and "{{WISP_TAG_0_1_" do.
  const std::vector<PrefixCase> cases = {
      {levels + literal + " <tool>run</tool>",
       levels + literal + " {{WISP_TAG_FALLBACK_a4f1c7e2_0_0}}"},
      {levels + "{{WISP_TAG_FALLBACK_a4f1c7e2_0_ {{WISP_TAG_FALLBACK_a4f1c7e2_2_ <t/>",
       levels + "{{WISP_TAG_FALLBACK_a4f1c7e2_0_ {{WISP_TAG_FALLBACK_a4f1c7e2_2_ "
                "{{WISP_TAG_FALLBACK_a4f1c7e2_1_0}}"},
      {"{{WISP_TAG_1_ {{WISP_TAG_0_ <t/>", "{{WISP_TAG_1_ {{WISP_TAG_0_ {{WISP_TAG_2_0}}"},
      {"{{WISP_TAG_2_ {{WISP_TAG_1_ {{WISP_TAG_0_ <t/>",
       "{{WISP_TAG_2_ {{WISP_TAG_1_ {{WISP_TAG_0_ {{WISP_TAG_3_0}}"},
      {"{{WISP_TAG_00_ <t/>", "{{WISP_TAG_00_ {{WISP_TAG_0_0}}"},
      {"{{WISP_TAG_0_1_ <t/>", "{{WISP_TAG_0_1_ {{WISP_TAG_1_0}}"},
      {"{{{WISP_TAG_0_ <t/>", "{{{WISP_TAG_0_ {{WISP_TAG_1_0}}"},
  };
  // Every case must also restore to its exact input without emitting any event.
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    ScopedEventCapture capture;
    const ProtectedText p = protect_tags(c.input);
    EXPECT_EQ(p.text, c.protected_text) << c.input;
    EXPECT_EQ(restore_tags(p.text, p.blocks), c.input);
    EXPECT_TRUE(capture.events().empty()) << c.input;
  }

  // Many counters spelt out: one pass finds the first free one.
  const int kCount = 50000;
  // Fifty thousand level prefixes and fallback counters 0 to 49999 leave 50000 as the first free
  // counter; the trailing prefix before "<t/>" holds no counter.
  std::string hostile;
  for (int l = 0; l < kCount; ++l) hostile += "{{WISP_TAG_" + std::to_string(l) + "_";
  for (int c = 0; c < kCount; ++c) {
    hostile += std::string(kTagFallbackPrefix) + std::to_string(c) + "_";
  }
  hostile += std::string(kTagFallbackPrefix) + "<t/>";
  const ProtectedText p = protect_tags(hostile);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].placeholder, "{{WISP_TAG_FALLBACK_a4f1c7e2_50000_0}}");
  EXPECT_EQ(restore_tags(p.text, p.blocks), hostile);

  // Random texts over every level and the fallback always come back exactly.
  const std::vector<std::string> atoms = {
      "{{WISP_TAG_", std::string(kTagFallbackPrefix), "0", "1", "_", "}}", "<t/>", "<a>x</a>", " "};
  // Fixed seeds keep the random rounds the same on every run.
  std::mt19937 rng(11);
  ScopedEventCapture capture;
  for (int round = 0; round < 5000; ++round) {
    // Odd rounds start with every level prefix, forcing the fallback path.
    std::string text = round % 2 ? levels : "";
    const int len = static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) text += atoms[rng() % atoms.size()];
    const ProtectedText q = protect_tags(text);
    ASSERT_EQ(restore_tags(q.text, q.blocks), text);
  }
  EXPECT_TRUE(capture.events().empty());
}

// Indices are plain decimal: the twelfth block is "{{WISP_TAG_11}}".
TEST(ProtectTags, PlaceholderIndicesAreDecimal) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "<t/>";
  const ProtectedText p = protect_tags(text);
  ASSERT_EQ(p.blocks.size(), 12u);
  EXPECT_EQ(p.blocks[0].placeholder, "{{WISP_TAG_0}}");
  EXPECT_EQ(p.blocks[11].placeholder, "{{WISP_TAG_11}}");
}

// The list is sorted, so adjacent_find finds any duplicate; lookup also accepts upper and mixed
// case.
TEST(HtmlTagNames, SetAndCase) {
  const auto& names = internal::html_tag_names();
  EXPECT_EQ(names.size(), 116u);
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "duplicate name";
  for (const char* n : {"div", "DIV", "Div", "h6", "H1", "template", "portal", "search"}) {
    EXPECT_TRUE(is_html_tag(n)) << n;
  }
  for (const char* n : {"h7", "tool", "thinking", "divx", "", "blink"}) {
    EXPECT_FALSE(is_html_tag(n)) << n;
  }
}

// Random markup over a small alphabet, compared with the direct reading, and round-tripped.
TEST(ProtectTags, AgreesWithDirectReadingAndRoundTrips) {
  // The alphabet mixes HTML and custom names, broken quotes, a vertical tab, a non-ASCII character
  // and pieces of the placeholder prefix.
  const std::vector<std::string> atoms = {
      "<",    ">",    "</",  "/>",   "a",     "b",    "B",         "x",   "div",         "\"",
      "'",    " ",    "\n",  "=",    "/",     "<a>",  "</a>",      "<b>", "</B>",        "<p>",
      "</p>", "<x/>", "<x>", "</X>", "<y>",   "</y>", "<y a='>'>", "é",   "{{WISP_TAG_", "1",
      "_",    "<a '", "\v",  "<q ",  "<z \"", "\"",   "'",         ">"};
  std::mt19937 rng(7);
  ScopedEventCapture capture;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += atoms[rng() % atoms.size()];
    const ProtectedText p = protect_tags(text);
    const auto want = naive_spans(text);
    ASSERT_EQ(p.blocks.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(p.blocks[i].original, text.substr(want[i].start, want[i].end - want[i].start))
          << text;
    }
    ASSERT_EQ(restore_tags(p.text, p.blocks), text);
  }
  EXPECT_TRUE(capture.events().empty());
}

// With no blocks the text is returned as is, even if it holds a placeholder.
TEST(RestoreTags, NoBlocksReturnsTextUnchanged) {
  ScopedEventCapture capture;
  EXPECT_EQ(restore_tags("a {{WISP_TAG_0}} b", {}), "a {{WISP_TAG_0}} b");
  EXPECT_TRUE(capture.events().empty());
}

// The empty-placeholder event comes first, before any substitution; then the duplicate, then the
// lost block. Previews keep 80 characters: "<empty>" plus 73 and "<t>" plus 77. The compressed
// text is 35 bytes long: 2, then 14 for the placeholder, 3, 14 and 2.
TEST(RestoreTags, DuplicateLostAndEmptyEvents) {
  const std::string lost_block = "<t>" + std::string(100, 'x') + "\xc3\xa9</t>";
  const std::vector<ProtectedBlock> blocks = {
      {"{{WISP_TAG_0}}", "<a/>"},
      {"{{WISP_TAG_1}}", lost_block},
      {"", "<empty>" + std::string(90, 'e') + "</empty>"},
  };
  const std::string compressed = "x {{WISP_TAG_0}} y {{WISP_TAG_0}} z";
  ScopedEventCapture capture;
  EXPECT_EQ(restore_tags(compressed, blocks), "x <a/> y {{WISP_TAG_0}} z");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);

  EXPECT_EQ(events[0].level, EventLevel::kError);
  EXPECT_EQ(events[0].target, "wisp::tag_protector");
  EXPECT_EQ(events[0].message, "empty placeholder in restore blocks \xe2\x80\x94 skipped");
  EXPECT_EQ(events[0].fields, (Fields{{"event", "tag_protector_empty_placeholder"},
                                      {"original_preview", "<empty>" + std::string(73, 'e')}}));

  EXPECT_EQ(events[1].level, EventLevel::kWarn);
  EXPECT_EQ(events[1].target, "wisp::tag_protector");
  EXPECT_EQ(events[1].message, "duplicate placeholder occurrence left verbatim");
  EXPECT_EQ(events[1].fields, (Fields{{"event", "tag_protector_duplicate_placeholder"},
                                      {"placeholder", "{{WISP_TAG_0}}"}}));

  EXPECT_EQ(events[2].level, EventLevel::kError);
  EXPECT_EQ(events[2].target, "wisp::tag_protector");
  EXPECT_EQ(events[2].message,
            "tag placeholder lost during compression \xe2\x80\x94 wrap discarded");
  EXPECT_EQ(events[2].fields, (Fields{{"event", "tag_protector_placeholder_lost"},
                                      {"tag_preview", "<t>" + std::string(77, 'x')},
                                      {"compressed_length", "35"},
                                      {"action", "discarded_wrap"}}));
}

// The request id field sits between compressed_length and action, and "nothing here" is 12 bytes.
TEST(RestoreTags, LostWithRequestIdAndCharacterPreview) {
  // 80 characters of two bytes each: the preview counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  ScopedEventCapture capture;
  EXPECT_EQ(restore_tags("nothing here", {{"{{WISP_TAG_0}}", wide}}, "req-7"), "nothing here");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields, (Fields{{"event", "tag_protector_placeholder_lost"},
                                      {"tag_preview", wide.substr(0, 160)},
                                      {"compressed_length", "12"},
                                      {"request_id", "req-7"},
                                      {"action", "discarded_wrap"}}));
}

// Each empty placeholder gives its own event, and nothing else is touched.
TEST(RestoreTags, OnlyEmptyPlaceholdersLeaveTextUnchanged) {
  ScopedEventCapture capture;
  EXPECT_EQ(restore_tags("abc", {{"", "<x/>"}, {"", "<y/>"}}), "abc");
  EXPECT_EQ(capture.events().size(), 2u);
}

// Hostile markup: each shape is one linear pass (a quadratic one would take minutes here).
TEST(ProtectTags, HostileMarkup) {
  const int kCount = 100000;
  std::string many;
  for (int i = 0; i < kCount; ++i) many += "<t>x</t>";
  ProtectedText p = protect_tags(many);
  ASSERT_EQ(p.blocks.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(p.blocks.back().placeholder, "{{WISP_TAG_99999}}");
  {
    ScopedEventCapture capture;
    EXPECT_EQ(restore_tags(p.text, p.blocks), many);
    EXPECT_TRUE(capture.events().empty());
  }

  // One hundred thousand nested "<n>" close into a single outermost block.
  std::string nested;
  for (int i = 0; i < kCount; ++i) nested += "<n>";
  for (int i = 0; i < kCount; ++i) nested += "</n>";
  p = protect_tags(nested);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].original, nested);

  // Closing names never match the open ones, so every tag stays text.
  std::string unbalanced;
  for (int i = 0; i < kCount; ++i) unbalanced += "<o>";
  for (int i = 0; i < kCount; ++i) unbalanced += "</c>";
  p = protect_tags(unbalanced);
  EXPECT_TRUE(p.blocks.empty());
  EXPECT_EQ(p.text, unbalanced);

  // Every "<" starts an opening tag whose attributes run into an unclosed quote.
  std::string quotes = "\"";
  // No ">" occurs in these texts, so no opening tag can end and no block is formed.
  for (int i = 0; i < kCount; ++i) quotes += "<q a ";
  p = protect_tags(quotes + "'");
  EXPECT_TRUE(p.blocks.empty());
  std::string alternating;
  for (int i = 0; i < kCount; ++i) alternating += "<q \" ";
  EXPECT_TRUE(protect_tags(alternating).blocks.empty());
  std::string mixed;
  for (int i = 0; i < kCount; ++i) mixed += i % 3 ? "<q ' \" " : "<r \" ";
  EXPECT_TRUE(protect_tags(mixed).blocks.empty());
  std::string no_gt;
  for (int i = 0; i < kCount; ++i) no_gt += "<q ";
  EXPECT_TRUE(protect_tags(no_gt).blocks.empty());

  // Many self-closing tags swallowed by one block at the end.
  std::string swallowed = "<w>";
  for (int i = 0; i < kCount; ++i) swallowed += "<s/>";
  swallowed += "</w>";
  p = protect_tags(swallowed);
  ASSERT_EQ(p.blocks.size(), 1u);

  // A megabyte of lone "<" has no name start and stays unchanged.
  const std::string big(1 << 20, '<');
  EXPECT_EQ(protect_tags(big).text, big);
}

// Several threads protect, restore and report at once: the name set is built once and the
// events of every thread arrive whole.
TEST(TagProtectorConcurrent, ProtectRestoreAndEvents) {
  // "<DIV>" and "<s/>" are HTML and stay text, so each text has one block; restoring into "gone"
  // loses it and emits one event with four fields, so 4 threads times 200 rounds give 800 events.
  ScopedEventCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "a <T" + std::to_string(t) + ">x</t" + std::to_string(t) +
                                 "> <DIV>y</DIV> <s/> " + std::to_string(i);
        const ProtectedText p = protect_tags(text);
        EXPECT_EQ(p.blocks.size(), 1u);
        EXPECT_EQ(restore_tags(p.text, p.blocks), text);
        restore_tags("gone", p.blocks);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 800u);
  for (const Event& e : events) EXPECT_EQ(e.fields.size(), 4u);
}

}  // namespace
}  // namespace wisp::text
