#include "vimo/printing.hpp"

#include <string>

#include "vimo/cli/output.hpp"

namespace vimo::cli::vimo {

void print_pretty(const json::Value& value) {
  cli::output::print_json(value, cli::output::OutputMode::Human);
}

void print_data(runtime::protocol::RuntimeResponse response) {
  print_pretty(response.data && !response.data->is_null() ? *response.data : json::Value::object());
}

void print_text_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  cli::output::write_stdout(line);
}

}  // namespace vimo::cli::vimo
