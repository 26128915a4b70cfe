// Screen reading, output recording and the transcript requests over the real socket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "screen_text.hpp"
#include "sessions/sessions_test_support.hpp"
#include "vimo/core/escape_stream.hpp"
#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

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

  const json::Value read = call("session.read", {{"target", id}});
  EXPECT_EQ(read, json::Value({{"session_id", id}, {"source", "pty"}, {"text", "  indented line\n\nsecond"}}));
  // A screen that has not changed is not stored again; one that has is, once the period of
  // the copy before has passed.
  call("session.read", {{"target", id}});
  EXPECT_EQ(screens(), (std::vector<std::string>{"  indented line\n\nsecond"}));
  call("session.send", {{"target", id}, {"message", "go"}});
  const std::string changed = "  indented line\n\nsecond\ngo\nthird";
  ASSERT_TRUE(eventually([&] { return call("session.read", {{"target", id}})["text"] == changed; }));
  std::this_thread::sleep_for(kScreenCopyPeriod);
  call("session.read", {{"target", id}});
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
  ASSERT_TRUE(eventually([&] {
    text = call("session.read", {{"target", id}})["text"];
    return text.ends_with("|");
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
  const std::string id = spawn_shell("read x")["id"];
  // The line ends `read`, and the shell then exits without printing more: once the echo of
  // the whole line is stored and the session has ended, the transcript is final. (A kill
  // instead leaves the terminal's output at the kill racing with the read.) The echo may
  // arrive in more than one read, before or after the "stdin" row.
  call("session.send", {{"target", id}, {"message", "typed"}});
  ASSERT_TRUE(stdout_contains(id, "typed\r\n"));
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }));
  // A request that comes while the exit is being recorded waits for it: the row and the live
  // map agree.
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  const auto stored = chunks(id);
  ASSERT_GE(stored.size(), 3u);
  // One line end to a line: the chunk's own, or the one between two lines.
  const auto line = [](const db::TranscriptChunkRecord& c) {
    std::string text = core::escapes::strip(core::escapes::Policy::Read, c.chunk);
    if (text.ends_with('\n')) text.pop_back();
    return "[" + c.stream + "] " + text;
  };

  const json::Value read = call("session.read", {{"target", id}, {"limit", 2}});
  EXPECT_EQ(read["source"], "transcript");
  EXPECT_EQ(read["text"], line(stored[stored.size() - 2]) + "\n" + line(stored.back()));
  const std::string all = call("session.read", {{"target", id}, {"limit", 200}})["text"];
  EXPECT_TRUE(all.starts_with("[system] spawned")) << all;
  EXPECT_NE(all.find("\n[stdin] typed"), std::string::npos) << all;
  EXPECT_EQ(call("session.read", {{"target", id}, {"limit", 0}})["text"], "");
  EXPECT_EQ(error_of("session.read", {{"target", " "}}), "missing required string field \"target\"");
}

// Every window of an ended session's transcript reads as the whole transcript reads: no
// remnant of a sequence cut at the window's start, one line end to each chunk's line, no line
// added by a carriage return at a line's start. Raw lines hold the chunks as stored.
TEST_F(SessionsTest, EveryTranscriptWindowReadsAsTheWhole) {
  start_ready();
  const std::string id = spawn_shell(
      "printf 'AAA\\033[3'; sleep .5; printf '1mHELLO\\033]0;secret-tit'; sleep .5; "
      "printf 'le-part\\aWORLD\\033P1$r'; sleep .5; printf 'dcs-body\\033\\\\END\\r\\n\\033[?2004l\\rc1\\r\\n'; "
      "sleep .5; printf 'c2\\r\\n'")["id"];
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }, 20000ms));
  const auto stored = chunks(id);
  ASSERT_NE(stdout_text(id).find("AAA\x1b[31mHELLO"), std::string::npos) << stdout_text(id);

  // The whole transcript read from its start, each stream through one filter.
  std::map<std::string, core::escapes::Stream> streams;
  std::string whole_expected, raw_expected;
  for (const auto& c : stored) {
    std::string line = "[" + c.stream + "] ";
    streams.try_emplace(c.stream, core::escapes::Policy::Read).first->second.feed(c.chunk, line);
    if (line.ends_with('\n')) line.pop_back();
    const std::string separator = whole_expected.empty() ? "" : "\n";
    whole_expected += separator + line;
    raw_expected += separator + "[" + c.stream + "] " + c.chunk;
  }
  const std::string whole = call("session.read", {{"target", id}, {"limit", 200}})["text"];
  EXPECT_EQ(whole, whole_expected);
  EXPECT_EQ(whole.find("\n\n"), std::string::npos) << whole;
  EXPECT_EQ(call("session.read", {{"target", id}, {"limit", 200}, {"raw", true}})["text"], raw_expected);

  for (size_t limit = 1; limit <= stored.size(); ++limit) {
    const std::string window = call("session.read", {{"target", id}, {"limit", limit}})["text"];
    const std::string said = "limit " + std::to_string(limit) + ":\n" + window;
    ASSERT_TRUE(whole.ends_with(window)) << said;
    EXPECT_TRUE(window.size() == whole.size() || whole[whole.size() - window.size() - 1] == '\n') << said;
    EXPECT_TRUE(window.starts_with("[" + stored[stored.size() - limit].stream + "] ")) << said;
    for (const char* remnant : {"1m", "secret", "le-part", "dcs-body", "\x1b"})
      EXPECT_EQ(window.find(remnant), std::string::npos) << remnant << " in " << said;
  }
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
  for (const json::Value& bad : {json::Value(5.0), json::Value("5")})
    EXPECT_EQ(call("transcript.read", {{"target", id}, {"after_cursor", bad}})["chunks"][0]["cursor"], 1);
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
