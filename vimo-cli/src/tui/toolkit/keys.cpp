#include "vimo/tui/toolkit/keys.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vimo/text.hpp"

namespace vimo::cli::tui::toolkit {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kPasteEnd = "\x1b[201~";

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
  while (!buffer_.empty()) {
    const size_t used = decode_one(false);
    if (used == 0) break;
    buffer_.erase(0, used);
  }
  // What a paste has brought so far goes on at once: a terminal that never sends the end mark
  // must not hold the text back.
  if (pasting_) push_pasted();
}

void KeyDecoder::flush() {
  // Inside a paste only the start of a cut end mark is held, and it waits for its rest.
  if (pasting_) return;
  while (!buffer_.empty()) buffer_.erase(0, decode_one(true));
}

// Takes pasted bytes up to the end mark, or all but the start of an end mark cut by the read.
size_t KeyDecoder::decode_pasted() {
  const size_t end = buffer_.find(kPasteEnd);
  size_t take = end == std::string::npos ? buffer_.size() : end;
  if (end == std::string::npos) {
    for (size_t keep = std::min(kPasteEnd.size() - 1, buffer_.size()); keep > 0; --keep) {
      if (kPasteEnd.starts_with(std::string_view(buffer_).substr(buffer_.size() - keep))) {
        take = buffer_.size() - keep;
        break;
      }
    }
  }
  for (const char c : std::string_view(buffer_).substr(0, take)) {
    if (c == '\n' && pasted_cr_) {
      pasted_cr_ = false;
      continue;
    }
    pasted_cr_ = c == '\r';
    pasted_ += c == '\r' ? '\n' : c;
  }
  if (end == std::string::npos) return take;
  pasting_ = false;
  pasted_cr_ = false;
  pasted_utf8_.decode(pasted_);
  pasted_ += pasted_utf8_.finish();
  if (!pasted_.empty()) push(KeyEvent::paste(std::exchange(pasted_, {})));
  return end + kPasteEnd.size();
}

void KeyDecoder::push_pasted() {
  pasted_utf8_.decode(pasted_);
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
  if (b == 0x1B) return decode_escape(final);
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
  push(KeyEvent::character(u.code, mods));
  return start + u.length;
}

size_t KeyDecoder::decode_escape(bool final) {
  if (buffer_.size() == 1) {
    if (!final) return 0;
    push(KeyEvent::key(KeyCode::Esc));
    return 1;
  }
  const auto c = static_cast<unsigned char>(buffer_[1]);
  if (c == '[') return decode_csi(final);
  if (c == 'O') {
    if (buffer_.size() == 2) {
      if (!final) return 0;
      push(char_key('O', Alt));
      return 2;
    }
    const char f = buffer_[2];
    if (auto k = letter_key(f)) {
      push(KeyEvent::key(*k));
      return 3;
    }
    if (f >= 'P' && f <= 'S') {
      push(KeyEvent{KeyCode::F, 0, uint8_t(f - 'P' + 1), NoModifiers, {}});
      return 3;
    }
    push(char_key('O', Alt));
    return 2;
  }
  // ESC before a control byte or another ESC is a key of its own (Escape typed just before
  // Enter often arrives in the same read).
  if (c < 0x20 || c == 0x7F) {
    push(KeyEvent::key(KeyCode::Esc));
    return 1;
  }
  if (c < 0x80) {
    push(char_key(c, Alt));
    return 2;
  }
  return decode_utf8(1, final, Alt);
}

size_t KeyDecoder::decode_csi(bool final) {
  size_t j = 2;
  while (j < buffer_.size()) {
    const auto b = static_cast<unsigned char>(buffer_[j]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x7E) {
      // Not a sequence after all: the ESC "[" was Alt+"[".
      push(char_key('[', Alt));
      return 2;
    }
    ++j;
  }
  if (j >= buffer_.size()) {
    if (!final) return 0;
    push(char_key('[', Alt));
    return 2;
  }
  const std::string_view params(buffer_.data() + 2, j - 2);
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
  const uint8_t mods = nums.size() >= 2 ? modifiers_from(nums[1]) : uint8_t(NoModifiers);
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
