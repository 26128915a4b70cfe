#pragma once
// How the client programs print: the three output modes, the toon text, the printing of a
// desktop-application reply, and the one standard-output writer every program shares.
//
// Every program calls `output::start_program()` first thing in main. From then on all of its
// output goes through this module: a write that fails (a closed pipe, a full disk) ends the
// program at once with "failed printing to stdout: <OS text> (os error N)" on stderr and
// status `kWriteFailureStatus`; nothing is ever lost silently.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::cli::output {

enum class OutputMode : uint8_t {
  Json = 0,   // compact JSON on one line (the default)
  Human = 1,  // pretty JSON, two-space indent
  Toon = 2,   // toon text: "key\tvalue" lines
};

// --toon wins over --human; neither gives Json.
OutputMode mode_from_flags(bool toon, bool human);

// A reply of the desktop application's control socket (decoded by control_client).
struct Response {
  std::string request_id;
  bool ok = false;
  std::optional<json::Value> data;  // absent when the reply had none or null
  std::optional<std::string> error;  // the error code
};

// The message of a refused reply: `data.message` when data is an object whose `message` is a
// string (even empty), else "(no message)".
std::string refusal_message(const std::optional<json::Value>& data);

// The exact bytes the printers below write, for callers that compose output themselves.
std::string json_text(const json::Value& value, OutputMode mode);
std::string toon_text(const json::Value& value);
// One toon field's text: every control character (C0, DEL, C1) as "\u00XX", so that the field
// stays one field and no value, a session's title say, drives the reader's terminal.
std::string toon_value(std::string_view text);

// Writes the value to stdout in the mode, ending with a line feed. Toon prints an array as
// each element's toon text followed by a line "---".
void print_json(const json::Value& value, OutputMode mode);
// Writes the value's toon text to stdout: one "key\tvalue" line per member of an object
// (null as "(null)", strings raw, nested values as compact JSON), nothing for an empty
// object, and any other value as one line of compact JSON.
void print_toon(const json::Value& value);

// Prints a desktop-application reply and returns the tool's exit status. `ok` true: prints
// `data` (or {"ok":true}) with print_json, returns 0. `ok` false: writes
// "error [<code|unknown>]: <data.message|(no message)>" and, when there is data, its compact
// JSON as a second line, both to stderr; returns 1.
int print_response(Response response, OutputMode mode);

// --- The shared writer ---

// Status of a program whose stdout or stderr write failed.
inline constexpr int kWriteFailureStatus = 1;

// Ignores the signals of failed writes (io::ignore_write_signals), so output into a closed pipe
// or past the file-size limit is a reported write failure rather than a silent death.
void start_program();

// Line-buffered stdout: everything up to the last line feed of `text` is written at once
// (one write loop, however many lines); a trailing partial line waits for the next line
// feed, flush_stdout() or the end of the program.
void write_stdout(std::string_view text);
// Writes what is still buffered. Runs by itself at exit.
void flush_stdout();
// Unbuffered stderr; pending stdout is flushed first so that merged streams keep their order.
void write_stderr(std::string_view text);

// "Error: " and the error's report (message, then its "Caused by:" list) on stderr; returns 1,
// the status of a failed command.
int print_error(const Error& error);

}  // namespace vimo::cli::output
