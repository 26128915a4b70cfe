#include "vimo/tui/toolkit/keys.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vimo/text.hpp"
#include "vimo/tui/toolkit/buffer.hpp"

namespace vimo::cli::tui::toolkit {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char kCtrlC = '\x03';

// Pasted text keeps only what the prompt shows: a control character (Ctrl+C, ESC, NUL, C1) or
// an invisible format character (a zero width space, a bidirectional override) draws nothing,
// so it would be typed unseen when the text is sent. Line feeds and tabs stay.
void drop_unshown(std::string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = text::next_char(text, i);
    if ((is_control(c) && c != '\n' && c != '\t') || text::is_invisible_format(c)) continue;
    // Moving left over bytes already passed: a forward copy is safe.
    std::copy(text.begin() + std::ptrdiff_t(start), text.begin() + std::ptrdiff_t(i), text.begin() + std::ptrdiff_t(out));
    out += i - start;
  }
  text.resize(out);
}

KeyEvent char_key(char32_t c, uint8_t mods) {
  if (c >= 'A' && c <= 'Z') mods |= Shift;
  return KeyEvent::character(c, mods);
}

std::optional<KeyEvent> control_key(unsigned char b) {
  switch (b) {
    case 0x00: return KeyEvent::character(' ', Control);
    case 0x08: case 0x7F: return KeyEvent::key(KeyCode::Backspace);
    case 0x09: return KeyEvent::key(KeyCode::Tab);
    case 0x0A: case 0x0D: return KeyEvent::key(KeyCode::Enter);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return KeyEvent::character(char32_t('a' + b - 1), Control);
  if (b >= 0x1C && b <= 0x1F) return KeyEvent::character(char32_t('4' + b - 0x1C), Control);
  return std::nullopt;
}

// The xterm modifier parameter: 1 + (Shift 1 | Alt 2 | Control 4 | Super 8).
uint8_t modifiers_from(unsigned long m) {
  if (m < 2) return NoModifiers;
  const unsigned long bits = m - 1;
  uint8_t out = NoModifiers;
  if (bits & 1) out |= Shift;
  if (bits & 2) out |= Alt;
  if (bits & 4) out |= Control;
  if (bits & 8) out |= Super;
  return out;
}

std::optional<KeyCode> letter_key(char f) {
  switch (f) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    default: return std::nullopt;
  }
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  decode_held();
  // What a paste has brought so far goes on at once: a terminal that never sends the end mark
  // must not hold the text back.
  if (pasting_) push_pasted();
}

void KeyDecoder::decode_held() {
  while (!buffer_.empty()) {
    const size_t used = decode_one(false);
    if (used == 0) break;
    buffer_.erase(0, used);
  }
}

void KeyDecoder::flush() {
  // What a paste holds waits for the next read, or for end_paste().
  while (!buffer_.empty() && !pasting_) buffer_.erase(0, decode_one(true));
}

void KeyDecoder::end_paste() {
  if (!pasting_) return;
  // Held from a Ctrl+C on: keys typed after the paste. Otherwise only the start of an end mark
  // that never came is held, and it was pasted.
  if (buffer_.empty() || buffer_[0] != kCtrlC) take_pasted(buffer_.size());
  finish_paste();
  decode_held();
}

void KeyDecoder::take_pasted(size_t n) {
  for (const char c : std::string_view(buffer_).substr(0, n)) {
    if (c == '\n' && pasted_cr_) {
      pasted_cr_ = false;
      continue;
    }
    pasted_cr_ = c == '\r';
    pasted_ += c == '\r' ? '\n' : c;
  }
  buffer_.erase(0, n);
}

void KeyDecoder::finish_paste() {
  pasting_ = false;
  pasted_cr_ = false;
  paste_searched_ = 0;
  pasted_utf8_.decode(pasted_);
  pasted_ += pasted_utf8_.finish();
  drop_unshown(pasted_);
  if (!pasted_.empty()) push(KeyEvent::paste(std::exchange(pasted_, {})));
}

// Takes pasted bytes up to the end mark, or all but the start of an end mark cut by the read.
// With no end mark yet, a Ctrl+C and what follows it are held: an end mark makes them text, a
// paste that never ends (end_paste) makes them keys, so Ctrl+C always reaches the console.
size_t KeyDecoder::decode_pasted() {
  const size_t end = buffer_.find(kPasteEnd, std::min(paste_searched_, buffer_.size()));
  if (end != std::string::npos) {
    take_pasted(end);
    finish_paste();
    return kPasteEnd.size();
  }
  size_t take = buffer_.size();
  for (size_t keep = std::min(kPasteEnd.size() - 1, buffer_.size()); keep > 0; --keep) {
    if (kPasteEnd.starts_with(std::string_view(buffer_).substr(buffer_.size() - keep))) {
      take = buffer_.size() - keep;
      break;
    }
  }
  take = std::min(take, std::string_view(buffer_).substr(0, take).find(kCtrlC));
  // What stays held is searched again only from where an end mark could still begin.
  const size_t searched = buffer_.size() - std::min(buffer_.size(), kPasteEnd.size() - 1);
  paste_searched_ = searched > take ? searched - take : 0;
  take_pasted(take);
  return 0;
}

void KeyDecoder::push_pasted() {
  pasted_utf8_.decode(pasted_);
  drop_unshown(pasted_);
  if (!pasted_.empty()) push(KeyEvent::paste(std::exchange(pasted_, {})));
}

std::optional<KeyEvent> KeyDecoder::next() {
  if (events_.empty()) return std::nullopt;
  KeyEvent e = events_.front();
  events_.pop_front();
  return e;
}

size_t KeyDecoder::decode_one(bool final) {
  if (pasting_) return decode_pasted();
  const auto b = static_cast<unsigned char>(buffer_[0]);
  if (b == 0x1B) return decode_escape(0, final, NoModifiers);
  if (b < 0x20 || b == 0x7F) {
    if (auto k = control_key(b)) push(*k);
    return 1;
  }
  if (b < 0x80) {
    push(char_key(b, NoModifiers));
    return 1;
  }
  return decode_utf8(0, final, NoModifiers);
}

size_t KeyDecoder::decode_utf8(size_t start, bool final, uint8_t mods) {
  const text::Utf8Unit u = text::decode_utf8(std::string_view(buffer_).substr(start));
  // A character cut across reads: wait for the rest unless nothing more is coming.
  if (u.cut() && !final) return 0;
  if (!u.valid()) {
    push(KeyEvent::character(kReplacement, mods));
    return start + 1;
  }
  // A C1 control is no character to type: it would reach the prompt unseen.
  if (!is_control(u.code)) push(KeyEvent::character(u.code, mods));
  return start + u.length;
}

// The ESC at `at` and what follows it; `alt` is Alt when an ESC came just before it.
size_t KeyDecoder::decode_escape(size_t at, bool final, uint8_t alt) {
  if (buffer_.size() == at + 1) {
    if (!final) return 0;
    push(KeyEvent::key(KeyCode::Esc, alt));
    return at + 1;
  }
  const auto c = static_cast<unsigned char>(buffer_[at + 1]);
  if (c == '[') return decode_csi(at, final, alt);
  if (c == 'O') {
    if (buffer_.size() == at + 2) {
      if (!final) return 0;
      push(char_key('O', Alt));
      return at + 2;
    }
    const char f = buffer_[at + 2];
    if (auto k = letter_key(f)) {
      push(KeyEvent::key(*k, alt));
      return at + 3;
    }
    if (f >= 'P' && f <= 'S') {
      push(KeyEvent{KeyCode::F, 0, uint8_t(f - 'P' + 1), alt, {}});
      return at + 3;
    }
    push(char_key('O', Alt));
    return at + 2;
  }
  // ESC followed by any key is that key with Alt: Alt+Backspace never reads as Esc, which would
  // clear the prompt, and Alt+Up may come as ESC ESC "[A". Of three ESCs, the first two are Alt+Esc.
  if (c == 0x1B) {
    if (alt != NoModifiers) {
      push(KeyEvent::key(KeyCode::Esc, Alt));
      return at + 1;
    }
    return decode_escape(at + 1, final, Alt);
  }
  if (c < 0x20 || c == 0x7F) {
    if (auto k = control_key(c)) {
      k->modifiers |= Alt;
      push(*k);
    }
    return at + 2;
  }
  if (c < 0x80) {
    push(char_key(c, Alt));
    return at + 2;
  }
  return decode_utf8(at + 1, final, Alt);
}

size_t KeyDecoder::decode_csi(size_t at, bool final, uint8_t alt) {
  size_t j = at + 2;
  while (j < buffer_.size()) {
    const auto b = static_cast<unsigned char>(buffer_[j]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x7E) {
      // Not a sequence after all: the ESC "[" was Alt+"[".
      push(char_key('[', Alt));
      return at + 2;
    }
    ++j;
  }
  if (j >= buffer_.size()) {
    if (!final) return 0;
    push(char_key('[', Alt));
    return at + 2;
  }
  const std::string_view params(buffer_.data() + at + 2, j - at - 2);
  const char f = buffer_[j];
  const size_t used = j + 1;
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return used;  // private forms: mouse, etc.
  std::vector<unsigned long> nums;
  unsigned long cur = 0;
  bool in_sub = false;
  for (char ch : params) {
    if (ch == ';') {
      nums.push_back(cur);
      cur = 0;
      in_sub = false;
    } else if (ch == ':') {
      in_sub = true;
    } else if (ch >= '0' && ch <= '9' && !in_sub) {
      cur = cur * 10 + unsigned(ch - '0');
      if (cur > 100000) cur = 100000;
    }
  }
  nums.push_back(cur);
  const uint8_t mods = uint8_t(alt | (nums.size() >= 2 ? modifiers_from(nums[1]) : uint8_t(NoModifiers)));
  if (auto k = letter_key(f)) {
    push(KeyEvent::key(*k, mods));
    return used;
  }
  if (f >= 'P' && f <= 'S') {
    push(KeyEvent{KeyCode::F, 0, uint8_t(f - 'P' + 1), mods, {}});
    return used;
  }
  if (f == 'Z') {
    push(KeyEvent::key(KeyCode::BackTab, uint8_t(Shift | mods)));
    return used;
  }
  if (f != '~') return used;
  if (nums[0] == 200) {
    pasting_ = true;
    return used;
  }
  switch (nums[0]) {
    case 1: case 7: push(KeyEvent::key(KeyCode::Home, mods)); break;
    case 4: case 8: push(KeyEvent::key(KeyCode::End, mods)); break;
    case 2: push(KeyEvent::key(KeyCode::Insert, mods)); break;
    case 3: push(KeyEvent::key(KeyCode::Delete, mods)); break;
    case 5: push(KeyEvent::key(KeyCode::PageUp, mods)); break;
    case 6: push(KeyEvent::key(KeyCode::PageDown, mods)); break;
    case 11: case 12: case 13: case 14: case 15:
      push(KeyEvent{KeyCode::F, 0, uint8_t(nums[0] - 10), mods, {}});
      break;
    case 17: case 18: case 19: case 20: case 21:
      push(KeyEvent{KeyCode::F, 0, uint8_t(nums[0] - 11), mods, {}});
      break;
    case 23: case 24:
      push(KeyEvent{KeyCode::F, 0, uint8_t(nums[0] - 12), mods, {}});
      break;
    default: break;  // a stray 201~ paste end and the rest: nothing
  }
  return used;
}

}  // namespace vimo::cli::tui::toolkit
