#pragma once
// What `vimo` prints on success, through the shared standard-output writer: pretty JSON
// (sorted keys, two-space indentation) with one final line feed, or the raw text of a
// `read` reply.
#include <string_view>

#include "vimo/json.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::cli::vimo {

void print_pretty(const json::Value& value);

// The reply's data, or an empty object when it has none; `ok` and `error` play no part.
void print_data(runtime::protocol::RuntimeResponse response);

// The text as it is, followed by one line feed.
void print_text_line(std::string_view text);

}  // namespace vimo::cli::vimo
