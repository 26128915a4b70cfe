#pragma once
// Key events from the bytes a terminal sends, and a reader that waits for them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/text.hpp"

namespace vimo::cli::tui::toolkit {

enum class KeyCode : uint8_t {
  Char, Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown,
  Tab, BackTab, Delete, Insert, Esc, F,
  Paste,  // text the terminal pasted (bracketed paste), in `text`
};

enum Modifiers : uint8_t { NoModifiers = 0, Shift = 1, Alt = 2, Control = 4, Super = 8 };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;       // the character of a Char key
  uint8_t number = 0;    // the number of an F key
  uint8_t modifiers = NoModifiers;
  // The text of a Paste: valid UTF-8, line breaks as line feeds.
  std::string text;

  static KeyEvent key(KeyCode c, uint8_t mods = NoModifiers) { return KeyEvent{c, 0, 0, mods, {}}; }
  static KeyEvent character(char32_t c, uint8_t mods = NoModifiers) { return KeyEvent{KeyCode::Char, c, 0, mods, {}}; }
  static KeyEvent paste(std::string t) { return KeyEvent{KeyCode::Paste, 0, 0, NoModifiers, std::move(t)}; }
  bool has(Modifiers m) const { return (modifiers & m) != 0; }
  bool operator==(const KeyEvent&) const = default;
};

// Decodes bytes into key events:
// - printable characters (UTF-8) as Char, capitals with Shift; invalid bytes as U+FFFD; C1
//   controls as nothing;
// - 0x01-0x1A as Control plus the letter, except Tab (0x09), Enter (0x0A, 0x0D) and
//   Backspace (0x08); 0x7F as Backspace; 0x00 as Control plus space;
// - CSI and SS3 cursor and editing keys, with the xterm modifier parameter (Shift, Alt,
//   Control, Super), ESC "[Z" as BackTab with Shift, the "~" forms of Home, End, Insert,
//   Delete, the page keys and F1-F12; other sequences (mouse, focus) are dropped;
// - what comes between the bracketed-paste marks ESC "[200~" and ESC "[201~" as Paste, never
//   as keys: its CR LF and CR as LF; a long paste may come as several Paste events, one per
//   piece read, each cut on a character boundary; a paste whose end mark does not come ends
//   with end_paste(), and from a Ctrl+C in it on, the bytes wait for the end mark to be text;
//   a control character in it other than line feed and tab is left out (the prompt shows none);
// - ESC followed by a key as that key with Alt (ESC and a printable character, a control
//   byte, a sequence, another ESC); a lone ESC as Esc once no byte followed (flush()).
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete event.
  std::optional<KeyEvent> next();
  // True while the bytes held could still begin a longer sequence. Inside a paste the start of
  // a cut end mark waits for the next read like the rest of the paste, not for a flush.
  bool incomplete() const { return !buffer_.empty() && !pasting_; }
  // Decodes what is held as complete: called when no further byte came within a short wait.
  void flush();
  // Inside a bracketed paste whose end mark has not come.
  bool in_paste() const { return pasting_; }
  // Inside such a paste, a Ctrl+C and the bytes after it wait for the end mark.
  bool holds_ctrl_c() const { return pasting_ && !buffer_.empty() && buffer_[0] == '\x03'; }
  // Ends a paste whose end mark never came: what came before a held Ctrl+C is the paste (a
  // cut end mark included), and the bytes from that Ctrl+C on are keys.
  void end_paste();

 private:
  void decode_held();
  // Decodes one event from the start of buffer_; 0 when more bytes are needed, else the
  // number of bytes used (the event, if any, is queued).
  size_t decode_one(bool final);
  size_t decode_escape(size_t at, bool final, uint8_t alt);
  size_t decode_csi(size_t at, bool final, uint8_t alt);
  size_t decode_utf8(size_t start, bool final, uint8_t mods);
  // Inside a paste: takes its text from buffer_ (the end mark is then left for the caller to
  // drop, its size returned), else 0.
  size_t decode_pasted();
  void take_pasted(size_t n);
  void finish_paste();
  void push_pasted();
  void push(KeyEvent e) { events_.push_back(std::move(e)); }

  std::string buffer_;
  std::deque<KeyEvent> events_;
  // Inside a bracketed paste: the text taken since the last Paste event.
  bool pasting_ = false;
  bool pasted_cr_ = false;  // the last byte taken was a CR: an LF after it is the same break
  size_t paste_searched_ = 0;  // bytes of buffer_ that hold no start of an end mark
  std::string pasted_;
  text::Utf8StreamDecoder pasted_utf8_;
};

// Waits for key events on a terminal input descriptor. A paste whose end mark has not come is
// over after `paste_pause` of no bytes at all; only the time spent waiting on the descriptor
// counts, so a loop busy elsewhere never cuts a paste whose rest waits to be read. A Ctrl+C in
// such a paste becomes a key `ctrl_c_wait` after it was read at the latest, however many bytes
// follow it, so Ctrl+C ends the console within a bound in a paste that never ends.
class InputReader {
 public:
  static constexpr std::chrono::milliseconds kPastePause{2000};
  static constexpr std::chrono::milliseconds kCtrlCWait{1000};

  explicit InputReader(int fd, std::chrono::milliseconds escape_wait = std::chrono::milliseconds(30),
                       std::chrono::milliseconds paste_pause = kPastePause,
                       std::chrono::milliseconds ctrl_c_wait = kCtrlCWait)
      : fd_(fd), escape_wait_(escape_wait), paste_pause_(paste_pause), ctrl_c_wait_(ctrl_c_wait) {}

  // True when a key event is ready within `timeout` (it is then returned by read()); with a
  // time-out of zero, when one can be decoded from what is already there. False sooner when a
  // caught signal interrupts the wait or `wake_fd` (unless -1) becomes readable.
  bool poll(std::chrono::milliseconds timeout, int wake_fd = -1);
  // The next key event, waiting as long as it takes.
  KeyEvent read();

 private:
  enum class Filled { Read, TimedOut, Woken };  // Woken: by `wake_fd` or a caught signal
  // Reads what is there, waiting at most `timeout`.
  Filled fill(std::chrono::milliseconds timeout, int wake_fd);
  void end_paste();

  int fd_;
  std::chrono::milliseconds escape_wait_;
  std::chrono::milliseconds paste_pause_;
  std::chrono::milliseconds ctrl_c_wait_;
  std::chrono::steady_clock::duration paste_quiet_{};  // waited inside a paste since its last byte
  // When the first Ctrl+C the paste holds was read; later bytes never move it.
  std::optional<std::chrono::steady_clock::time_point> ctrl_c_read_;
  KeyDecoder decoder_;
  std::optional<KeyEvent> ready_;
};

}  // namespace vimo::cli::tui::toolkit
