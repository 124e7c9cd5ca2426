/*
 * Tests segment_text and split_sentences. A table of inputs is compared with their segments
 * rendered as "kind:text", and every input is also run through check_invariants. Further tests
 * move terminators across every offset of the vector scans, check that ordinals run across segment
 * kinds, append sentences to an existing list, and feed large or ill-formed inputs that must still
 * give a valid list.
 */
#include "transforms/text_crusher/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wisp::text {
namespace {

// Segments rendered as "kind:text" so a table row reads like the input.
std::vector<std::string> describe(std::string_view text) {
  // Indexed by the SegmentKind value, so the order must follow the enum: kSentence 0 gives "s" and
  // kCodeFence 3 gives "f".
  static constexpr const char* kNames[] = {"s", "h", "l", "f"};
  std::vector<std::string> out;
  for (const Segment& s : segment_text(text)) {
    // The span is cut out as its start plus a length of end minus start. "One. Two" gives "s:One."
    // and "s:Two".
    out.push_back(std::string(kNames[static_cast<int>(s.kind)]) + ":" +
                  std::string(text.substr(s.start, s.end - s.start)));
  }
  return out;
}

// Properties every segment list has: numbered in order, non-empty, separated only by white
// space, unprotected.
void check_invariants(std::string_view text) {
  // The list is fetched again rather than taken from describe, so this also runs for inputs that
  // describe never saw.
  const auto segs = segment_text(text);
  // Starting at 0 means the bytes before the first segment are checked as a gap too.
  size_t prev_end = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    EXPECT_LT(s.start, s.end);
    EXPECT_LE(s.end, text.size());
    EXPECT_FALSE(s.is_protected);
    if (i > 0) {
      // Strictly less: two segments never touch and always have at least one byte between them.
      EXPECT_LT(prev_end, s.start) << "segments must be separated";
    }
    // The gap is tested byte by byte. Any byte at or above 0x80 passes, so multi-byte Unicode
    // spaces such as the no-break space need no decoding here.
    for (size_t j = prev_end; j < s.start; ++j) {
      const unsigned char c = text[j];
      // Only the ASCII and Latin-1/Unicode spaces the tests use occur here.
      EXPECT_TRUE(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
                  c >= 0x80)
          << "non-space between segments at " << j;
    }
    // Text after the last segment is not checked.
    prev_end = s.end;
  }
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

// The want lists spell out each rule of the segmenter. Sentences break only before a byte that is
// not a-z, closers stay with their sentence, list markers need a following space or tab, headings
// take one to six number signs, and fences close only on a run of the same character at least as
// long.
TEST(SegmentText, Table) {
  const std::vector<Case> cases = {
      {"three sentences",
       "First one. Second one? Third one!",
       {"s:First one.", "s:Second one?", "s:Third one!"}},
      {"abbreviation before lower case",
       "See e.g. this one. Next.",
       {"s:See e.g. this one.", "s:Next."}},
      {"decimal number",
       "It costs 3.50 today. Then more.",
       {"s:It costs 3.50 today.", "s:Then more."}},
      {"closing quote stays",
       "He said \"stop!\" Then left.",
       {"s:He said \"stop!\"", "s:Then left."}},
      {"closers run", "(A note.) Then [b.] X", {"s:(A note.)", "s:Then [b.]", "s:X"}},
      {"ellipsis and ?!", "Wait... What?! Ok", {"s:Wait...", "s:What?!", "s:Ok"}},
      {"terminator at end", "One. Two!!", {"s:One.", "s:Two!!"}},
      {"closer at end", "One. (Two.)", {"s:One.", "s:(Two.)"}},
      {"boundary before digit", "Step one. 2 more", {"s:Step one.", "s:2 more"}},
      {"trailing white space at end", "One. Two  \t", {"s:One.", "s:Two"}},
      {"trailing space after terminator", "One. Two.  ", {"s:One.", "s:Two."}},
      {"multi-line paragraph",
       "A line\nwraps here. Next\nline.\n\nNew para",
       {"s:A line\nwraps here.", "s:Next\nline.", "s:New para"}},
      {"line feed after terminator", "Done.\nAnd more.", {"s:Done.", "s:And more."}},
      {"line feed then lower case", "Done.\nand more.", {"s:Done.\nand more."}},
      {"three hyphens", "---", {"s:---"}},
      {"three asterisks", "***", {"s:***"}},
      {"lone bullet", "- ", {"l:-"}},
      {"bullets", "* a\n+ b\n-\tc", {"l:* a", "l:+ b", "l:-\tc"}},
      {"four digit number", "2024. was a year", {"s:2024. was a year"}},
      {"numbered lists", "12) item\n1. first\n999. x", {"l:12) item", "l:1. first", "l:999. x"}},
      {"digit and stop then letter", "1.Item", {"s:1.Item"}},
      {"seven number signs", "####### x", {"s:####### x"}},
      {"bare heading", "###", {"h:###"}},
      {"six number signs", "###### six", {"h:###### six"}},
      {"number sign then letter", "#tag here", {"s:#tag here"}},
      {"heading then carriage return only", "###\r\nText", {"s:###\r\nText"}},
      {"heading with carriage return", "### Title\r\nText", {"h:### Title", "s:Text"}},
      {"heading with tab", "#\tTab title  ", {"h:#\tTab title"}},
      {"paragraph flushed by heading",
       "Para one\n# Head\nPara two",
       {"s:Para one", "h:# Head", "s:Para two"}},
      {"fence closed",
       "Before\n```py\ncode. Here\n```\nAfter",
       {"s:Before", "f:```py\ncode. Here\n```", "s:After"}},
      {"four backticks not closed by three",
       "````\na\n```\nb\n````  \nc",
       {"f:````\na\n```\nb\n````", "s:c"}},
      {"language line does not close", "```\nx\n```js\ny\n```", {"f:```\nx\n```js\ny\n```"}},
      {"unclosed fence runs to the end",
       "```\ncode\n\n# not a heading\n  \n",
       {"f:```\ncode\n\n# not a heading"}},
      {"tildes not closed by backticks",
       "~~~\nx\n```\ny\n~~~~\nz",
       {"f:~~~\nx\n```\ny\n~~~~", "s:z"}},
      {"two backticks are text", "``x``", {"s:``x``"}},
      {"indented fence and heading", "  ```\n  x\n  ```\n\t## H", {"f:```\n  x\n  ```", "h:## H"}},
      {"indented list", "   - item", {"l:- item"}},
      {"no line feeds", "just some text without an end", {"s:just some text without an end"}},
      {"empty", "", {}},
      {"white space only", " \n\t\r\n \xc2\xa0\n", {}},
      {"carriage-return paragraph", "One.\r\nTwo.\r\n", {"s:One.", "s:Two."}},
      {"carriage-return list", "- a\r\n- b\r\n", {"l:- a", "l:- b"}},
      {"fence with carriage returns", "```\r\nx\r\n```\r\nY", {"f:```\r\nx\r\n```", "s:Y"}},
      {"unicode white space trims lines", "\xe2\x80\x83# Head\xe2\x80\x83\n", {"h:# Head"}},
      {"blank line of unicode spaces ends paragraph", "a\n\xc2\xa0\nb", {"s:a", "s:b"}},
      {"vertical tab is not a sentence break", "One.\vTwo", {"s:One.\vTwo"}},
      {"non-ascii text kept whole",
       "Ünïcödé sentence. Ñext one.",
       {"s:Ünïcödé sentence.", "s:Ñext one."}},
  };
  // The case name is printed on failure, since the table rows have no index of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.text), c.want) << c.name;
    check_invariants(c.text);
  }
}

// Each terminator at every place in a long sentence, so it falls at every byte of a
// sixteen- and an eight-byte block; bytes that differ from a terminator by one bit never end a
// sentence.
TEST(SegmentText, TerminatorsAtEveryOffset) {
  // Each terminator is tried after "/>-", whose bytes lie close to the terminators, so only the
  // real terminator may end the first sentence.
  for (const char t : {'.', '!', '?'}) {
    // The terminator sits at offset lead + 3, so leads 0 to 39 put it at offsets 3 to 42. For
    // example, lead 13 places it at byte 16, the first lane of the second SSE block.
    for (size_t lead = 0; lead < 40; ++lead) {
      const std::string first = std::string(lead, 'a') + "/>-" + t;
      // The second sentence opens with upper case "B", so the boundary after the first terminator
      // and space is always taken. Its lead % 9 letters vary where its own terminator lands.
      const std::string second = "B" + std::string(lead % 9, 'o') + "/#>" + t;
      EXPECT_EQ(describe(first + " " + second),
                (std::vector<std::string>{"s:" + first, "s:" + second}))
          << lead << t;
    }
  }
}

TEST(SegmentText, OrdinalsContinueAcrossKinds) {
  // The segments are a heading, two sentences, a list line, a fence and a final sentence, so one
  // list must hold six entries in text order.
  const std::string text = "# Title\nOne. Two.\n- item\n```\nx\n```\nLast.";
  const auto segs = segment_text(text);
  ASSERT_EQ(segs.size(), 6u);
  const SegmentKind kinds[] = {SegmentKind::kHeading,   SegmentKind::kSentence,
                               SegmentKind::kSentence,  SegmentKind::kListItem,
                               SegmentKind::kCodeFence, SegmentKind::kSentence};
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].kind, kinds[i]);
  }
}

TEST(SplitSentences, NumbersOnFromTheList) {
  const std::string text = "xx Alpha. Beta. yy";
  // Three default segments stand first, so the appended sentences must land at indices 3 and 4.
  std::vector<Segment> out(3);
  split_sentences(text, 3, 15, out);
  ASSERT_EQ(out.size(), 5u);
  // "Alpha." covers bytes 3 to 8. The space at 9 is followed by upper case "B", which makes a
  // boundary, so "Beta." follows as [10, 15).
  EXPECT_EQ(out[3], (Segment{3, 9, SegmentKind::kSentence, false}));
  EXPECT_EQ(out[4], (Segment{10, 15, SegmentKind::kSentence, false}));
  // Both offsets clamp to the text size of 18, leaving an empty range.
  split_sentences(text, 100, 200, out);  // past the end: nothing
  // "xx" holds no terminator, so it is appended whole as the trimmed remainder.
  split_sentences(text, 0, 2, out);
  EXPECT_EQ(out.size(), 6u);
}

// Hostile shapes: each is one pass, so these finish at once; the bench covers the speed.
TEST(SegmentText, HostileInputs) {
  // With no terminator, the whole 1 MiB is a single sentence.
  const std::string no_end(1 << 20, 'a');
  auto segs = segment_text(no_end);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].end, no_end.size());

  // The run of terminators is consumed in one pass and reaches the end, which gives one segment.
  std::string dots(1 << 20, '.');
  segs = segment_text(dots);
  ASSERT_EQ(segs.size(), 1u);

  std::string fences;
  for (int i = 0; i < 100000; ++i) fences += "```\n";
  segs = segment_text(fences);
  // Lines pair up as an opener and a closer, so 100000 lines make 50000 fences.
  EXPECT_EQ(segs.size(), 50000u);

  std::string unclosed = "````\n";
  for (int i = 0; i < 100000; ++i) unclosed += "```\n";
  segs = segment_text(unclosed);
  // Three backticks never close a four-backtick fence, so the fence runs to the end.
  ASSERT_EQ(segs.size(), 1u);
  // The trailing line feed is trimmed off the fence, which gives size minus 1.
  EXPECT_EQ(segs[0].end, unclosed.size() - 1);

  std::string sentences;
  for (int i = 0; i < 100000; ++i) sentences += "A. ";
  // Each "A. " ends a sentence, since the next byte is upper case "A", and the last trailing space
  // is trimmed.
  EXPECT_EQ(segment_text(sentences).size(), 100000u);

  // Invalid UTF-8 has no expected segments, so only the invariants are checked.
  std::string ill_formed = "\xff\xfe. \x80\x80 Text.\xc3";
  check_invariants(ill_formed);
}

}  // namespace
}  // namespace wisp::text
