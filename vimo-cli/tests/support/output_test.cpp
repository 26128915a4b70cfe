// The printers (exact bytes in each mode), print_response (stdout, stderr, status) and the
// shared writer against real write failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "vimo/cli/output.hpp"

namespace {

using vimo::cli::output::OutputMode;
using vimo::cli::output::Response;
using vimo::cli::testing::ProgramRun;
using vimo::cli::testing::run_captured;
using vimo::cli::testing::StdoutSink;
using vimo::json::Value;
namespace output = vimo::cli::output;

// The keys are deliberately out of order: the printers sort them, so id comes first in the
// expected text.
const char* const kPartExample = R"({"name":"alpha beta","tags":[1,2],"id":null,"ok":true})";
// One line per member: key, tab, value. A null member reads (null), a string has no quotes, and a
// nested value is compact JSON.
const char* const kPartExampleToon = "id\t(null)\nname\talpha beta\nok\ttrue\ntags\t[1,2]\n";

struct PrintCase {
  const char* json;
  OutputMode mode;
  std::string expected;
};

TEST(OutputPrinters, TextOfEachModeIsExact) {
  const std::vector<PrintCase> cases = {
      {kPartExample, OutputMode::Toon, kPartExampleToon},
      {R"([{"name":"alpha beta","tags":[1,2],"id":null,"ok":true},{"name":"alpha beta","tags":[1,2],"id":null,"ok":true}])",
       OutputMode::Toon, std::string(kPartExampleToon) + "---\n" + kPartExampleToon + "---\n"},
      {"{}", OutputMode::Toon, ""},
      {"[]", OutputMode::Toon, ""},
      {"[{}]", OutputMode::Toon, "---\n"},
      {R"("tab\there")", OutputMode::Toon, "\"tab\\there\"\n"},
      {"42", OutputMode::Toon, "42\n"},
      {"-1.5", OutputMode::Toon, "-1.5\n"},
      {"null", OutputMode::Toon, "null\n"},
      {"[[1,2],[3]]", OutputMode::Toon, "[1,2]\n---\n[3]\n---\n"},
      {R"([1,"x",null])", OutputMode::Toon, "1\n---\n\"x\"\n---\nnull\n---\n"},
      {R"({"s":"a\tb\nc","f":false,"n":2.5})", OutputMode::Toon, "f\tfalse\nn\t2.5\ns\ta\\u0009b\\u000ac\n"},
      {R"({"nested":{"b":1,"a":[]},"e":{}})", OutputMode::Toon, "e\t{}\nnested\t{\"a\":[],\"b\":1}\n"},
      // No control character but tab and line feed reaches the reader's terminal, wherever it is.
      {R"({"title":"bad\u001b[31mred\u0007\u007f\u009b2J\r"})", OutputMode::Toon,
       "title\tbad\\u001b[31mred\\u0007\\u007f\\u009b2J\\u000d\n"},
      // A line feed or tab in a value or key would forge a field of its own.
      {R"({"title":"inj\nstatus\texited","a\tb":1})", OutputMode::Toon,
       "a\\u0009b\t1\ntitle\tinj\\u000astatus\\u0009exited\n"},
      {R"([{"k\u001b":["\u0085",{"x":"\u001b"}]},"\u009d"])", OutputMode::Toon,
       "k\\u001b\t[\"\\u0085\",{\"x\":\"\\u001b\"}]\n---\n\"\\u009d\"\n---\n"},
      {R"({"t":"é ¡ \u00a0 ok"})", OutputMode::Toon, "t\té ¡ \xc2\xa0 ok\n"},
      {R"({"z":1,"a":{"y":2,"b":3}})", OutputMode::Json, "{\"a\":{\"b\":3,\"y\":2},\"z\":1}\n"},
      {R"({"z":1,"a":{"y":2,"b":3}})", OutputMode::Human,
       "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"z\": 1\n}\n"},
      {R"({"z":1,"a":{"y":2,"b":3}})", OutputMode::Toon, "a\t{\"b\":3,\"y\":2}\nz\t1\n"},
      {"{}", OutputMode::Human, "{}\n"},
      {"[]", OutputMode::Human, "[]\n"},
      {R"({"a":[],"b":{}})", OutputMode::Human, "{\n  \"a\": [],\n  \"b\": {}\n}\n"},
      {"[]", OutputMode::Json, "[]\n"},
      {R"({"k":"é/\u0001\u007f\"\\"})", OutputMode::Json, "{\"k\":\"é/\\u0001\x7f\\\"\\\\\"}\n"},
      {"18446744073709551615", OutputMode::Json, "18446744073709551615\n"},
  };
  for (const auto& c : cases) {
    const Value v = vimo::json::parse(c.json);
    EXPECT_EQ(output::json_text(v, c.mode), c.expected) << c.json << " in mode " << int(c.mode);
  }
}

TEST(OutputPrinters, MembersInsertedInDescendingOrderPrintAscending) {
  // Built member by member rather than parsed, so the ascending order must come from the value or
  // the printer and not from the source text.
  Value v = Value::object();
  v["zeta"] = 1;
  v["mid"] = "m";
  v["alpha"] = nullptr;
  EXPECT_EQ(output::json_text(v, OutputMode::Json), "{\"alpha\":null,\"mid\":\"m\",\"zeta\":1}\n");
  EXPECT_EQ(output::json_text(v, OutputMode::Human), "{\n  \"alpha\": null,\n  \"mid\": \"m\",\n  \"zeta\": 1\n}\n");
  // The null that Json and Human modes print as null becomes (null) as a Toon member.
  EXPECT_EQ(output::json_text(v, OutputMode::Toon), "alpha\t(null)\nmid\tm\nzeta\t1\n");
}

TEST(OutputPrinters, ModeFromFlags) {
  // The first flag selects Toon and wins over the second, which selects Human; with neither set
  // the mode is Json.
  EXPECT_EQ(output::mode_from_flags(false, false), OutputMode::Json);
  EXPECT_EQ(output::mode_from_flags(false, true), OutputMode::Human);
  EXPECT_EQ(output::mode_from_flags(true, false), OutputMode::Toon);
  EXPECT_EQ(output::mode_from_flags(true, true), OutputMode::Toon);
}

TEST(OutputPrinters, PrintJsonAndPrintToonWriteToStdout) {
  const ProgramRun c = run_captured([] {
    output::print_json(vimo::json::parse(kPartExample), OutputMode::Toon);
    // print_toon keeps the array on one line as "[1]", whereas the Toon text in the table above
    // splits an array into elements with "---" after each.
    output::print_toon(vimo::json::parse("[1]"));
    output::print_json(vimo::json::parse("[1]"), OutputMode::Json);
  });
  EXPECT_EQ(c.out, std::string(kPartExampleToon) + "[1]\n[1]\n");
  EXPECT_EQ(c.err, "");
  // The body returns without exiting by itself, and the run still ends with status 0.
  EXPECT_EQ(c.status, 0);
}

struct ResponseCase {
  const char* name;
  bool ok;
  // JSON text, parsed for each row; nullopt leaves the response without data, which is not the
  // same as empty data such as "[]".
  std::optional<const char*> data;
  std::optional<std::string> error;
  OutputMode mode;
  std::string out;
  std::string err;
  // The return value of print_response, seen as the exit status of the captured program.
  int status;
};

TEST(OutputPrintResponse, StdoutStderrAndStatus) {
  // On success the data goes to stdout in the chosen mode, or an object with ok set to true when
  // there is none, and an error code is ignored. A refusal leaves stdout empty and returns 1:
  // stderr gets the code, or "unknown" without one, then the message, then any data as a line of
  // compact JSON, in Toon mode too. The message is taken only from a string member "message"; a
  // number there gives "(no message)", but an empty string is kept as it is.
  const std::vector<ResponseCase> cases = {
      {"ok without data, json", true, std::nullopt, std::nullopt, OutputMode::Json, "{\"ok\":true}\n", "", 0},
      {"ok without data, toon", true, std::nullopt, std::nullopt, OutputMode::Toon, "ok\ttrue\n", "", 0},
      {"ok with data, human", true, R"({"vault_path":"/v","vault_exists":true})", std::nullopt, OutputMode::Human,
       "{\n  \"vault_exists\": true,\n  \"vault_path\": \"/v\"\n}\n", "", 0},
      {"ok with data, error code ignored", true, "[]", "odd", OutputMode::Json, "[]\n", "", 0},
      {"refused, no code, string message", false, R"({"message":"run not found","run_id":"r1"})", std::nullopt,
       OutputMode::Toon, "", "error [unknown]: run not found\n{\"message\":\"run not found\",\"run_id\":\"r1\"}\n", 1},
      {"refused, code, data a string", false, R"("plain")", "busy", OutputMode::Json, "",
       "error [busy]: (no message)\n\"plain\"\n", 1},
      {"refused, code, no data", false, std::nullopt, "busy", OutputMode::Human, "", "error [busy]: (no message)\n", 1},
      {"refused, message not a string", false, R"({"message":5})", "x", OutputMode::Json, "",
       "error [x]: (no message)\n{\"message\":5}\n", 1},
      {"refused, empty message", false, R"({"message":""})", "x", OutputMode::Json, "",
       "error [x]: \n{\"message\":\"\"}\n", 1},
  };
  for (const auto& c : cases) {
    Response r;
    r.request_id = "id";
    r.ok = c.ok;
    if (c.data) r.data = vimo::json::parse(*c.data);
    r.error = c.error;
    const ProgramRun got = run_captured([&] {
      const int status = output::print_response(r, c.mode);
      // _exit runs no exit handlers, so output still buffered has to be flushed before it.
      output::flush_stdout();
      ::_exit(status);
    });
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
  }
}

// The single line expected on stderr after a failed write: EPIPE for a pipe that nobody reads,
// ENOSPC for the full device.
std::string failure_line(int errnum) {
  return "failed printing to stdout: " + vimo::Error::os_text(errnum) + "\n";
}

TEST(OutputWriter, WriteFailuresEndTheProgramWithTheOsError) {
  Value big = Value::object();
  big["items"] = Value::array();
  // The compact text comes to about 289,000 bytes (238,890 digits and 49,999 commas, plus the
  // wrapping), far more than an ordinary output buffer holds, so writing must reach the sink.
  for (int i = 0; i < 50000; ++i) big["items"].push_back(i);
  struct Case {
    const char* name;
    StdoutSink sink;
    // Runs inside the captured program. The bodies that print big hold a reference to it, so it
    // has to outlive the loop below.
    std::function<void()> body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"closed pipe", StdoutSink::ClosedPipe, [&] { output::print_json(big, OutputMode::Json); }, failure_line(EPIPE)},
      {"full disk", StdoutSink::DevFull, [&] { output::print_json(big, OutputMode::Human); }, failure_line(ENOSPC)},
      // A partial line still buffered when the program exits is written, and fails, then.
      {"full disk at exit", StdoutSink::DevFull,
       [] {
         output::write_stdout("no line feed");
         // Unlike _exit, std::exit runs the exit handlers, and there the buffered text meets the
         // full device. The status asked for is 0, yet the run must end with the write failure
         // status.
         std::exit(0);
       },
       failure_line(ENOSPC)},
      {"full disk, response", StdoutSink::DevFull,
       [] { ::_exit(output::print_response(Response{"id", true, std::nullopt, std::nullopt}, OutputMode::Toon)); },
       failure_line(ENOSPC)},
  };
  for (const auto& c : cases) {
    const ProgramRun got = run_captured(c.body, c.sink);
    // A closed pipe has to show up as a failed write: a program killed by SIGPIPE would leave no
    // message here and would end with a different status.
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.status, output::kWriteFailureStatus) << c.name;
  }
}

TEST(OutputWriter, LineBufferingKeepsOrderWithStderr) {
  const ProgramRun got = run_captured([] {
    // "one" goes out with its line feed while "tw" waits. The next call completes "two" and leaves
    // "thr" waiting.
    output::write_stdout("one\ntw");
    output::write_stdout("o\nthr");
    output::write_stderr("err\n");  // flushes the partial "thr" first
    output::write_stdout("ee\n");
    output::write_stdout("tail");
    // "tail" has no line feed, so it is written only because std::exit runs the exit handlers;
    // _exit would lose it.
    std::exit(0);
  });
  EXPECT_EQ(got.out, "one\ntwo\nthree\ntail");
  EXPECT_EQ(got.err, "err\n");
  EXPECT_EQ(got.status, 0);
}

TEST(OutputWriter, PrintErrorShowsTheChain) {
  const ProgramRun got = run_captured([] {
    ::_exit(output::print_error(vimo::Error("inner").context("outer")));
  });
  // The outermost context comes first, and the error it wraps follows under "Caused by:", indented
  // by four spaces.
  EXPECT_EQ(got.err, "Error: outer\n\nCaused by:\n    inner\n");
  // print_error returns the status instead of exiting, so the body passes it to _exit.
  EXPECT_EQ(got.status, 1);
}

}  // namespace
