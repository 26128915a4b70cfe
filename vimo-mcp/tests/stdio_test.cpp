// The stdio server as a host sees it: exact bytes in, exact bytes out, exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vimo/io.hpp"
#include "vimo/mcp/server.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/text.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp {
namespace {

using json::Value;
using testing::McpProcess;
using testing::mcp_env;
using testing::run_mcp;

// The tail of an initialize reply, from the result member to the brace that closes the whole
// response, so it only fits after an opening that ends in a comma. The protocol version is fixed:
// a request asking for "1999" gets the same text.
const std::string kInitializeResult =
    R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vimo","version":"0.1.0"}}})";

// An error response; an empty id leaves the member out, as for a request whose id is unknown.
std::string error_line(int code, const std::string& name, const std::string& message, const std::string& id) {
  // The parts are joined as raw text, nothing is escaped here: message and name must already be in
  // the form they take inside a JSON string, and id must be a JSON value. An id of 7 gives
  // `"id":7,`; a string id has to bring its own quotes. Members stand in alphabetical order
  // because the comparison is byte for byte.
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"data":{"code":")" + name + R"("},"message":")" + message +
         R"("},)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("jsonrpc":"2.0"})" "\n";
}

// The id comes last and may be left out, the reverse of method_error, since many broken lines have
// no id that can be recovered.
std::string parse_error(const std::string& description, const std::string& id = "") {
  return error_line(-32700, "ERR_PARSE", "invalid json: " + description, id);
}

std::string method_error(const std::string& id, const std::string& method) {
  return error_line(-32601, "ERR_METHOD_NOT_FOUND", "unknown method: " + method, id);
}

// Not an object, or an object without a method text.
std::string invalid_request(const std::string& id = "") {
  // The number differs from method_error's, while the error name and the message prefix are the
  // same, with nothing after the colon. A caller with no id gets the form without the member.
  return error_line(-32600, "ERR_METHOD_NOT_FOUND", "unknown method: ", id);
}

// The id is pasted as JSON text, so a number goes in bare and a string with its quotes, as in
// `ping_reply(R"("")")` for the empty string id.
std::string ping_reply(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})" "\n"; }

// Needs no closing brace of its own: kInitializeResult brings the one that ends the response.
std::string initialize_reply(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0",)" + kInitializeResult + "\n"; }

// A failed tool call is still a result, with isError true, and not an error response. That is why
// an unknown tool is expected through this helper and an unknown method through method_error.
std::string tool_reply(const std::string& id, const std::string& text, bool is_error) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}],"isError":)" +
         (is_error ? "true" : "false") + "}}\n";
}

// The depth must not be negative, as it is cast to an unsigned size. Depth 128 gives 128 opening
// brackets first, so the error at column 128 points at the bracket that goes one level too deep.
std::string nested_arrays(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// One run of the server: all of its standard input and all of its standard output. The name only
// labels a failure, so it should tell which entry of a long table broke.
struct Case {
  const char* name;
  std::string input;
  std::string output;
};

// googletest builds a new fixture object for each test, so every test starts with its own root,
// while the cases of one table share theirs.
class StdioTest : public ::testing::Test {
 protected:
  // Each input, the whole of a run, gives exactly its output and ends with status 0.
  void expect_answers(const std::vector<Case>& cases) {
    // Every case starts a new process, so a reply cannot depend on a line sent in an earlier case;
    // lines that must meet the same server belong in one input.
    for (const Case& c : cases) {
      const auto r = run_mcp(c.input, mcp_env(root_.path()));
      // EXPECT and not ASSERT, so one wrong entry does not hide the ones after it.
      EXPECT_EQ(r.out, c.output) << c.name;
      EXPECT_EQ(r.status, 0) << c.name;
      // Refused and broken lines are answered on stdout only; even a run made of nothing but parse
      // errors must leave stderr empty.
      EXPECT_EQ(r.err, "") << c.name;
    }
  }

  // mcp_env places home, temporary, storage and runtime directories below this path, so the runs
  // do not touch the user's own files.
  vimo::testing::TempDir root_{"vmcp"};
};

// Two kinds of line look alike but differ: one with a method and no id is a notification and gets
// no answer, even for an unknown method, while one with neither, such as `{}`, is an invalid
// request and is answered. Responses and blank lines give nothing, and a no-break space or a line
// separator counts as blank.
TEST_F(StdioTest, AnswersEachLineExactly) {
  // Line feeds stand in ordinary literals beside the raw ones, because `\n` inside a raw literal
  // would be two characters. Columns count from 1: in `{"id":1,"method":}` the first 17 characters
  // end with the colon, so the brace found in place of a value is column 18. When the input ends
  // too early the column is that of the last byte, which makes it 1 for a lone brace. Line is 1 in
  // each message, even for a later line of the input.
  const std::vector<Case> cases = {
      {"initialize with id 7", R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"1999"}})" "\n",
       initialize_reply("7")},
      {"repeated initialize, string id", R"({"id":"a\"b","method":"initialize"})" "\n" R"({"id":"a\"b","method":"initialize"})" "\n",
       initialize_reply(R"("a\"b")") + initialize_reply(R"("a\"b")")},
      {"u64 and negative ids exact", R"({"id":18446744073709551615,"method":"initialize"})" "\n" R"({"id":-9223372036854775808,"method":"initialize"})" "\n",
       initialize_reply("18446744073709551615") + initialize_reply("-9223372036854775808")},
      {"lone opening brace", "{\n", parse_error("EOF while parsing an object at line 1 column 1")},
      // The id of a line that is not JSON is the one a tolerant scan finds at its start or end.
      {"id before the fault", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":})" "\n",
       parse_error("expected value at line 1 column 64", "7")},
      {"id after the fault, as some hosts write it", R"({"method":"tools/call","params":{"a":[1,}},"jsonrpc":"2.0","id":"q\"1"})" "\n",
       parse_error("expected value at line 1 column 41", R"("q\"1")")},
      {"escaped id key, nested ids passed over", R"({"params":{"id":1,"x":"}\"{"},"\u0069d":-3,)" "\n",
       parse_error("EOF while parsing a value at line 1 column 43", "-3")},
      {"an id inside a string is not an id", R"({"method":"x","params":"a,\"id\":5})" "\n",
       parse_error("EOF while parsing a string at line 1 column 35")},
      {"two objects on a line", "{}{}\n", parse_error("trailing characters at line 1 column 3")},
      {"missing value", R"({"id":1,"method":})" "\n", parse_error("expected value at line 1 column 18", "1")},
      {"bare word", "hello\n", parse_error("expected value at line 1 column 1")},
      {"lone surrogate", R"(["\ud800"])" "\n", parse_error("unexpected end of hex escape at line 1 column 9")},
      {"127 levels nest", nested_arrays(127) + "\n", invalid_request()},
      {"128 levels fail", nested_arrays(128) + "\n", parse_error("recursion limit exceeded at line 1 column 128")},
      {"a byte-order mark is no white space", "\xEF\xBB\xBF{}\n", parse_error("expected value at line 1 column 1")},
      {"empty object", "{}\n", invalid_request()},
      {"batch array", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])" "\n", invalid_request()},
      {"scalar line", "42\n", invalid_request()},
      {"method not a string", R"({"id":3,"method":5})" "\n", invalid_request("3")},
      {"responses are not answered",
       R"({"jsonrpc":"2.0","id":8,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":9,"error":{"code":-1,"message":"no"}})" "\n"
       R"({"id":3,"method":"ping"})" "\n",
       ping_reply("3")},
      // A line that is not UTF-8 is a parse error like any other, and the server goes on.
      {"invalid UTF-8 in a string, with an id",
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"vimo_read\",\"arguments\":{\"target\":\"\xFF\"}}}\n"
       R"({"id":7,"method":"ping"})" "\n",
       parse_error("stream did not contain valid UTF-8", "6") + ping_reply("7")},
      {"invalid UTF-8 outside strings, an encoded surrogate, a cut last character",
       "\xFF\n" "{\"id\":\"\xED\xA0\x80\"}\n" R"({"id":1,"method":"ping"})" "\n" "\xC3",
       parse_error("stream did not contain valid UTF-8") + parse_error("stream did not contain valid UTF-8") + ping_reply("1") +
           parse_error("stream did not contain valid UTF-8")},
      {"unknown method", R"({"id":4,"method":"resources/list"})" "\n", method_error("4", "resources/list")},
      {"method names are case-sensitive", R"({"id":5,"method":"Initialize"})" "\n", method_error("5", "Initialize")},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", ""},
      {"initialized notification with an id", R"({"id":9,"method":"notifications/initialized"})" "\n", ""},
      {"no notification is answered",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n"
       R"({"jsonrpc":"2.0","method":"ping"})" "\n" R"({"method":"initialize"})" "\n" R"({"method":"no/such"})" "\n"
       R"({"method":"tools/call","params":{"name":"vimo_list"}})" "\n" R"({"id":1,"method":"ping"})" "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n"},
      {"ping before initialize", R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n", ping_reply("2")},
      {"ping with params", R"({"id":"p","method":"ping","params":{"_meta":{}}})" "\n", R"({"id":"p","jsonrpc":"2.0","result":{}})" "\n"},
      {"call without params", R"({"id":1,"method":"tools/call"})" "\n", tool_reply("1", "unknown tool: ", true)},
      {"call with params not an object", R"({"id":1,"method":"tools/call","params":["vimo_list"]})" "\n",
       tool_reply("1", "unknown tool: ", true)},
      {"call with no name", R"({"id":1,"method":"tools/call","params":{"arguments":{}}})" "\n", tool_reply("1", "unknown tool: ", true)},
      {"call with a name not a string", R"({"id":1,"method":"tools/call","params":{"name":7}})" "\n",
       tool_reply("1", "unknown tool: ", true)},
      {"unknown tool", R"({"id":1,"method":"tools/call","params":{"name":"nope","arguments":[]}})" "\n",
       tool_reply("1", "unknown tool: nope", true)},
      {"tool names are case-sensitive", R"({"id":1,"method":"tools/call","params":{"name":"VIMO_LIST"}})" "\n",
       tool_reply("1", "unknown tool: VIMO_LIST", true)},
      {"blank lines are skipped", "\n   \t\n\xC2\xA0\n\xE2\x80\xA8 \n\r\n" R"({"id":1,"method":"initialize"})" "\n",
       initialize_reply("1")},
      {"CR LF", "{\"id\":1,\"method\":\"initialize\"}\r\n", initialize_reply("1")},
      {"only one CR is removed", "{\"id\":1,\"method\":\"initialize\"}\r\r\n", initialize_reply("1")},
      {"last line without a line feed", R"({"id":1,"method":"initialize"})" "\n" R"({"id":2,"method":"initialize"})",
       initialize_reply("1") + initialize_reply("2")},
      {"a parse error does not stop the loop", "{\n" R"({"id":2,"method":"initialize"})" "\n",
       parse_error("EOF while parsing an object at line 1 column 1") + initialize_reply("2")},
      {"non-ASCII text is written as it is", R"({"id":"é→","method":"x\u2192"})" "\n", method_error(R"("é→")", "x→")},
      {"control characters are escaped", R"({"id":1,"method":"a\u0001\n"})" "\n", method_error("1", R"(a\u0001\n)")},
      {"end of input", "", ""},
  };
  expect_answers(cases);
}

// Every answer goes to the request it answers: only a top-level id is taken, read whole or
// found at either end of a line that is not JSON, escaped or not; an id that is neither a
// string nor an integer is refused with no id, since hosts take no other as an answer's.
TEST_F(StdioTest, EveryAnswerGoesToItsOwnRequest) {
  // The last argument is empty on purpose, so the refusal carries no id member. The kind is a
  // phrase with its article, such as "a float", because it ends the sentence.
  const auto bad_id = [](const std::string& kind) {
    return error_line(-32600, "ERR_METHOD_NOT_FOUND", "invalid request: the id must be a string or an integer, not " + kind, "");
  };
  // The entries also fix the order of the checks. A response is dropped before its id is looked
  // at; a bad id is refused before the method is, so `{"id":{"k":1}}` gets the id message and not
  // the unknown method one. For broken lines, count braces from the end: in
  // `"params":{"a":[1,],"id":7}` the only closing brace belongs to params, so 7 is nested and not
  // used; with `"a":[1,]},"id":2}` the last brace closes the request, and 2 is its id.
  const std::vector<Case> cases = {
      {"object id", R"({"jsonrpc":"2.0","id":{"k":1},"method":"ping"})" "\n", bad_id("an object")},
      {"array id", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})" "\n", bad_id("an array")},
      {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})" "\n", bad_id("a boolean")},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})" "\n", bad_id("a float")},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"initialize"})" "\n", bad_id("null")},
      {"bad id on a call", R"({"id":{"k":1},"method":"tools/call","params":{"name":"vimo_list"}})" "\n", bad_id("an object")},
      {"bad id without a method", R"({"id":{"k":1}})" "\n", bad_id("an object")},
      {"bad id on the initialized notification", R"({"id":[],"method":"notifications/initialized"})" "\n", bad_id("an array")},
      {"a response with a bad id is not answered", R"({"jsonrpc":"2.0","id":{"k":1},"result":{}})" "\n", ""},
      {"string and integer ids are echoed", R"({"id":"","method":"ping"})" "\n" R"({"id":0,"method":"ping"})" "\n",
       ping_reply(R"("")") + ping_reply("0")},
      {"no method, with an id", R"({"id":"x","params":{}})" "\n", invalid_request(R"("x")")},
      // Lines that are not JSON: the id of a nested object is never the request's.
      {"nested id at the end of an unclosed line", R"({"jsonrpc":"2.0","method":"ping","params":{"a":[1,],"id":7})" "\n",
       parse_error("trailing comma at line 1 column 51")},
      {"escaped nested id at the end of an unclosed line", R"({"method":"ping","params":{"a":[1,],"\u0069d":7})" "\n",
       parse_error("trailing comma at line 1 column 35")},
      {"escaped top-level id at the end", R"({"jsonrpc":"2.0","method":"ping",,"\u0069d":7})" "\n",
       parse_error("key must be a string at line 1 column 34", "7")},
      {"top-level id at the end after a nested one", R"({"method":"ping","params":{"id":1,"a":[1,]},"id":2})" "\n",
       parse_error("trailing comma at line 1 column 42", "2")},
      {"an id in a string before the end", R"({"method":"ping","params":{"x":"\"id\":3}"},,"id":4})" "\n",
       parse_error("key must be a string at line 1 column 45", "4")},
      {"the id of a second object on the line", R"({"a":1,}{"id":7})" "\n", parse_error("trailing comma at line 1 column 8")},
      {"an end that closes too much", R"({"a":1,]},"id":7})" "\n", parse_error("key must be a string at line 1 column 8")},
      {"a bad id at the start is not taken", R"({"jsonrpc":"2.0","id":1.5,"method":)" "\n",
       parse_error("EOF while parsing a value at line 1 column 35")},
      {"a bad id at the end is not taken", R"({"jsonrpc":"2.0","method":"ping",,"id":1.5})" "\n" R"({"method":"ping",,"id":true})" "\n",
       parse_error("key must be a string at line 1 column 34") + parse_error("key must be a string at line 1 column 18")},
      {"null at the start is not taken", R"({"id":null,"method":)" "\n", parse_error("EOF while parsing a value at line 1 column 20")},
  };
  expect_answers(cases);
}

// The id at either end of a line that is not JSON is found whatever broke the line around it;
// `-0` is an integer id, and an integer too long for 64 bits is refused as what it is.
TEST_F(StdioTest, EveryIdALineCarriesIsFound) {
  // Here the kind also covers integers that do not fit, which are named as such and not as floats.
  const auto bad_id = [](const std::string& kind) {
    return error_line(-32600, "ERR_METHOD_NOT_FOUND", "invalid request: the id must be a string or an integer, not " + kind, "");
  };
  // The limits are tried one step outside: 18446744073709551616 is one more than the largest
  // unsigned 64-bit value and -9223372036854775809 one less than the smallest signed one, while
  // their neighbours are echoed in the first table. In the lost brace entry, the brace at column
  // 57 seems to close params when read from the start, which would make 5 look top-level; the two
  // braces at the end show it is nested. When a key occurs twice the later one counts, so the
  // refusal names the integer and not 1.5.
  const std::vector<Case> cases = {
      {"a missing comma before the id at the end", R"({"jsonrpc":"2.0","method":"ping" "id":8})" "\n",
       parse_error("expected `,` or `}` at line 1 column 34", "8")},
      {"a doubled comma before the id at the end", R"({"jsonrpc":"2.0","method":"ping",,"id":9})" "\n",
       parse_error("key must be a string at line 1 column 34", "9")},
      {"a bare word before the id at the end", R"({"method":ping "id":10})" "\n",
       parse_error("expected value at line 1 column 11", "10")},
      {"a colon before the id at the end", R"({"method":"ping":"id":11})" "\n",
       parse_error("expected `,` or `}` at line 1 column 17", "11")},
      // From the start, past a fault, a nested id may read as a top-level one: none is taken.
      {"a nested id brought up by a lost brace", R"({"method":"tools/call","params":{"name":"x","arguments":}"id":5,"a":1}})" "\n",
       parse_error("expected value at line 1 column 57")},
      {"a nested id after a missing comma at the end", R"({"method":"ping","params":{"a":1 "id":7})" "\n",
       parse_error("expected `,` or `}` at line 1 column 34")},
      {"an id broken inside", R"({"id":110"9,"method":"ping"})" "\n" R"({"id":10]0237,"method":"ping"})" "\n",
       parse_error("expected `,` or `}` at line 1 column 10") + parse_error("expected `,` or `}` at line 1 column 9")},
      // Bytes a line gained before its object, or the closing brace it lost after its id.
      {"a byte order mark before the object", "\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":31,"method":"ping"})" "\n",
       parse_error("expected value at line 1 column 1", "31")},
      {"a stray byte before the object", "\xFF" R"({"jsonrpc":"2.0","id":32,"method":"ping"})" "\n"
       "x" R"({"jsonrpc":"2.0","method":"ping","id":"s32"})" "\n",
       parse_error("stream did not contain valid UTF-8", "32") + parse_error("expected value at line 1 column 1", R"("s32")")},
      {"a byte order mark and a missing comma before the id at the end",
       "\xEF\xBB\xBF" R"({"method":"ping" "id":33})" "\n", parse_error("expected value at line 1 column 1", "33")},
      {"the closing brace lost after the id", R"({"jsonrpc":"2.0","method":"ping","id":34)" "\n"
       R"({"method":"ping","id":"s34"  )" "\n",
       parse_error("EOF while parsing an object at line 1 column 40", "34") +
           parse_error("EOF while parsing an object at line 1 column 29", R"("s34")")},
      {"a nested id with the closing braces lost", R"({"method":"ping","params":{"id":36)" "\n",
       parse_error("EOF while parsing an object at line 1 column 34")},
      {"-0 is an integer id", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})" "\n" R"({"id":-0,"method":)" "\n"
       R"({"method":"ping",,"id":-0})" "\n",
       ping_reply("0") + parse_error("EOF while parsing a value at line 1 column 18", "0") +
           parse_error("key must be a string at line 1 column 18", "0")},
      {"-0.0 is a float", R"({"id":-0.0,"method":"ping"})" "\n", bad_id("a float")},
      {"integers beyond 64 bits",
       R"({"id":18446744073709551616,"method":"initialize"})" "\n" R"({"id":-9223372036854775809,"method":"ping"})" "\n",
       bad_id("an integer beyond 64 bits") + bad_id("an integer beyond 64 bits")},
      {"floats beyond 64 bits", R"({"id":1e20,"method":"ping"})" "\n" R"({"id":18446744073709551616.0,"method":"ping"})" "\n",
       bad_id("a float") + bad_id("a float")},
      {"the id the reader keeps is the one named", R"({"id":1.5,"method":"ping","id":18446744073709551616})" "\n",
       bad_id("an integer beyond 64 bits")},
  };
  expect_answers(cases);
}

// A line past the daemon's 16 MiB frame bound is answered with a parse error and passed over
// without being held, with the id found in its first or last KiB; the next line is served. One
// at the bound is read as usual.
TEST_F(StdioTest, OverLongLinesArePassedOverAndTheNextIsServed) {
  // 16777216 bytes, the longest line still read. The line ending is not part of it, as the entry
  // with CR LF at the bound shows.
  const size_t bound = 16 * 1024 * 1024;
  // Column 16777217 is the first byte past the bound, so the text is the same however long the
  // line gets.
  const std::string description = "line longer than 16 MiB at line 1 column 16777217";
  const std::string init = R"({"id":2,"method":"initialize"})";
  // Two quotes and bound - 2 letters make exactly the bound. It is valid JSON but no object, so
  // reading it gives an invalid request; one more byte in front, as with `[`, turns that into the
  // length error.
  const std::string at_bound = "\"" + std::string(bound - 2, 'x') + "\"";
  // Already as long as the bound by itself, so whatever is put around it makes the line too long.
  const std::string big = std::string(bound, 'x');
  // Length is decided before content: a line of spaces, which would be skipped as blank if
  // shorter, is answered, and a bad byte gives the length error and not the UTF-8 one. An unusable
  // id such as 2.5 is left out of the answer and not refused separately. The inputs are all held
  // at once, over 200 MiB, so each added entry costs memory here too.
  const std::vector<Case> cases = {
      {"one byte past the bound", std::string(bound + 1, ' ') + "\n" + init + "\n", parse_error(description) + initialize_reply("2")},
      {"at the bound with CR LF", at_bound + "\r\n" + init + "\n", invalid_request() + initialize_reply("2")},
      {"at the bound, last line", init + "\n" + at_bound, initialize_reply("2") + invalid_request()},
      {"past the bound, last line", init + "\n" + "[" + at_bound, initialize_reply("2") + parse_error(description)},
      {"invalid UTF-8 is not looked at", "\"\xFF" + at_bound + "\n" + init + "\n", parse_error(description) + initialize_reply("2")},
      {"a call with its id first",
       R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"vimo_memory_append","arguments":{"text":")" + big +
           "\"}}}\n" + init + "\n",
       parse_error(description, "17") + initialize_reply("2")},
      {"a call with its id last, CR LF",
       R"({"method":"tools/call","params":{"name":"vimo_memory_append","arguments":{"text":")" + big +
           R"("}},"jsonrpc":"2.0","id":"last"} )" "\r\n" + init + "\n",
       parse_error(description, R"("last")") + initialize_reply("2")},
      {"a call with its id last, at the end of input",
       R"({"method":"tools/call","params":{"text":")" + big + R"("},"id":18})",
       parse_error(description, "18")},
      {"an id nested in the params is not the request's",
       R"({"method":"tools/call","params":{"text":")" + big + R"(","id":19}})" "\n",
       parse_error(description)},
      {"a nested id at the end of an unclosed line",
       R"({"method":"tools/call","params":{"text":")" + big + R"(","id":19})" "\n", parse_error(description)},
      {"an id at the end after a second object", R"({"text":")" + big + R"("}{"id":20})" "\n", parse_error(description)},
      {"an escaped id at the end",
       R"({"method":"tools/call","params":{"text":")" + big + R"("},,"\u0069d":21})" "\n", parse_error(description, "21")},
      {"an id that is not an integer", R"({"params":{"text":")" + big + R"("},"id":2.5})" "\n", parse_error(description)},
  };
  expect_answers(cases);
}

// A line of 256 MiB costs the server no more than its bound: it was held whole before. The
// input comes from a sparse file, so this process holds none of it either.
TEST_F(StdioTest, AnEndlessLineIsNotHeld) {
  const std::filesystem::path input = root_.path() / "input";
  // The file has to exist before truncate can lengthen it; the temporary stream closes it at the
  // end of the statement.
  std::ofstream(input) << "";
  // The hole reads as zero bytes, none of them a line feed, so the server sees one line of 256
  // MiB, sixteen times the bound.
  ASSERT_EQ(::truncate(input.c_str(), off_t{256} << 20), 0);
  // Append mode is essential: opening without it would cut the file back to nothing. The line feed
  // ends the long line, and the request after it shows that the server goes on.
  std::ofstream(input, std::ios::app) << "\n" R"({"id":2,"method":"initialize"})" "\n";
  vimo::testing::RunOptions o;
  // Must stay open until run_program has returned, so it is a local of the test and not a
  // temporary.
  const vimo::io::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  o.stdin_fd = in.get();
  o.limit = std::chrono::seconds(60);
  // run_mcp does not fit: it takes the whole input as a string, which would hold it in this
  // process, and allows only 20 seconds.
  const auto r = vimo::testing::run_program({testing::mcp_binary().string()}, mcp_env(root_.path()), o);
  // One error for the whole line, not one for each 16 MiB of it.
  EXPECT_EQ(r.out, parse_error("line longer than 16 MiB at line 1 column 16777217") + initialize_reply("2"));
  EXPECT_EQ(r.status, 0);
  rusage usage{};
  // This gives the peak of the largest child waited for so far, not of the last one alone, so it
  // must come after the run, and a bigger child run earlier in the same process would count too.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux gives ru_maxrss in kB, so the limit is 96 MiB: room for a line at the bound and the
  // program itself, but far below the 256 MiB that holding the line would take.
  EXPECT_LT(usage.ru_maxrss, 96 * 1024) << "kB resident at most";
}

// The refusal comes as soon as the bound is passed, before the rest of the line is sent, when
// the id is at the line's start; at the line's end when the id is there. The server goes on.
TEST_F(StdioTest, AnOverLongCallIsAnsweredWithItsIdAtOnce) {
  // A live server is needed, since run_mcp returns only after the exit and could not show when an
  // answer came.
  McpProcess server(mcp_env(root_.path()));
  // One MiB more than the bound, so the line is too long before its closing quote is sent.
  const std::string text(17 * 1024 * 1024, 'x');
  const std::string first =
      R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"vimo_memory_append","arguments":{"text":")" + text;
  const auto start = std::chrono::steady_clock::now();
  // No line feed follows, so the server is still in the middle of the line when the answer is
  // read.
  server.send_bytes(first);
  // read_line removes the line feed, so it is put back for the comparison. A missing answer
  // becomes an empty text and fails here instead of throwing.
  EXPECT_EQ(server.read_line().value_or("") + "\n", parse_error("line longer than 16 MiB at line 1 column 16777217", "41"));
  // Far below the 60 s a host's client waits by default; the answer takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The rest of the same line. It must not be answered again or taken for a new request: the next
  // line read has to be the reply to 42.
  server.send_bytes(std::string(1024 * 1024, 'x') + "\"}}}\n");
  server.send(R"({"jsonrpc":"2.0","id":42,"method":"ping"})");
  EXPECT_EQ(server.read_line().value_or("") + "\n", ping_reply("42"));

  std::string last = json::compact(
      Value{{"method", "tools/call"}, {"params", {{"name", "vimo_memory_search"}, {"arguments", {{"query", text}}}}}});
  // Takes off the closing brace so that the id can be added after the 17 MiB of text, whatever
  // order the members would be written in otherwise.
  last.pop_back();
  // send adds the line feed, and only the end of the line shows the id, so this refusal cannot
  // come early as the one for 41 did.
  server.send(last + R"(,"jsonrpc":"2.0","id":43})");
  EXPECT_EQ(server.read_line().value_or("") + "\n", parse_error("line longer than 16 MiB at line 1 column 16777217", "43"));
  // A real call after two refusals shows that the server still works; the root is new, so there is
  // nothing to match.
  EXPECT_EQ(server.call_tool("vimo_memory_search", {{"query", "x"}}).text, "no matches for \"x\"");
  // Waiting for the exit comes before reading stderr, so that anything written while ending is
  // seen as well. It also clears the process id, and the destructor then does not wait a second
  // time.
  EXPECT_EQ(server.close_input(), 0);
  EXPECT_EQ(server.stderr_text(), "");
}

// A request is needed to provoke the failure: without an answer to write, the closed pipe would
// not be noticed, and empty input ends with status 0. The error text shows that the failed write
// is reported by the program; a death by SIGPIPE would leave no message.
TEST_F(StdioTest, ClosedStdoutIsAReportedFailure) {
  vimo::testing::RunOptions o;
  o.input = R"({"id":1,"method":"initialize"})" "\n";
  o.sink = vimo::testing::StdoutSink::ClosedPipe;
  o.limit = std::chrono::seconds(20);
  const auto r = vimo::testing::run_program({testing::mcp_binary().string()}, mcp_env(root_.path()), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vimo-mcp error: Broken pipe (os error 32)\n");
}

// The input stays open throughout, so a server that kept its output until the end of input would
// give nothing, and read_line would return nullopt after 30 seconds.
TEST_F(StdioTest, EachResponseIsFlushedBeforeTheNextLineIsRead) {
  McpProcess server(mcp_env(root_.path()));
  server.send(R"({"id":1,"method":"initialize"})");
  // The expected text loses its last byte, the line feed, because read_line returns the line
  // without it.
  EXPECT_EQ(server.read_line(), initialize_reply("1").substr(0, initialize_reply("1").size() - 1));
  server.send("{");
  EXPECT_EQ(server.read_line().value_or("") + "\n", parse_error("EOF while parsing an object at line 1 column 1"));
  // Nothing comes for the notifications: the next line is the ping's answer.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  server.send(R"({"id":2,"method":"ping"})");
  EXPECT_EQ(server.read_line().value_or(""), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  server.send(R"({"id":3,"method":"resources/list"})");
  EXPECT_EQ(server.read_line().value_or("") + "\n", method_error("3", "resources/list"));
  // A server that does not end within 20 seconds after its input closes is killed and gives -1, so
  // this checks the ending too.
  EXPECT_EQ(server.close_input(), 0);
}


// Adds whole pieces only, so a character is not split at the end, and the result may be longer
// than asked: a 3-byte piece and 10485760 bytes give 10485762. The piece must not be empty, or the
// loop would not end.
std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Calls tool_call_response and respond directly, with no server process, so the environment that
// matters is that of the test itself.
TEST_F(StdioTest, LongToolTextsAreCutSoNoAnswerLineExceedsTheLimit) {
  vimo::testing::ScopedEnv env;
  // With a runtime variable left over from the caller's shell the memory might not be read from
  // the file written below.
  for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) env.unset(v);
  env.set("HOME", (root_.path() / "home").string());
  env.set("VIMO_STORAGE_DEFAULT_ROOT", (root_.path() / "storage").string());
  // The file behind scope "user" of vimo_memory_read, under the storage root set above.
  const std::filesystem::path file = root_.path() / "storage" / "memory" / "user.md";
  std::filesystem::create_directories(file.parent_path());
  const size_t ten_mib = 10 * 1024 * 1024;
  struct Cut {
    const char* name;
    std::string content;
  };
  // Escaping grows quotes to two bytes and other control characters to six, so the cut
  // follows the written size, not the text's.
  const std::vector<Cut> cases = {
      {"ASCII", std::string(ten_mib, 'x')},
      {"two-byte characters and quotes", repeated("\xC3\xA9\"", ten_mib)},
      {"control characters", repeated("\x01\n", ten_mib)},
      {"four-byte characters", repeated("\xF0\x9F\x98\x80", ten_mib)},
      {"just over the limit", "a" + std::string(kMaxAnswerLine, 'b')},
  };
  // The ASSERT checks in the loop end the whole test and not just the case, since later lines use
  // what they found.
  for (const Cut& c : cases) {
    // A text cut at its end, the note last.
    const Value head = tool_call_response(1, ToolResult{c.content});
    // compact writes no line feed, so one byte is added for the one that ends the answer line.
    const size_t line = json::compact(head).size() + 1;
    EXPECT_LE(line, kMaxAnswerLine) << c.name;
    // The lower bound catches a cut made for the worst case, such as six bytes for every
    // character, which would throw away most of a plain ASCII text. The 64 bytes leave room for
    // stopping at a whole character.
    EXPECT_GT(line, kMaxAnswerLine - 64) << c.name << ": cut far more than needed";
    // A reference into head and not a copy, so head has to outlive it.
    const std::string& text = head.at("result").at("content").at(0).at("text").get_ref<const std::string&>();
    EXPECT_EQ(head.at("result").at("isError"), false) << c.name;
    // Searched from the end, because the note is the last thing in the text.
    const size_t at = text.rfind("\n\n[cut: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": no note at the end";
    const std::string kept = text.substr(0, at);
    // The number counts bytes of the original text, before escaping: if K bytes of 10485760 are
    // kept, the note says 10485760 - K.
    const std::string left_out = std::to_string(c.content.size() - kept.size());
    EXPECT_EQ(text.substr(at), "\n\n[cut: " + left_out + " more bytes left out]") << c.name;
    // A cut inside a two-byte or four-byte character would leave a broken one at the end.
    EXPECT_TRUE(text::is_valid_utf8(kept)) << c.name;
    EXPECT_TRUE(c.content.starts_with(kept)) << c.name;

    // A memory file, whose newest notes are last, keeps its end as a tail does, the note first.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content + "\nnewest line";
    const auto response =
        respond(R"({"id":1,"method":"tools/call","params":{"name":"vimo_memory_read","arguments":{"scope":"user"}}})");
    // Must hold before the response is dereferenced; a request with an id has to be answered.
    ASSERT_TRUE(response) << c.name;
    const size_t tail_line = json::compact(*response).size() + 1;
    EXPECT_LE(tail_line, kMaxAnswerLine) << c.name;
    EXPECT_GT(tail_line, kMaxAnswerLine - 64) << c.name << ": cut far more than needed";
    EXPECT_EQ(response->at("result").at("isError"), false) << c.name;
    const std::string& cut = response->at("result").at("content").at(0).at("text").get_ref<const std::string&>();
    // The first match is the end of the note itself, since the note stands before any of the
    // file's text.
    const size_t end = cut.find("]\n\n");
    ASSERT_TRUE(cut.starts_with("[cut: ") && end != std::string::npos) << c.name << ": no note at the start";
    // Skips the three bytes of the bracket and the two line feeds.
    const std::string newest = cut.substr(end + 3);
    // 12 is the length of "\nnewest line", a line feed and eleven characters, which the file holds
    // beyond c.content. Change it together with that text.
    EXPECT_EQ(cut.substr(0, end + 3),
              "[cut: " + std::to_string(c.content.size() + 12 - newest.size()) + " earlier bytes left out]\n\n")
        << c.name;
    EXPECT_TRUE(text::is_valid_utf8(newest)) << c.name;
    EXPECT_TRUE(newest.ends_with("\nnewest line")) << c.name;
    // What is kept must be an unbroken end of the file, with nothing dropped from its middle.
    EXPECT_TRUE((c.content + "\nnewest line").ends_with(newest)) << c.name;
  }
  // Half the limit of a letter that needs no escaping fits with its wrapping, so the text must
  // come back whole; an equal size shows that no note was added.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(kMaxAnswerLine / 2, 'x');
  const auto whole = respond(R"({"id":1,"method":"tools/call","params":{"name":"vimo_memory_read","arguments":{"scope":"user"}}})");
  EXPECT_EQ(whole->at("result").at("content").at(0).at("text").get_ref<const std::string&>().size(), kMaxAnswerLine / 2);
}

}  // namespace
}  // namespace vimo::mcp
