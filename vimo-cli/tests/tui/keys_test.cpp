#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "vimo/tui/toolkit/keys.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;
using K = KeyCode;

KeyEvent key(K c, uint8_t m = NoModifiers) { return KeyEvent::key(c, m); }
KeyEvent ch(char32_t c, uint8_t m = NoModifiers) { return KeyEvent::character(c, m); }
KeyEvent fkey(uint8_t n, uint8_t m = NoModifiers) { return KeyEvent{K::F, 0, n, m, {}}; }

std::vector<KeyEvent> decode(const std::string& bytes, bool then_flush) {
  KeyDecoder d;
  d.feed(bytes);
  if (then_flush) d.flush();
  std::vector<KeyEvent> out;
  while (auto e = d.next()) out.push_back(*e);
  return out;
}

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> expected;
  };
  const std::vector<Case> cases = {
      {"letters, capitals with Shift", "aX", {ch('a'), ch('X', Shift)}},
      {"multi-byte character", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {ch(0xE9), ch(0x20AC), ch(0x1F600)}},
      {"invalid byte", "\xFF", {ch(0xFFFD)}},
      {"control letters", "\x03\x04\x15\x01", {ch('c', Control), ch('d', Control), ch('u', Control), ch('a', Control)}},
      {"enter, tab, backspace", "\r\n\t\x7f\x08", {key(K::Enter), key(K::Enter), key(K::Tab), key(K::Backspace), key(K::Backspace)}},
      {"back tab", "\x1b[Z", {key(K::BackTab, Shift)}},
      {"arrows, CSI and SS3", "\x1b[A\x1b[B\x1bOC\x1bOD", {key(K::Up), key(K::Down), key(K::Right), key(K::Left)}},
      {"arrows with modifiers", "\x1b[1;2A\x1b[1;5B\x1b[1;3C\x1b[1;9D\x1b[1;8A",
       {key(K::Up, Shift), key(K::Down, Control), key(K::Right, Alt), key(K::Left, Super),
        key(K::Up, Shift | Alt | Control)}},
      {"home in every form", "\x1b[H\x1bOH\x1b[1~\x1b[7~\x1b[1;5H", {key(K::Home), key(K::Home), key(K::Home), key(K::Home), key(K::Home, Control)}},
      {"end in every form", "\x1b[F\x1bOF\x1b[4~\x1b[8~", {key(K::End), key(K::End), key(K::End), key(K::End)}},
      {"page keys", "\x1b[5~\x1b[6~\x1b[5;5~", {key(K::PageUp), key(K::PageDown), key(K::PageUp, Control)}},
      {"insert, delete, function keys", "\x1b[2~\x1b[3~\x1bOP\x1b[15~\x1b[24~", {key(K::Insert), key(K::Delete), fkey(1), fkey(5), fkey(12)}},
      {"alt letters", "\x1b" "a\x1b" "Q\x1b\xC3\xA9", {ch('a', Alt), ch('Q', Alt | Shift), ch(0xE9, Alt)}},
      {"alt with control keys", "\x1b\x7f\x1b\r\x1b\x03\x1b\t",
       {key(K::Backspace, Alt), key(K::Enter, Alt), ch('c', Control | Alt), key(K::Tab, Alt)}},
      {"alt with keys that begin with ESC", "\x1b\x1b[A\x1b\x1bOB\x1b\x1b[1;5C",
       {key(K::Up, Alt), key(K::Down, Alt), key(K::Right, Control | Alt)}},
      {"three escapes", "\x1b\x1b\x1bx", {key(K::Esc, Alt), ch('x', Alt)}},
      {"a stray paste end dropped", "h\x1b[201~i", {ch('h'), ch('i')}},
      {"mouse and focus reports dropped", "\x1b[<0;3;4M\x1b[I\x1b[Ox", {ch('x')}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes, false), c.expected) << c.name;
}

TEST(KeyDecoder, HoldsIncompleteInputUntilFlushed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> after_flush;
  };
  const std::vector<Case> cases = {
      {"a lone ESC", "\x1b", {key(K::Esc)}},
      {"ESC ESC alone is Alt+Esc", "\x1b\x1b", {key(K::Esc, Alt)}},
      {"ESC [ alone is Alt+[", "\x1b[", {ch('[', Alt)}},
      {"ESC O alone is Alt+O", "\x1bO", {ch('O', Alt | Shift)}},
      {"a cut character", "\xE2\x82", {ch(0xFFFD), ch(0xFFFD)}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    d.feed(c.bytes);
    EXPECT_FALSE(d.next()) << c.name;
    EXPECT_TRUE(d.incomplete()) << c.name;
    EXPECT_EQ(decode(c.bytes, true), c.after_flush) << c.name;
  }
  // The rest of a sequence in a later read completes it.
  KeyDecoder d;
  d.feed("\x1b[1;");
  d.feed("5A\xE2\x82");
  d.feed("\xAC");
  EXPECT_EQ(d.next(), key(K::Up, Control));
  EXPECT_EQ(d.next(), ch(0x20AC));
  EXPECT_FALSE(d.incomplete());
}

// A bracketed paste is text, never keys, however the reads cut it.
TEST(KeyDecoder, BracketedPasteIsOneText) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<KeyEvent> expected;
  };
  const KeyEvent paste = KeyEvent::paste("ls\n!q\tX\n[A\nend");
  const std::vector<Case> cases = {
      {"keys inside are text, CR and CR LF are LF", {"a\x1b[200~ls\r!q\tX\r\n\x1b[A\rend\x1b[201~\r"},
       {ch('a'), paste, key(K::Enter)}},
      {"end mark cut across reads", {"\x1b[200~ls\r!q\tX\r\n\x1b[A\rend\x1b[2", "01~b"},
       {KeyEvent::paste("ls\n!q\tX\n[A\nend"), ch('b')}},
      {"start mark cut across reads", {"\x1b[20", "0~x\r", "y\x1b[201~"}, {KeyEvent::paste("x\n"), KeyEvent::paste("y")}},
      {"CR LF cut across reads", {"\x1b[200~a\r", "\nb\x1b[201~"}, {KeyEvent::paste("a\n"), KeyEvent::paste("b")}},
      {"character cut across reads", {"\x1b[200~\xE2\x82", "\xAC\x1b[201~"}, {KeyEvent::paste("\xE2\x82\xAC")}},
      {"invalid bytes", {"\x1b[200~\xFF" "a\xE2\x1b[201~"}, {KeyEvent::paste("\xEF\xBF\xBD" "a\xEF\xBF\xBD")}},
      {"an empty paste", {"\x1b[200~\x1b[201~q"}, {ch('q')}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    std::vector<KeyEvent> got;
    for (const std::string& r : c.reads) {
      d.feed(r);
      while (auto e = d.next()) got.push_back(*e);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Waiting for the rest of a paste is not waiting for the rest of a key: a flush meanwhile
  // turns no byte of it into a key.
  KeyDecoder d;
  d.feed("\x1b[200~ab\x1b[20");
  EXPECT_EQ(d.next(), KeyEvent::paste("ab"));
  EXPECT_FALSE(d.incomplete());
  d.flush();
  EXPECT_FALSE(d.next());
  d.feed("1~q");
  EXPECT_EQ(d.next(), ch('q'));
  EXPECT_FALSE(d.next());
}

// A paste whose end mark never comes ends at a pause: what came is the paste, and the keys
// after it are keys again. From a Ctrl+C in it on, bytes wait to see which they are.
TEST(KeyDecoder, APasteWithoutItsEndMarkEndsAtThePause) {
  const std::string pause = "(pause)";
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // reads, and pauses (end_paste)
    std::vector<KeyEvent> expected;
  };
  const std::vector<Case> cases = {
      {"keys after the pause", {"\x1b[200~abc", pause, "\x03"}, {KeyEvent::paste("abc"), ch('c', Control)}},
      {"a Ctrl+C before the pause", {"\x1b[200~hello\x1b\rq\x03x", pause},
       {KeyEvent::paste("hello\nq"), ch('c', Control), ch('x')}},
      {"a Ctrl+C in a paste that ends is text", {"\x1b[200~a\x03", "b\x1b[2", "01~c", pause},
       {KeyEvent::paste("a"), KeyEvent::paste("b"), ch('c')}},
      {"a cut end mark that never ends", {"\x1b[200~ab\x1b[20", pause, "x"},
       {KeyEvent::paste("ab"), KeyEvent::paste("[20"), ch('x')}},
      {"a pause outside a paste", {"a", pause, "b"}, {ch('a'), ch('b')}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    std::vector<KeyEvent> got;
    for (const std::string& step : c.steps) {
      if (step == pause) d.end_paste();
      else d.feed(step);
      while (auto e = d.next()) got.push_back(*e);
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_FALSE(d.in_paste()) << c.name;
  }
}

// Only a wait on the terminal with nothing coming counts towards the pause: a paste whose rest
// waits to be read while the loop is busy elsewhere is never cut.
TEST(InputReader, APasteEndsAfterAPauseOfNoBytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  InputReader reader(fds[0], std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  auto send = [&](std::string_view s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), ssize_t(s.size())); };
  send("\x1b[200~abc");
  EXPECT_EQ(reader.read(), KeyEvent::paste("abc"));
  EXPECT_FALSE(reader.poll(std::chrono::milliseconds(100)));
  send("\x03");
  EXPECT_EQ(reader.read(), ch('c', Control));

  send("\x1b[200~abc\x03");
  EXPECT_EQ(reader.read(), KeyEvent::paste("abc"));
  EXPECT_EQ(reader.read(), ch('c', Control));

  send("\x1b[200~a");
  EXPECT_EQ(reader.read(), KeyEvent::paste("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send("\x03" "b\x1b[201~q");
  EXPECT_EQ(reader.read(), KeyEvent::paste("b"));
  EXPECT_EQ(reader.read(), ch('q'));
  close(fds[1]);
  close(fds[0]);
}

// What Enter would type is what the prompt shows: the control characters of a paste (Ctrl+C,
// ESC, NUL, DEL, C1), which draw nothing, are left out of its text, line feeds and tabs kept;
// a typed C1 control is no key.
TEST(KeyDecoder, APasteKeepsOnlyWhatThePromptShows) {
  using namespace std::string_literals;
  EXPECT_EQ(decode("\x1b[200~echo ONE\x03\x1b\0echo TWO\x7f\xC2\x9B\tx\ry\x1b[201~"s, false),
            std::vector<KeyEvent>{KeyEvent::paste("echo ONEecho TWO\tx\ny")});
  // Format characters that show nothing go too; joiners and tags inside a shown emoji stay.
  EXPECT_EQ(decode("\x1b[200~A\u200bB\u202eCD\u202cE\u00adF\u2028G\ufeffH\u2066I"
                   "\U0001F468\u200D\U0001F469\U0001F3F4\U000E0067\U000E007F\x1b[201~"s,
                   false),
            std::vector<KeyEvent>{KeyEvent::paste("ABCDEFGHI\U0001F468\u200D\U0001F469\U0001F3F4\U000E0067\U000E007F")});
  // Cut across reads, and in a paste that ends at its pause.
  KeyDecoder d;
  d.feed("\x1b[200~a\xC2");
  d.feed("\x9B\x01" "b");
  d.end_paste();
  std::vector<KeyEvent> got;
  while (auto e = d.next()) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<KeyEvent>{KeyEvent::paste("a"), KeyEvent::paste("b")}));
  EXPECT_EQ(decode("a\xC2\x9B\x1b\xC2\x85z", false), (std::vector<KeyEvent>{ch('a'), ch('z')}));
}

// A paste whose end mark is late by less than the pause stays one text: its line breaks and a
// line "q" are never keys. Only waiting on the terminal counts, so the stall is a poll.
TEST(InputReader, APasteThatStallsStaysText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  InputReader reader(fds[0]);
  auto send = [&](std::string_view s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), ssize_t(s.size())); };
  send("\x1b[200~first half\rq\r");
  std::string pasted;
  std::vector<KeyEvent> keys;
  auto take = [&](std::chrono::milliseconds wait) {
    while (reader.poll(wait)) {
      const KeyEvent e = reader.read();
      if (e.code == K::Paste) pasted += e.text;
      else keys.push_back(e);
    }
  };
  take(std::chrono::milliseconds(700));
  send("second half\x1b[201~z");
  take(std::chrono::milliseconds(100));
  EXPECT_EQ(pasted, "first half\nq\nsecond half");
  EXPECT_EQ(keys, std::vector<KeyEvent>{ch('z')});
  close(fds[1]);
  close(fds[0]);
}

// Ctrl+C in a paste that never ends is a key a bound after the first press, however many bytes
// (more presses) keep the paste from pausing.
TEST(InputReader, CtrlCInAPasteThatNeverEndsIsAKeySoon) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  InputReader reader(fds[0]);
  auto send = [&](std::string_view s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), ssize_t(s.size())); };
  send("\x1b[200~never ends");
  ASSERT_EQ(reader.read(), KeyEvent::paste("never ends"));
  std::vector<KeyEvent> got;
  int presses = 0;
  // Pressed every 0.2 s: the paste never pauses for long. 50 presses are ten times the bound.
  while (got.empty() && presses < 50) {
    send("\x03");
    ++presses;
    if (reader.poll(std::chrono::milliseconds(200))) got.push_back(reader.read());
  }
  ASSERT_FALSE(got.empty()) << "Ctrl+C never came out of the paste";
  EXPECT_EQ(got[0], ch('c', Control));
  EXPECT_LT(presses, 50);
  close(fds[1]);
  close(fds[0]);
}

TEST(InputReader, ALoneEscapeArrivesAfterTheShortWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  InputReader reader(fds[0], std::chrono::milliseconds(5));
  EXPECT_FALSE(reader.poll(std::chrono::milliseconds(0)));
  ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
  ASSERT_TRUE(reader.poll(std::chrono::milliseconds(1000)));
  EXPECT_EQ(reader.read(), key(K::Esc));
  ASSERT_EQ(write(fds[1], "q\x1b[A", 4), 4);
  EXPECT_EQ(reader.read(), ch('q'));
  EXPECT_EQ(reader.read(), key(K::Up));
  // A time-out of zero takes what is already waiting, a paste whole, without waiting for more.
  const std::string paste(20000, 'p');
  ASSERT_EQ(write(fds[1], paste.data(), paste.size()), ssize_t(paste.size()));
  size_t got = 0;
  while (reader.poll(std::chrono::milliseconds(0))) got += reader.read() == ch('p');
  EXPECT_EQ(got, paste.size());
  close(fds[1]);
  EXPECT_THROW(reader.poll(std::chrono::milliseconds(1000)), std::exception);
  close(fds[0]);
}

}  // namespace
