/*
 * Turns dropped array rows into CCR payloads and markers, and keeps track of the references that
 * point at them. offload_rows, offload_rows_from_texts and offload_rows_from_payload only differ
 * in how the payload text is obtained. All three pass it to offload_payload, which hashes it,
 * formats the marker and then puts, queues or discards it according to the mode. The remaining
 * functions work on the DroppedRef list: they list its row-drop hashes, check that the store still
 * holds every payload, and commit only the referenced staged puts.
 */
#include "transforms/smart_crusher/row_offload.h"

#include <charconv>
#include <utility>

#include "ccr/persist.h"
#include "util/pyjson.h"

namespace wisp::crusher {

namespace {

// A uint64_t has at most 20 decimal digits, so the 24-byte buffer always suffices and the error
// code can be ignored. For example, key "abc" with 7 dropped gives "<<ccr:abc 7_rows_offloaded>>".
std::string offload_marker(std::string_view key, uint64_t dropped) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), dropped);
  (void)ec;
  std::string marker = "<<ccr:";
  marker.append(key);
  marker.push_back(' ');
  marker.append(digits, end);
  marker.append("_rows_offloaded>>");
  return marker;
}

RowOffload offload_payload(CcrStore* store, std::string payload, uint64_t dropped,
                           RowOffloadMode mode) {
  RowOffload out;
  // The key must be taken before `payload` is moved into the store or the queue below.
  out.key = sha256_hex24(payload);
  out.marker = offload_marker(out.key, dropped);
  // With no store, or in KeyOnly mode, the payload is simply released and only the key and marker
  // are returned.
  if (store != nullptr) {
    if (mode == RowOffloadMode::kPut) {
      store->put(out.key, std::move(payload));
    } else if (mode == RowOffloadMode::kDefer) {
      out.pending_puts.push_back(PendingPut{out.key, std::move(payload)});
    }
  }
  return out;
}

}  // namespace

JoinedItemTexts write_item_texts(std::span<const json::Value> items) {
  JoinedCompact written = py_json_join_compact(items);
  JoinedItemTexts out;
  out.joined = std::move(written.text);
  out.members = std::move(written.members);
  out.views.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Each text ends at the separator before the next one, the last at the closing bracket.
    const size_t start = written.starts[i];
    // Example: joined "[1,22]" with starts {1,3}. Item 0 ends at 3-1=2, giving "1"; the last item
    // ends at 6-1=5, before the "]", giving "22".
    const size_t end = i + 1 < items.size() ? written.starts[i + 1] - 1 : out.joined.size() - 1;
    out.views.emplace_back(out.joined.data() + start, end - start);
  }
  return out;
}

std::optional<RowOffload> offload_rows(CcrStore* store, std::span<const json::Value> items,
                                       uint64_t dropped, RowOffloadMode mode) {
  // Returns before serialising anything, so a call that drops nothing costs no payload.
  if (dropped == 0) return std::nullopt;
  return offload_payload(store, py_json_dumps_list(items), dropped, mode);
}

std::optional<RowOffload> offload_rows_from_texts(CcrStore* store,
                                                  std::span<const std::string_view> item_texts,
                                                  uint64_t dropped, RowOffloadMode mode) {
  if (dropped == 0) return std::nullopt;
  // The length is two brackets, plus one comma between each pair of texts, plus the texts
  // themselves. For "1" and "22" that is 2+1+3=6, the length of "[1,22]"; with no texts it is 2,
  // for "[]".
  size_t len = 2 + (item_texts.empty() ? 0 : item_texts.size() - 1);
  for (std::string_view t : item_texts) len += t.size();
  std::string payload;
  payload.reserve(len);
  payload.push_back('[');
  for (size_t i = 0; i < item_texts.size(); ++i) {
    if (i != 0) payload.push_back(',');
    payload.append(item_texts[i]);
  }
  payload.push_back(']');
  return offload_payload(store, std::move(payload), dropped, mode);
}

std::optional<RowOffload> offload_rows_from_payload(CcrStore* store, std::string payload,
                                                    uint64_t dropped, RowOffloadMode mode) {
  if (dropped == 0) return std::nullopt;
  return offload_payload(store, std::move(payload), dropped, mode);
}

void flush_pending_ccr(CcrStore* store, std::vector<PendingPut>& pending) {
  if (store != nullptr) {
    for (PendingPut& p : pending) store->put(p.key, std::move(p.payload));
  }
  // Swapping with an empty vector releases the capacity as well. The list is emptied even when
  // there is no store, so its puts are dropped.
  std::vector<PendingPut>().swap(pending);
}

std::optional<json::Value> offload_and_mark(CcrStore* store, std::span<const json::Value> items,
                                            uint64_t kept, std::vector<DroppedRef>& dropped_refs) {
  // When kept is at least the element count, dropped is 0 rather than an unsigned wrap-around, so
  // nothing is offloaded.
  uint64_t dropped = items.size() > kept ? items.size() - kept : 0;
  std::optional<RowOffload> offload = offload_rows(store, items, dropped, RowOffloadMode::kPut);
  if (!offload) return std::nullopt;
  // The reference is appended only after an offload happened, so `dropped_refs` never names a key
  // that was not put.
  dropped_refs.push_back(DroppedRef::row_drop(offload->key));
  return ccr_dropped_object(std::move(offload->marker));
}

json::Value ccr_dropped_object(std::string marker) {
  json::Object members;
  members.push_back(json::Member{"_ccr_dropped", json::Value::string(std::move(marker))});
  return json::Value::object(std::move(members));
}

std::vector<std::string> ccr_hashes(std::span<const DroppedRef> refs) {
  std::vector<std::string> out;
  for (const DroppedRef& r : refs) {
    if (r.kind == DroppedRef::Kind::kRowDrop) out.push_back(r.hash);
  }
  return out;
}

// Checks every reference, opaque ones included, and stops at the first hash the store no longer
// holds.
bool refs_held(const CcrStore* store, std::span<const DroppedRef> refs) {
  if (store == nullptr) return true;
  for (const DroppedRef& r : refs) {
    if (!store->contains(r.hash)) return false;
  }
  return true;
}

bool commit_referenced(StagedCcrStore& staged, std::span<const DroppedRef> refs) {
  CcrKeySet keys;
  // Keys are collected in a set, so repeated hashes count once against the capacity. For example,
  // three references with two distinct hashes need room for 2.
  for (const DroppedRef& r : refs) keys.insert(r.hash);
  if (keys.size() > staged.capacity()) {
    staged.discard();
    return false;
  }
  staged.commit(keys);
  return true;
}

}  // namespace wisp::crusher
