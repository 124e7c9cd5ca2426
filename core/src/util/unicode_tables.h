// Layout of the generated Unicode property tables (unicode_tables.cc, written by
// tools/gen_unicode.py). Internal to util/unicode.cc; callers use util/unicode.h.
//
// Every code point maps through two stages of 8-bit indexes to one Record: its general
// category, its property flags and the deltas of its simple lower-case mapping and simple
// case folding. Immutable data; thread-safe.
#ifndef WISP_UTIL_UNICODE_TABLES_H_
#define WISP_UTIL_UNICODE_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace wisp::unicode::internal {

inline constexpr uint8_t kFlagWhiteSpace = 1 << 0;
inline constexpr uint8_t kFlagAlphabetic = 1 << 1;
inline constexpr uint8_t kFlagUppercase = 1 << 2;
inline constexpr uint8_t kFlagCased = 1 << 3;
inline constexpr uint8_t kFlagCaseIgnorable = 1 << 4;
inline constexpr uint8_t kFlagJoinControl = 1 << 5;
// Alphabetic, Mark, Nd, Pc or Join_Control: the word class of \w and \b.
inline constexpr uint8_t kFlagWord = 1 << 6;
// The full lower-case mapping has several characters (see kSpecialLower).
inline constexpr uint8_t kFlagSpecialLower = 1 << 7;

struct Record {
  int32_t lower_delta;  // simple lower-case mapping minus the code point
  int32_t fold_delta;   // simple case folding minus the code point
  uint8_t category;     // GeneralCategory
  uint8_t flags;
};

struct SpecialLower {
  char32_t code_point;
  uint8_t length;
  char32_t mapping[3];
};

inline constexpr int kBlockShift = 7;
inline constexpr size_t kRecordCount = 148;
inline constexpr size_t kStage1Size = 0x110000 >> kBlockShift;
inline constexpr size_t kStage2Size = 254 << kBlockShift;
inline constexpr size_t kSpecialLowerCount = 1;

extern const Record kRecords[kRecordCount];
extern const uint8_t kStage1[kStage1Size];
extern const uint8_t kStage2[kStage2Size];
extern const SpecialLower kSpecialLower[kSpecialLowerCount];  // sorted by code point

// The record of a code point; values above U+10FFFF get the record of an unassigned one.
inline const Record& record_of(char32_t c) {
  if (c > 0x10FFFF) c = 0x10FFFF;  // U+10FFFF is a noncharacter: Cn, no flags, no mapping
  const uint32_t block = kStage1[c >> kBlockShift];
  return kRecords[kStage2[(block << kBlockShift) | (c & ((1u << kBlockShift) - 1))]];
}

}  // namespace wisp::unicode::internal

#endif  // WISP_UTIL_UNICODE_TABLES_H_
