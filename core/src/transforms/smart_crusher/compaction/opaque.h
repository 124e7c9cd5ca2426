// Opaque value detection and substitution, and the typed recovery reference.
//
// detect_opaque classifies one string as an embedded JSON container, a plain string, or an
// opaque blob (base64 data, HTML, or any other long text). substitute_opaque moves a blob
// into the CCR store under its key and returns the short marker that takes its place.
// DroppedRef is the record every reduction reports so a caller can fetch back what left
// the text without parsing markers.
//
// Pure apart from the store `put`; thread-safe (the store guards itself). Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_OPAQUE_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_OPAQUE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_value.h"

namespace wisp::compaction {

enum class StringClassKind : uint8_t { kJson, kOpaque, kPlain };

// The verdict of detect_opaque: `value` is the parsed container for kJson, `opaque_kind`
// the blob's kind for kOpaque.
struct StringClass {
  StringClassKind kind = StringClassKind::kPlain;
  json::Value value;
  OpaqueKind opaque_kind = OpaqueKind::kString;
};

StringClass detect_opaque(std::string_view text, const OpaqueConfig& config);

// Steps after the embedded-JSON test, for a caller that already knows the text holds no
// JSON container: nothing when the text is at most `min_len` bytes, else its blob kind.
std::optional<OpaqueKind> opaque_blob_kind(std::string_view text, const OpaqueConfig& config);

struct OpaqueSubstitution {
  std::string marker;  // "<<ccr:{key},{kind},{size}>>"
  std::string key;     // sha256_hex24 of the payload
  std::string kind;    // the kind token
  uint64_t byte_size = 0;
};

// Puts the payload into `store` (when given) under its key and returns the marker.
OpaqueSubstitution substitute_opaque(std::string_view payload, OpaqueKind kind,
                                     const std::shared_ptr<CcrStore>& store);

// Length in bytes of the White_Space character starting at text[i], or 0.
size_t white_space_len(std::string_view text, size_t i);

// One recovery reference: rows the smart crusher offloaded (kRowDrop: `hash` only) or one
// opaque blob replaced by its marker (kOpaque: `hash`, `opaque_kind`, exact `byte_size`).
struct DroppedRef {
  enum class Kind : uint8_t { kRowDrop, kOpaque };
  Kind kind = Kind::kRowDrop;
  std::string hash;
  std::string opaque_kind;
  uint64_t byte_size = 0;

  static DroppedRef row_drop(std::string hash) {
    return DroppedRef{Kind::kRowDrop, std::move(hash), {}, 0};
  }
  static DroppedRef opaque(std::string hash, std::string kind, uint64_t byte_size) {
    return DroppedRef{Kind::kOpaque, std::move(hash), std::move(kind), byte_size};
  }
  // "row_drop" or "opaque".
  std::string_view kind_tag() const { return kind == Kind::kRowDrop ? "row_drop" : "opaque"; }
  friend bool operator==(const DroppedRef&, const DroppedRef&) = default;
};

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_OPAQUE_H_
