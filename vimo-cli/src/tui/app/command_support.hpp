#pragma once
// What every command family shares: splitting a command line into words, the console's request
// (request.hpp), and the display forms of ids in replies.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app {

// The pieces of `s` between runs of Unicode white space.
std::vector<std::string> split_words(std::string_view s);
// words[from..] joined with single spaces.
std::string join_words(const std::vector<std::string>& words, size_t from = 0, size_t to = SIZE_MAX);

// The first `n` characters of a text, or the whole text when it is shorter.
std::string first_chars(std::string_view s, size_t n);

// The console's working directory as text (invalid UTF-8 replaced), none when unreadable.
std::optional<std::string> current_dir_text();

// The value, or JSON null.
json::Value text_or_null(const std::optional<std::string>& s);

// The families the executor hands on to.
std::string run_runtime_command(TuiApp& app, std::string_view name, const std::vector<std::string>& args,
                                const std::string& rest);
std::string run_project_command(TuiApp& app, const std::vector<std::string>& args);

}  // namespace vimo::cli::tui::app
