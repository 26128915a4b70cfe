#pragma once
// The id of a request line that cannot be read whole (not JSON, not UTF-8, too long), found by
// a tolerant scan so that the host's pending request still gets its answer.
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::mcp {

// The top-level "id" member of an object whose members, from the first one up to the id, are
// well formed: a string or a number; else null.
json::Value id_from_start(std::string_view line);
// The id written as the last member, just before the closing brace (hosts that build a
// request as {...request, jsonrpc, id} write it there): a string or a number; else null.
json::Value id_from_end(std::string_view line);

}  // namespace vimo::mcp
