#include "vimo/core/escape_stream.hpp"

#include <cstring>

#include "vimo/text.hpp"

namespace vimo::core::escapes {

namespace {

using Phase = parser::Parser::Phase;

constexpr char32_t kInvalid = text::Utf8Unit::kInvalid;
constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kC1St = 0x9C;

// The parser only tells where a sequence stands; nothing is dispatched to anyone.
class NoActions final : public parser::Performer {
 public:
  void print(char32_t) override {}
  void print_ascii(const unsigned char*, size_t) override {}
  void execute(uint8_t) override {}
  void csi_dispatch(const parser::Params&, std::string_view, bool, char) override {}
  void esc_dispatch(std::string_view, bool, uint8_t) override {}
  void osc_dispatch(const parser::OscParams&, bool) override {}
};
NoActions no_actions;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || in(c, 0x80, 0x9F); }

// The ESC form of an 8-bit introducer (CSI, OSC, DCS, SOS, PM, APC), or empty.
std::string_view c1_introducer(char32_t c) {
  switch (c) {
    case 0x9B: return "\x1b[";
    case 0x9D: return "\x1b]";
    case 0x90: return "\x1bP";
    case 0x98: return "\x1bX";
    case 0x9E: return "\x1b^";
    case 0x9F: return "\x1b_";
    default: return {};
  }
}

}  // namespace

void Stream::feed(std::string_view bytes, std::string& out) {
  const size_t mark = out.size();
  out += kept_;
  kept_.clear();
  if (pending_.empty()) {
    run(bytes, out);
  } else {
    std::string data = std::move(pending_);
    pending_.clear();
    data.append(bytes);
    run(data, out);
  }
  settle(out, mark, false);
}

void Stream::finish(std::string& out) {
  const size_t mark = out.size();
  out += kept_;
  kept_.clear();
  resolve_cut(out);
  while (reading()) {
    if (policy_ == Policy::Pattern) {
      broken(out);  // may leave a shorter sequence behind, which is resolved in turn
    } else {
      abandon();
    }
  }
  settle(out, mark, true);
}

// A character left cut where nothing more follows is malformed as a whole.
void Stream::resolve_cut(std::string& out) {
  if (pending_.empty()) return;
  const std::string cut = std::move(pending_);
  pending_.clear();
  const Unit u{kInvalid, cut};
  reading() ? in_sequence(u, out) : ground(u, out);
}

// Bytes that the policy keeps as they are, outside a sequence, from the start of `data`.
size_t Stream::plain_run(std::string_view data) const {
  size_t n = 0;
  switch (policy_) {
    case Policy::Pattern:
    case Policy::Reader: {
      const void* esc = std::memchr(data.data(), 0x1B, data.size());
      return esc ? static_cast<size_t>(static_cast<const char*>(esc) - data.data()) : data.size();
    }
    case Policy::Console:
      n = data.find_first_of("\x1b\xc2");
      return n == std::string_view::npos ? data.size() : n;
    case Policy::Relay:
      while (n < data.size() && ((data[n] >= 0x20 && data[n] < 0x7F) || data[n] == '\t' || data[n] == '\n' ||
                                 data[n] == '\r'))
        ++n;
      return n;
  }
  return n;
}

// Bytes inside the sequence being read that cannot end, break or restart it, from the start
// of `data`: they are skipped without a look at each character.
size_t Stream::inert_run(std::string_view data) const {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  size_t n = 0;
  const auto count = [&](auto inert) {
    while (n < size && inert(p[n])) ++n;
    return n;
  };
  switch (phase_) {
    case Phase::Osc:
    case Phase::Dcs:
    case Phase::String:
      if (string_esc_) return 0;
      return count([](unsigned char b) { return b != 0x1B && b != 0x07 && b != 0xC2 && b != '\n'; });
    case Phase::Csi:
      switch (policy_) {
        case Policy::Reader: return count([](unsigned char b) { return b < 0x40 || b > 0x7E; });
        case Policy::Console: return count([](unsigned char b) { return b >= 0x20 && b <= 0x3F; });
        case Policy::Relay:
          return count([](unsigned char b) { return (b <= 0x3F && b != 0x1B) || b == 0x7F; });
        case Policy::Pattern: return count([](unsigned char b) { return (b >= '0' && b <= '9') || b == ';'; });
      }
      return 0;
    case Phase::EscapeIntermediate:
      if (policy_ != Policy::Reader) return 0;
      return count([](unsigned char b) { return b < 0x40 || b > 0x7E; });
    default:
      return 0;
  }
}

void Stream::run(std::string_view data, std::string& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (!reading()) {
      const size_t n = plain_run(data.substr(pos));
      out.append(data.substr(pos, n));
      pos += n;
      if (pos == data.size()) break;
    } else if (const size_t n = inert_run(data.substr(pos))) {
      remember(data.substr(pos, n));
      pos += n;
      continue;
    }
    const text::Utf8Unit d = text::decode_utf8(data.substr(pos));
    if (d.cut()) {
      pending_.assign(data.substr(pos));
      return;
    }
    const Unit u{d.code, data.substr(pos, d.length)};
    pos += d.length;
    reading() ? in_sequence(u, out) : ground(u, out);
  }
}

// Reader: what was kept since `mark` becomes valid UTF-8, a character cut at the end waiting
// (unless `final`) for the rest.
void Stream::settle(std::string& out, size_t mark, bool final) {
  if (policy_ != Policy::Reader || out.size() == mark) return;
  if (!final) {
    for (size_t back = 1; back <= 3 && mark + back <= out.size(); ++back) {
      const auto b = static_cast<unsigned char>(out[out.size() - back]);
      if (b < 0x80) break;
      if (b >= 0xC0) {
        if (text::decode_utf8(std::string_view(out).substr(out.size() - back)).cut()) {
          kept_.assign(out, out.size() - back);
          out.resize(out.size() - back);
        }
        break;
      }
    }
  }
  const std::string_view added = std::string_view(out).substr(mark);
  if (text::is_ascii(added) || text::is_valid_utf8(added)) return;
  const std::string repaired = text::lossy_utf8(added);
  out.replace(mark, std::string::npos, repaired);
}

void Stream::start(std::string_view raw, std::string_view introducer) {
  abandon();
  remember(raw);
  parser_.advance(no_actions, introducer);
  phase_ = parser_.phase();
}

// Only the pattern may give the bytes of a sequence back; the others need not keep them.
void Stream::remember(std::string_view raw) {
  if (policy_ == Policy::Pattern) sequence_.append(raw);
}

void Stream::abandon() {
  sequence_.clear();
  string_esc_ = false;
  parser_.reset();
  phase_ = Phase::Ground;
}

void Stream::ground(const Unit& u, std::string& out) {
  if (u.code == kEsc) return start(u.bytes, u.bytes);
  if (policy_ == Policy::Relay || policy_ == Policy::Console) {
    if (const std::string_view intro = c1_introducer(u.code); !intro.empty()) return start(u.bytes, intro);
  }
  if (policy_ == Policy::Relay && is_control(u.code) && u.code != '\t' && u.code != '\n' && u.code != '\r') return;
  out.append(u.bytes);
}

void Stream::in_sequence(const Unit& u, std::string& out) {
  switch (rule(phase_, u.code)) {
    case Action::Feed:
      remember(u.bytes);
      parser_.advance(no_actions, u.bytes);
      phase_ = parser_.phase();
      if (phase_ == Phase::Ground) complete(out);
      return;
    case Action::Swallow:
      remember(u.bytes);
      return;
    case Action::End:
      remember(u.bytes);
      complete(out);
      return;
    case Action::Break:
      broken(out);
      if (reading()) in_sequence(u, out);
      else ground(u, out);
      return;
    case Action::Restart:
      start(u.bytes, u.bytes);
      return;
  }
}

// A sequence read to its end: removed, unless the pattern does not take it.
void Stream::complete(std::string& out) {
  const bool taken = policy_ != Policy::Pattern || sequence_.size() < 3 || sequence_[1] != '[' ||
                     sequence_[2] != '?' || std::string_view("hlm").find(sequence_.back()) != std::string_view::npos;
  if (!taken) return broken(out);
  abandon();
}

// A sequence that cannot go on. The pattern keeps its ESC and reads on from the byte after
// it, where a shorter sequence may start; the others drop what was read.
void Stream::broken(std::string& out) {
  const std::string read = std::move(sequence_);
  abandon();
  if (policy_ != Policy::Pattern) return;
  out.append(read, 0, 1);
  run(std::string_view(read).substr(1), out);
  resolve_cut(out);  // what followed in the text made it malformed
}

Stream::Action Stream::string_rule(char32_t c, bool bel_ends, bool c1_st_ends, bool lf_breaks) {
  if (string_esc_ && c == '\\') return Action::End;
  string_esc_ = c == kEsc;
  if (string_esc_) return Action::Swallow;
  if ((bel_ends && c == kBel) || (c1_st_ends && c == kC1St)) return Action::End;
  if (lf_breaks && c == '\n') return Action::Break;
  return Action::Swallow;
}

// What the byte (or character) `c` does to the sequence being read, by policy.
Stream::Action Stream::rule(Phase phase, char32_t c) {
  switch (policy_) {
    case Policy::Pattern:
      switch (phase) {
        case Phase::Escape:
          return std::string_view("[]()>=<").find(char(c)) != std::string_view::npos && c < 0x80 ? Action::Feed
                                                                                                  : Action::Break;
        case Phase::EscapeIntermediate:
          return c < 0x80 && std::string_view("AB012").find(char(c)) != std::string_view::npos ? Action::Feed
                                                                                                : Action::Break;
        case Phase::Csi:
          if (in(c, '0', '9') || c == ';' || (c == '?' && sequence_.size() == 2) || in(c, 'A', 'Z') || in(c, 'a', 'z'))
            return Action::Feed;
          return Action::Break;
        case Phase::Osc: return string_rule(c, true, false, true);
        default: return Action::Break;
      }
    case Policy::Reader:
      switch (phase) {
        case Phase::Escape:
          return c == '[' || c == '(' || c == ')' || c == ']' ? Action::Feed : Action::Break;
        case Phase::Csi:
        case Phase::EscapeIntermediate: return in(c, 0x40, 0x7E) ? Action::Feed : Action::Swallow;
        case Phase::Osc: return string_rule(c, true, false, false);
        default: return Action::Break;
      }
    case Policy::Relay:
      if (c == kEsc) return Action::Restart;
      switch (phase) {
        case Phase::Escape:
        case Phase::EscapeIntermediate:
        case Phase::Csi:
          if (is_control(c)) return Action::Swallow;
          return c < 0x7F ? Action::Feed : Action::Break;
        case Phase::Osc: return c == kBel || c == kC1St ? Action::End : Action::Swallow;
        default: return c == kC1St ? Action::End : Action::Swallow;
      }
    case Policy::Console:
      switch (phase) {
        case Phase::Escape:
        case Phase::EscapeIntermediate:
        case Phase::Csi: return in(c, 0x20, 0x7E) ? Action::Feed : Action::Break;
        case Phase::Osc: return string_rule(c, true, true, false);
        default: return string_rule(c, false, true, false);
      }
  }
  return Action::Break;
}

std::string strip(Policy policy, std::string_view text) {
  Stream stream(policy);
  std::string out;
  out.reserve(text.size());
  stream.feed(text, out);
  stream.finish(out);
  return out;
}

}  // namespace vimo::core::escapes
