#pragma once
// Keeping replies within one frame: list replies carry as many items as fit, and an item that
// could never be sent back is refused before it is stored.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::daemon {

// The room for a reply's items: the frame limit less a margin for the envelope (request id
// included) and the reply's other members.
inline constexpr size_t kReplyItemBudget = protocol::kMaxFrameLen - 64 * 1024;

// The length of the value's compact JSON text.
size_t json_size(const json::Value& value);

// Which end of a list survives when it must be cut: the first items of a reply that a reader
// continues after, the last ones of a reply that shows the newest.
enum class KeepEnd { First, Last };

// Cuts `items` (an array) to the longest run from `end` whose items fit `budget` together;
// their order stays. Returns how many items were dropped.
size_t fit_items(json::Value& items, KeepEnd end, size_t budget = kReplyItemBudget);

// Fails with "<what> too large: N bytes, a reply holds at most M" when the item, as a reply
// would carry it, does not fit one frame.
void check_fits_reply(const json::Value& item, std::string_view what);

// The same for an event or a transcript chunk about to be stored, sized as a reply lists it
// (with the largest id or cursor and a full time text).
void check_event_fits_reply(std::string_view kind, const std::optional<std::string>& subject_id,
                            std::string_view message, const json::Value& payload);
void check_chunk_fits_reply(std::string_view stream, std::string_view chunk);

}  // namespace vimo::runtime::daemon
