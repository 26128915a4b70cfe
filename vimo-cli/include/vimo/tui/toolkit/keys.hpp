#pragma once
// Key events from the bytes a terminal sends, and a reader that waits for them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::cli::tui::toolkit {

enum class KeyCode : uint8_t {
  Char, Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown,
  Tab, BackTab, Delete, Insert, Esc, F,
};

enum Modifiers : uint8_t { NoModifiers = 0, Shift = 1, Alt = 2, Control = 4, Super = 8 };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;       // the character of a Char key
  uint8_t number = 0;    // the number of an F key
  uint8_t modifiers = NoModifiers;

  static KeyEvent key(KeyCode c, uint8_t mods = NoModifiers) { return KeyEvent{c, 0, 0, mods}; }
  static KeyEvent character(char32_t c, uint8_t mods = NoModifiers) { return KeyEvent{KeyCode::Char, c, 0, mods}; }
  bool has(Modifiers m) const { return (modifiers & m) != 0; }
  bool operator==(const KeyEvent&) const = default;
};

// Decodes bytes into key events:
// - printable characters (UTF-8) as Char, capitals with Shift; invalid bytes as U+FFFD;
// - 0x01-0x1A as Control plus the letter, except Tab (0x09), Enter (0x0A, 0x0D) and
//   Backspace (0x08); 0x7F as Backspace; 0x00 as Control plus space;
// - CSI and SS3 cursor and editing keys, with the xterm modifier parameter (Shift, Alt,
//   Control, Super), ESC "[Z" as BackTab with Shift, the "~" forms of Home, End, Insert,
//   Delete, the page keys and F1-F12; other sequences (mouse, focus, paste marks) are dropped,
//   so pasted text arrives as its characters;
// - ESC and a printable character as Alt plus that character; ESC followed by a control
//   byte as Esc and then that key; a lone ESC as Esc once no byte followed (flush()).
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete event.
  std::optional<KeyEvent> next();
  // True while the bytes held could still begin a longer sequence.
  bool incomplete() const { return !buffer_.empty(); }
  // Decodes what is held as complete: called when no further byte came within a short wait.
  void flush();

 private:
  // Decodes one event from the start of buffer_; 0 when more bytes are needed, else the
  // number of bytes used (the event, if any, is queued).
  size_t decode_one(bool final);
  size_t decode_escape(bool final);
  size_t decode_csi(bool final);
  size_t decode_utf8(size_t start, bool final, uint8_t mods);
  void push(KeyEvent e) { events_.push_back(e); }

  std::string buffer_;
  std::deque<KeyEvent> events_;
};

// Waits for key events on a terminal input descriptor.
class InputReader {
 public:
  explicit InputReader(int fd, std::chrono::milliseconds escape_wait = std::chrono::milliseconds(30))
      : fd_(fd), escape_wait_(escape_wait) {}

  // True when a key event is ready within `timeout` (it is then returned by read()); with a
  // time-out of zero, when one can be decoded from what is already there. False sooner when a
  // caught signal interrupts the wait or `wake_fd` (unless -1) becomes readable.
  bool poll(std::chrono::milliseconds timeout, int wake_fd = -1);
  // The next key event, waiting as long as it takes.
  KeyEvent read();

 private:
  // Reads what is there, waiting at most `timeout`; false when nothing came.
  bool fill(std::chrono::milliseconds timeout, int wake_fd);

  int fd_;
  std::chrono::milliseconds escape_wait_;
  KeyDecoder decoder_;
  std::optional<KeyEvent> ready_;
};

}  // namespace vimo::cli::tui::toolkit
