// Screen reading, output recording and the transcript requests over the real socket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include "screen_text.hpp"
#include "sessions/sessions_test_support.hpp"
#include "vimo/core/escape_stream.hpp"
#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using core::escapes::Policy;

// The last `n` of the lines, as a read gives them.
std::string last_lines(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = lines.size() - std::min(n, lines.size()); i < lines.size(); ++i)
    out += (out.empty() ? "" : "\n") + lines[i];
  return out;
}

TEST_F(SessionsTest, ReadShowsTheLiveScreenAndStoresIt) {
  start_ready();
  const std::string id = spawn_shell("printf '  indented line   \\n\\nsecond\\n'; read x; echo third; read x")["id"];
  ASSERT_TRUE(stdout_contains(id, "second"));
  const auto screens = [&] {
    std::vector<std::string> out;
    for (const auto& c : chunks(id))
      if (c.stream == "screen") out.push_back(c.chunk);
    return out;
  };

  // The copy is taken while the first read runs: after its start.
  const auto first_read = std::chrono::steady_clock::now();
  const json::Value read = call("session.read", {{"target", id}});
  EXPECT_EQ(read, json::Value({{"session_id", id}, {"source", "pty"}, {"text", "  indented line\n\nsecond"}}));
  // A screen that has not changed is not stored again.
  call("session.read", {{"target", id}});
  EXPECT_EQ(screens(), (std::vector<std::string>{"  indented line\n\nsecond"}));
  // One that has is stored only once the period of the copy before has passed: a read that
  // ended within it stored nothing.
  call("session.send", {{"target", id}, {"message", "go"}});
  const std::string changed = "  indented line\n\nsecond\ngo\nthird";
  ASSERT_TRUE(eventually([&] {
    const bool seen = call("session.read", {{"target", id}})["text"] == changed;
    if (seen && std::chrono::steady_clock::now() < first_read + kScreenCopyPeriod) {
      EXPECT_EQ(screens().size(), 1u) << "a changed screen was stored within the period of the copy before";
    }
    return seen;
  }));
  ASSERT_TRUE(eventually([&] {
    call("session.read", {{"target", id}});
    return screens().back() == changed;
  })) << "the changed screen was never stored";
  const size_t stored = screens().size();
  for (int i = 0; i < 3; ++i) call("session.read", {{"target", id}});
  EXPECT_EQ(screens().size(), stored);
  EXPECT_EQ(screens().back(), changed);
  EXPECT_EQ(screens().front(), "  indented line\n\nsecond");
}

// Twenty clients reading a screen that changes all the time: the store keeps at most one copy
// of it per period, however many reads there are, so it grows with what the program prints.
TEST_F(SessionsTest, ReadsOfAChangingScreenKeepOneCopyPerPeriod) {
  start_ready();
  const std::string id = spawn_shell("while :; do date +%s%N; sleep 0.01; done")["id"];
  ASSERT_TRUE(stdout_contains(id, "\n"));
  constexpr int kReaders = 20;
  constexpr auto kReading = std::chrono::seconds(6);
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0};
  std::vector<std::thread> readers;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        try {
          call("session.read", {{"target", id}});
          ++reads;
        } catch (const std::exception&) {
        }
      }
    });
  std::this_thread::sleep_for(kReading);
  stop = true;
  for (auto& r : readers) r.join();
  const auto periods = size_t((std::chrono::steady_clock::now() - began) / kScreenCopyPeriod) + 1;

  size_t copies = 0;
  size_t copied_bytes = 0;
  size_t largest = 0;
  for (const auto& c : chunks(id)) {
    if (c.stream != "screen") continue;
    ++copies;
    copied_bytes += c.chunk.size();
    largest = std::max(largest, c.chunk.size());
  }
  ASSERT_GT(reads.load(), 4 * periods) << "the readers did read, many times a period";
  EXPECT_GE(copies, 1u);
  EXPECT_LE(copies, periods) << reads.load() << " reads";
  EXPECT_LE(copied_bytes, periods * largest);
}

// The transcript lines a read falls back to carry the program's text, not its escape
// sequences; the stored chunks keep the bytes as they came.
TEST_F(SessionsTest, TranscriptLinesOfAReadHaveNoEscapeSequences) {
  start_ready();
  const std::string id =
      spawn_shell("printf '\\033]0;title\\007\\033[1;31mred\\033[0m \\033[?25lplain\\n'; printf '\\033[2J\\033[H'; read x")["id"];
  json::Value read;
  // Once the screen is blank, the read falls back to the transcript.
  ASSERT_TRUE(eventually([&] {
    read = call("session.read", {{"target", id}, {"limit", 200}});
    return read["text"].get_ref<const std::string&>().find("[stdout]") != std::string::npos;
  }));
  EXPECT_EQ(read["source"], "pty");
  const std::string text = read["text"];
  EXPECT_NE(text.find("[stdout] red plain"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(stdout_text(id).find("\x1b[1;31mred"), std::string::npos);
}

// The terminal answers its program's queries on the program's input, as a terminal's reply:
// no client typed them, so nothing is recorded as typed.
TEST_F(SessionsTest, QueriesAreAnsweredAndNotRecordedAsTyped) {
  start_ready();
  const std::string id = spawn_shell(R"(stty raw -echo
ask() { printf "$1"; local r= c; while read -s -t 5 -k 1 c; do r+=$c; [[ $c == [nRc] ]] && break; done; all+="${r//$'\e'/^[} " }
all=; ask '\e[5n'; ask '\e[3;7H\e[6n'; ask '\e[c'; ask '\e[>c'
printf '\e[H\e[2J%s|' "$all"; read x)")["id"];
  std::string text;
  // The screen's text: a read taken while the screen is blank, between the clear and the text
  // drawn after it, gives the transcript's lines instead.
  ASSERT_TRUE(eventually([&] {
    text = call("session.read", {{"target", id}})["text"];
    return text.ends_with("|") && !text.starts_with("[system] ");
  })) << text;
  EXPECT_EQ(text, "^[[0n ^[[3;7R ^[[?1;2c ^[[>84;0;0c |");
  EXPECT_EQ(stream_text(id, "stdin"), "");
  EXPECT_TRUE(events_of("session.sent").empty());
}

// A program that floods its terminal with queries and reads none of the answers: those its
// input cannot take are dropped, and the log says so once for the session, however often.
TEST_F(SessionsTest, DroppedAnswersAreLoggedOncePerSession) {
  start_ready();
  const std::string id = spawn_shell(R"(stty raw -echo; printf '\e[>c%.0s' {1..12000}; print -n one
printf '\e[>c%.0s' {1..12000}; print -n two; read x)")["id"];
  ASSERT_TRUE(eventually([&] { return call("session.read", {{"target", id}})["text"] == "onetwo"; }, 20000ms));
  EXPECT_EQ(log_count("terminal answers dropped", 1), 1u) << log();
  EXPECT_NE(log().find("session_id=" + id), std::string::npos) << log();
}

TEST_F(SessionsTest, ReadOfAnEndedSessionGivesTranscriptLines) {
  start_ready();
  // No echo, so what the transcript holds does not depend on when the terminal's output is
  // read: "ready" is stored before the send, and the shell exits once the line is read.
  const std::string id = spawn_shell("stty -echo; printf ready; read x")["id"];
  ASSERT_TRUE(stdout_contains(id, "ready"));
  call("session.send", {{"target", id}, {"message", "typed"}});
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done" && !stream_text(id, "stdin").empty(); }));
  // A request that comes while the exit is being recorded waits for it: the row and the live
  // map agree.
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  const json::Value read = call("session.read", {{"target", id}, {"limit", 2}});
  EXPECT_EQ(read["source"], "transcript");
  EXPECT_EQ(read["text"], "[stdout] ready\n[stdin] typed");
  EXPECT_EQ(call("session.read", {{"target", id}, {"limit", 200}})["text"],
            "[system] spawned t\n[stdout] ready\n[stdin] typed");
  EXPECT_EQ(call("session.read", {{"target", id}, {"limit", 0}})["text"], "");
  EXPECT_EQ(error_of("session.read", {{"target", " "}}), "missing required string field \"target\"");
}

// Every window of an ended session's transcript reads as the whole transcript reads: no
// remnant of a sequence cut at the window's start, one line to each chunk that shows text
// (its line end not repeated where it only ends the line before), no line added by a
// carriage return at a line's start, and a record read on its own, even inside a sequence
// of the output. Raw lines hold the chunks as stored.
TEST_F(SessionsTest, EveryTranscriptWindowReadsAsTheWhole) {
  start_ready();
  const std::string id = spawn_shell("true")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  const struct {
    std::string stream, chunk, line;
  } rows[] = {
      {"system", "spawned t", "[system] spawned t"},
      {"stdout", "AAA\x1b[3", "[stdout] AAA"},
      {"stdin", "typed\r", "[stdin] typed"},
      {"stdout", "1mHELLO\x1b]0;secret-tit", "[stdout] HELLO"},
      {"stdout", "le-part\aWORLD\x1bP1$r", "[stdout] WORLD"},
      {"stdout", "dcs-body\x1b\\END\r\n\x1b[?2004l\rc1", "[stdout] END\nc1"},
      {"stdout", "\r\nc2\r\n", "[stdout] c2"},
      {"stdout", "\rc3\r\n", "[stdout] c3"},
  };
  // The session's own chunk is the table's first.
  ASSERT_EQ(call("session.read", {{"target", id}, {"limit", 200}, {"raw", true}})["text"], "[system] spawned t");
  db::RuntimeDb db = store();
  for (const auto& r : std::span(rows).subspan(1)) db.append_transcript(id, r.stream, r.chunk);

  for (size_t limit = 1; limit <= std::size(rows); ++limit) {
    std::string lines, raw;
    for (const auto& r : std::span(rows).last(limit)) {
      lines += (lines.empty() ? "" : "\n") + r.line;
      raw += (raw.empty() ? "[" : "\n[") + r.stream + "] " + r.chunk;
    }
    const std::string said = "limit " + std::to_string(limit);
    EXPECT_EQ(call("session.read", {{"target", id}, {"limit", limit}})["text"], lines) << said;
    EXPECT_EQ(call("session.read", {{"target", id}, {"limit", limit}, {"raw", true}})["text"], raw) << said;
  }
}

// A window that starts inside a control string, however long the string and however small its
// chunks, shows none of it, before the string has ended and after.
TEST_F(SessionsTest, WindowsInsideControlStringsOfAnyLengthShowNoneOfThem) {
  start_ready();
  const std::string id = spawn_shell("true")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  db::RuntimeDb db = store();
  // The lines the transcript shows so far: each part below adds the line it shows, if any.
  std::vector<std::string> lines = {"[system] spawned t"};
  ASSERT_EQ(call("session.read", {{"target", id}, {"limit", 200}})["text"], lines.front());
  const struct {
    const char* kind;
    std::string opens, closes;
  } kinds[] = {
      {"DCS", "\x1bPq#0;2;0;0;0", "\x1b\\"},
      {"OSC", "\x1b]1337;File=inline=1:", "\a"},
      {"APC", "\x1b_Gf=100;", "\x1b\\"},
  };
  // The body's bytes are found nowhere else in the transcript.
  const auto body = [](size_t size) {
    std::string b;
    while (b.size() < size) b += "~?~?~?~?~?~?~?~?~?~?~?~?~?~?~?\n";
    return b.substr(0, size);
  };
  for (const auto& k : kinds)
    for (const size_t size : {size_t(300 * 1024), size_t(1200 * 1000)})
      for (const size_t chunk_size : {size_t(1024), size_t(4096)}) {
        const std::string string = k.opens + body(size) + k.closes;
        // Read once far into the string, before its end has come, and once after.
        const size_t cut = string.size() - 100;
        const std::pair<std::string_view, const char*> parts[] = {
            {"line before \r\n", "[stdout] line before "},
            {std::string_view(string).substr(0, cut), nullptr},
            {std::string_view(string).substr(cut), nullptr},
            {"\rafter\r\n", "[stdout] after"},
        };
        for (const auto& [part, shows] : parts) {
          std::vector<std::string_view> cut_part;
          for (size_t at = 0; at < part.size(); at += chunk_size) cut_part.push_back(part.substr(at, chunk_size));
          db.append_transcripts(id, "stdout", cut_part);
          if (shows) lines.push_back(shows);
          for (const size_t limit : {1, 20, 200}) {
            const std::string read = call("session.read", {{"target", id}, {"limit", limit}})["text"];
            const std::string said = std::string(k.kind) + " of " + std::to_string(size) + " bytes in chunks of " +
                                     std::to_string(chunk_size) + ", limit " + std::to_string(limit);
            ASSERT_EQ(read.find_first_of("~?"), std::string::npos) << said;
            ASSERT_EQ(read, last_lines(lines, limit)) << said;
          }
        }
      }
}

// Each send is read on its own: a key that starts a sequence in one send changes nothing in
// the next one, in a read and in a follow's texts alike.
TEST_F(SessionsTest, EachSendReadsOnItsOwn) {
  start_ready();
  const std::string id = spawn_shell("stty raw -echo; printf '\\033[2J'; cat > /dev/null")["id"];
  ASSERT_TRUE(stdout_contains(id, "\x1b[2J"));
  std::vector<std::string> sent;
  const auto send = [&](const std::string& message) {
    call("session.send", {{"target", id}, {"message", message}, {"enter", false}});
    sent.push_back(message);
  };
  for (const char* key : {"\x1b", "\x1b[", "\x1b]", "\x1bP"}) {
    send(key);
    send("hello " + std::to_string(sent.size()));
  }
  std::string stdin_lines;
  std::vector<std::string> stdin_texts;
  ASSERT_TRUE(eventually([&] {
    stdin_lines.clear();
    const std::string text = call("session.read", {{"target", id}, {"limit", 200}})["text"];
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("[stdin]")) stdin_lines += line + "|";
    stdin_texts.clear();
    const json::Value tail = call("transcript.tail", {{"target", id}, {"limit", 200}, {"text", true}});
    for (const auto& c : tail["chunks"])
      if (c["stream"] == "stdin") stdin_texts.push_back(c.value("text", "(no text)"));
    return stdin_texts.size() == sent.size();
  }));
  // A send that shows nothing (a lone key) is no line; in a follow each send is a line of its own.
  EXPECT_EQ(stdin_lines, "[stdin] hello 1|[stdin] hello 3|[stdin] hello 5|[stdin] hello 7|");
  EXPECT_EQ(stdin_texts,
            (std::vector<std::string>{"", "hello 1\n", "", "hello 3\n", "", "hello 5\n", "", "hello 7\n"}));
  EXPECT_EQ(stream_text(id, "stdin"), "\x1bhello 1\x1b[hello 3\x1b]hello 5\x1bPhello 7");
}

// A window's line breaks depend on the bytes only: cut between a line's text and its end, or
// inside a CR LF, the chunks read the lines the same bytes read in one chunk.
TEST_F(SessionsTest, LinesReadTheSameHoweverTheOutputIsCut) {
  start_ready();
  const std::string id = spawn_shell("true")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  db::RuntimeDb db = store();
  const struct {
    std::vector<std::string_view> cut;
    std::string read_cut, read_whole;
  } cases[] = {
      {{"abc\r", "def\n"}, "[stdout] abc\n[stdout] def", "[stdout] abc\ndef"},
      {{"abc\r", "\ndef\n"}, "[stdout] abc\n[stdout] def", "[stdout] abc\ndef"},
      {{"abc", "\ndef\n"}, "[stdout] abc\n[stdout] def", "[stdout] abc\ndef"},
      {{"x\r\n", "\nEND\n"}, "[stdout] x\n[stdout] \nEND", "[stdout] x\n\nEND"},
      // The CR LF chunk only ends the line before it and shows nothing: the read takes the
      // line before instead.
      {{"x\r", "\r\n", "y\n"}, "[stdout] x\n\nEND\n[stdout] x\n[stdout] y", "[stdout] x\ny"},
  };
  const auto without_chunk_starts = [](std::string text) {
    for (size_t at; (at = text.find("[stdout] ")) != std::string::npos;) text.erase(at, 9);
    return text;
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const std::string_view piece : c.cut) whole += piece;
    db.append_transcripts(id, "stdout", c.cut);
    const std::string read_cut = call("session.read", {{"target", id}, {"limit", c.cut.size()}})["text"];
    db.append_transcript(id, "stdout", whole);
    const std::string read_whole = call("session.read", {{"target", id}, {"limit", 1}})["text"];
    EXPECT_EQ(read_cut, c.read_cut) << whole;
    EXPECT_EQ(read_whole, c.read_whole) << whole;
    if (c.cut.size() == 2) {
      EXPECT_EQ(without_chunk_starts(read_cut), without_chunk_starts(read_whole)) << whole;
    }
    // A follow prints the texts one after another: the same as the whole chunk's.
    std::string followed;
    const json::Value tail = call("transcript.tail", {{"target", id}, {"limit", c.cut.size() + 1}, {"text", true}});
    for (const auto& chunk : tail["chunks"]) followed += chunk["text"].get<std::string>();
    const std::string once = core::escapes::strip(Policy::Read, whole);
    EXPECT_EQ(followed, once + once) << whole;
  }
}

// A tail cut to fit one frame starts on a line of its own: its first text holds no line end
// that only ends a line the tail does not show.
TEST_F(SessionsTest, ATailCutToFitOneFrameStartsOnALineOfItsOwn) {
  start_ready();
  const std::string id = spawn_shell("true")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  const std::string line(40 * 1000, 't');
  const std::string chunk = "\n" + line;
  store().append_transcripts(id, "stdout", std::vector<std::string_view>(500, chunk));
  // A reply of a whole frame takes long to build and carry on a loaded machine: its bound is
  // far from what it takes.
  const auto reply = client::RuntimeClient::create(kProfile).call(
      "transcript.tail", {{"target", id}, {"limit", 500}, {"text", true}},
      protocol::Deadline{std::chrono::steady_clock::now() + 120s, nullptr});
  ASSERT_TRUE(reply.data);
  const json::Value& tail = *reply.data;
  ASSERT_LT(tail["chunks"].size(), 500u);
  ASSERT_GT(tail["chunks"].size(), 300u);
  std::string followed;
  for (const auto& c : tail["chunks"]) followed += c["text"].get<std::string>();
  std::string expected = line;
  for (size_t i = 1; i < tail["chunks"].size(); ++i) expected += chunk;
  EXPECT_EQ(followed, expected);
}

// Output that ends inside a control string shows nothing of it: a read gives back the lines
// printed before the string, however many chunks the string fills.
TEST_F(SessionsTest, AReadOfOutputEndedInsideAControlStringShowsWhatCameBefore) {
  start_ready();
  const std::string id = spawn_shell("true")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  db::RuntimeDb db = store();
  db.append_transcripts(id, "stdout", {"before 1\n", "before 2\n"});
  const std::string string = "\x1b]0;" + std::string(2 * 1024 * 1024, 'x');
  std::vector<std::string_view> cut;
  for (size_t at = 0; at < string.size(); at += 4096) cut.push_back(std::string_view(string).substr(at, 4096));
  db.append_transcripts(id, "stdout", cut);
  EXPECT_EQ(call("session.read", {{"target", id}, {"limit", 2}})["text"], "[stdout] before 1\n[stdout] before 2");
  const std::string twenty = call("session.read", {{"target", id}, {"limit", 20}})["text"];
  EXPECT_TRUE(twenty.ends_with("\n[stdout] before 1\n[stdout] before 2")) << twenty;
}

// The lines of an ended session's transcript are read on a worker: while that read waits,
// the event loop answers others.
TEST_F(SessionsTest, ATranscriptReadLeavesTheLoopFree) {
  vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
  const fs::path hold = root_ / "hold-transcript-lines";
  start_ready({"--profile", kProfile}, {{"VIMO_TEST_HOLD_TRANSCRIPT_LINES", hold.string()}});
  const std::string id = spawn_shell("echo printed-here")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  std::ofstream{hold};
  std::atomic<bool> answered{false};
  std::string text;
  std::thread reader([&] {
    text = call("session.read", {{"target", id}})["text"];
    answered = true;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  EXPECT_FALSE(answered);
  fs::remove(hold);
  reader.join();
  EXPECT_NE(text.find("[stdout] printed-here"), std::string::npos) << text;
}

TEST_F(SessionsTest, TranscriptTailReadAndSearch) {
  start_ready();
  const std::string id = spawn_shell("read x")["id"];
  for (const char* m : {"alpha 100% done", "beta 100_ done", "gamma"})
    call("session.send", {{"target", id}, {"message", m}, {"enter", false}});
  const int64_t last = chunks(id).back().cursor;

  const json::Value tail = call("transcript.tail", {{"target", id}, {"limit", 2}});
  EXPECT_EQ(tail["session_id"], id);
  ASSERT_EQ(tail["chunks"].size(), 2u);
  EXPECT_LT(tail["chunks"][0]["cursor"], tail["chunks"][1]["cursor"]);
  EXPECT_EQ(tail["cursor"], tail["chunks"][1]["cursor"]);
  EXPECT_EQ(tail["chunks"][0].size(), 4u);
  EXPECT_EQ(call("transcript.tail", {{"target", id}, {"limit", 0}})["cursor"], 0);

  // A client following the session continues from the reply's cursor.
  const json::Value from_start = call("transcript.read", {{"target", id}, {"after_cursor", -5}});
  EXPECT_EQ(from_start["chunks"][0]["cursor"], 1);
  // A cursor that is no integer is refused, naming it, never read as the start.
  EXPECT_EQ(error_of("transcript.read", {{"target", id}, {"after_cursor", 5.0}}),
            "field \"after_cursor\" must be an integer from -9223372036854775808 to 9223372036854775807, not 5.0");
  EXPECT_EQ(error_of("transcript.read", {{"target", id}, {"after_cursor", "5"}}),
            "field \"after_cursor\" must be an integer, not a string");
  const json::Value rest = call("transcript.read", {{"target", id}, {"after_cursor", 1}, {"limit", 1}});
  EXPECT_EQ(rest["cursor"], 2);
  const json::Value none = call("transcript.read", {{"target", id}, {"after_cursor", last + 100}});
  EXPECT_EQ(none["chunks"], json::Value::array());
  EXPECT_EQ(none["cursor"], last + 100);

  // The terminal echoes typed text, so each message is found as "stdin" and as "stdout".
  const auto hits = [&](const std::string& q) {
    json::Value typed = json::Value::array();
    const json::Value found = call("transcript.search", {{"query", q}});
    for (const auto& m : found["matches"])
      if (m["stream"] == "stdin") typed.push_back(m);
    return typed;
  };
  ASSERT_EQ(hits("100%").size(), 1u);
  EXPECT_EQ(hits("100%")[0]["chunk"], "alpha 100% done");
  EXPECT_EQ(hits("100%")[0]["title"], "t");
  EXPECT_EQ(hits("0_ D").size(), 1u);
  EXPECT_EQ(hits(" GAMMA ")[0]["session_id"], id);
  EXPECT_EQ(error_of("transcript.search", {{"query", ""}}), "missing required string field \"query\"");
}

// The terminal's output processing is off, so the recorded bytes are the file's own.
TEST_F(SessionsTest, TenMegabytesAreRecordedByteExact) {
  start_ready();
  const fs::path file = root_ / "big.txt";
  std::string content;
  std::mt19937 rng(7);
  while (content.size() < 10 * 1024 * 1024) {
    content += "\x1b[3" + std::to_string(rng() % 8) + "mline " + std::to_string(content.size()) + "\x1b[0m ";
    content += std::string(rng() % 60, char('a' + rng() % 26)) + "\n";
  }
  std::ofstream(file, std::ios::binary) << content;

  const std::string id = spawn_shell("stty -opost; cat '" + file.string() + "'")["id"];
  // Waits, not pauses: under the sanitizers on a loaded machine the screen and the store each
  // take several times as long as in a plain build.
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 120000ms));
  ASSERT_TRUE(eventually([&] { return stdout_text(id).size() >= content.size(); }, 120000ms));
  const std::string recorded = stdout_text(id);
  EXPECT_EQ(recorded.size(), content.size());
  EXPECT_TRUE(recorded == content);
}

// A pause inside a character makes two reads of it; a character the program never finishes
// is invalid only once the output has ended.
TEST_F(SessionsTest, CharacterSplitAcrossReadsIsStoredWhole) {
  start_ready();
  const std::pair<std::string, std::string> cases[] = {
      {"printf 'a\\342\\202'; sleep 0.4; printf '\\254\\n'", "a\u20ac\n"},
      {"printf 'a\\342\\202'; sleep 0.4", "a\uFFFD"},
      {"printf 'a\\342'; sleep 0.4; printf 'b\\n'", "a\uFFFDb\n"},
  };
  for (const auto& [command, stored] : cases) {
    const std::string id = spawn_shell("stty -opost; " + command)["id"];
    ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }));
    EXPECT_TRUE(eventually([&] { return stdout_text(id) == stored; })) << command << ": " << stdout_text(id);
  }
}

// Characters and escape sequences of every length, printed without pause, so reads end
// anywhere inside them.
TEST_F(SessionsTest, MixedOutputPrintedInALoopIsStoredAsPrinted) {
  start_ready();
  const std::string unit = "\u6f22\u00e9\x1b[31m\u5b57\x1b[0m";
  constexpr int kUnitsPerPrint = 50, kPrints = 2000;
  std::string printed;
  for (int i = 0; i < kUnitsPerPrint * kPrints; ++i) printed += unit;
  const std::string id =
      spawn_shell("stty -opost; u='\\346\\274\\242\\303\\251\\033[31m\\345\\255\\227\\033[0m'; "
                  "r=$(for i in {1.." + std::to_string(kUnitsPerPrint) + "}; do printf \"$u\"; done); "
                  "for i in {1.." + std::to_string(kPrints) + "}; do printf %s \"$r\"; done")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 60000ms));
  ASSERT_TRUE(eventually([&] { return stdout_text(id).size() >= printed.size(); }, 60000ms)) << stdout_text(id).size();
  const std::string stored = stdout_text(id);
  EXPECT_EQ(stored.find("\uFFFD"), std::string::npos);
  EXPECT_EQ(stored.size(), printed.size());
  EXPECT_TRUE(stored == printed);
}

// A session printing more distinct clusters than a session's budget keeps every one of them
// and changes no other session's; once it is deleted, a new session's clusters are exact too.
TEST_F(SessionsTest, OneSessionsClustersNeverChangeAnothers) {
  start_ready();
  // An ideograph with one mark, distinct for each i, 30 of them (60 columns) a line.
  const auto cluster = [](size_t i) {
    std::string out;
    text::append_utf8(out, char32_t(0x4E00 + i % 20000));
    text::append_utf8(out, char32_t(0x300 + i / 20000));
    return out;
  };
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < core::grid::cluster_budget + 2000; ++i) {
    if (lines.back().size() >= 30 * cluster(i).size()) lines.emplace_back();
    lines.back() += cluster(i);
  }
  lines.push_back("end");
  const fs::path file = root_ / "clusters.txt";
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& line : lines) out << line << "\r\n";
  }
  // Each prints clusters no session printed before it, then waits.
  const auto print = [](const std::string& text) { return "printf '%s\\n' '" + text + "'; read x"; };
  const auto screen_of = [&](const std::string& id) {
    return call("session.read", {{"target", id}})["text"].get<std::string>();
  };
  const std::string first_text = "q\u0301 \U0001F468\u200d\U0001F469 \u2764\ufe0f";
  const std::string first = spawn_shell(print(first_text))["id"];
  ASSERT_TRUE(eventually([&] { return screen_of(first) == first_text; })) << screen_of(first);

  const std::string big = spawn_shell("stty -opost; cat '" + file.string() + "'; read x")["id"];
  std::string tail;
  for (size_t i = lines.size() - 150; i < lines.size(); ++i) tail += (tail.empty() ? "" : "\n") + lines[i];
  ASSERT_TRUE(eventually([&] { return screen_of(big).ends_with("\nend"); }, 60000ms));
  const std::string big_text = screen_of(big);
  EXPECT_TRUE(big_text.ends_with(tail)) << big_text.substr(big_text.size() - std::min<size_t>(big_text.size(), 400));

  const std::string after_text = "q\u0323 \U0001F469\u200d\U0001F467";
  const std::string after = spawn_shell(print(after_text))["id"];
  ASSERT_TRUE(eventually([&] { return screen_of(after) == after_text; })) << screen_of(after);
  EXPECT_EQ(screen_of(first), first_text);
  call("session.delete", {{"target", big}});
  const std::string last_text = "q\u0323\u0307 \U0001F469\u200d\U0001F466";
  const std::string last = spawn_shell(print(last_text))["id"];
  ASSERT_TRUE(eventually([&] { return screen_of(last) == last_text; })) << screen_of(last);
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
