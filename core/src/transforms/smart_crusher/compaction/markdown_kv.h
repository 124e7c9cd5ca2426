// The markdown-kv format's writers: a bullet per row with one "key: value" line per present
// key; keys and texts that could be misread are written as JSON string literals.
//
// Pure functions over a table; thread-safe. Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_MARKDOWN_KV_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_MARKDOWN_KV_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_value.h"

namespace wisp::compaction {

// Appends one table. Containers whose compact text `known` holds are not written again.
void render_markdown_kv(std::string& out, std::span<const Column> columns, const Rows& rows,
                        size_t n, uint64_t total, const KnownTexts& known = {});
std::string render_mdkv_scalar(const json::Value& value);
// The JSON string literal of the text when needs_mdkv_quotes holds or it holds ": ".
std::string mdkv_escape(std::string_view text);
// Empty, holds a line feed or carriage return, or begins or ends with White_Space.
bool needs_mdkv_quotes(std::string_view text);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_MARKDOWN_KV_H_
