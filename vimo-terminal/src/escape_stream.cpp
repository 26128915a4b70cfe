#include "vimo/core/escape_stream.hpp"

#include <algorithm>

#include "vimo/text.hpp"

namespace vimo::core::escapes {

namespace {

using Phase = parser::Parser::Phase;

constexpr char32_t kInvalid = text::Utf8Unit::kInvalid;
constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kC1St = 0x9C;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;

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

// Read: the characters the parser prints, with tab and line feed; a carriage return waits in
// the line state for what follows it.
class ReadText final : public parser::Performer {
 public:
  ReadText(std::string& out, ReadLine& line) : out_(out), line_(line) {}
  void print(char32_t c) override {
    text();
    text::append_utf8(out_, c);
  }
  void print_ascii(const unsigned char* bytes, size_t n) override {
    text();
    out_.append(reinterpret_cast<const char*>(bytes), n);
  }
  void execute(uint8_t byte) override {
    switch (byte) {
      case '\r':
        // On an empty line it returns to where the line already starts.
        if (!line_.start) line_.cr = true;
        return;
      case '\n':
        line_.cr = false;
        line_.start = true;
        settle();
        out_ += '\n';
        return;
      case '\t':
        text();
        out_ += '\t';
        return;
      case kCan:
      case kSub:
        line_.parser_known = true;
        return;
      default:
        return;
    }
  }
  void csi_dispatch(const parser::Params&, std::string_view, bool, char) override {}
  void esc_dispatch(std::string_view, bool, uint8_t) override {}
  void osc_dispatch(const parser::OscParams&, bool) override {}

 private:
  void text() {
    if (line_.cr) out_ += '\n';
    line_.cr = false;
    line_.start = false;
    settle();
  }
  void settle() {
    if (line_.parser_known) line_.known = true;
  }
  std::string& out_;
  ReadLine& line_;
};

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

// The length of the control sequence at the start of `data` when it is whole there and holds
// only parameter and intermediate bytes before its final byte, else 0. Read skips such a
// sequence in one step: the parser would take it from the ground state back to the ground
// state and show nothing of it, and runs of them (colours redrawn, cursor moves) are most of
// what some programs write.
size_t whole_csi(std::string_view data) {
  if (data.size() < 3 || data[1] != '[') return 0;
  size_t n = 2;
  while (n < data.size() && data[n] >= 0x20 && data[n] <= 0x3F) ++n;
  return n < data.size() && data[n] >= 0x40 && data[n] <= 0x7E ? n + 1 : 0;
}

}  // namespace

Stream Stream::resumed(Policy policy) {
  Stream stream(policy);
  stream.line_.parser_known = false;
  stream.line_.known = false;
  return stream;
}

Stream Stream::resumed_in_text(Policy policy) {
  Stream stream(policy);
  stream.line_.known = false;
  return stream;
}

void Stream::feed(std::string_view bytes, std::string& out) {
  if (policy_ == Policy::Read) return read_text(bytes, out);
  if (pending_.empty()) {
    run(bytes, out);
  } else {
    std::string data = std::move(pending_);
    pending_.clear();
    data.append(bytes);
    run(data, out);
  }
}

void Stream::finish(std::string& out) {
  if (policy_ == Policy::Read) {
    if (parser_.in_character()) ReadText(out, line_).print(0xFFFD);
    parser_.reset();
    line_.cr = false;
    return;
  }
  resolve_cut(out);
  if (reading()) abandon();
}

// Sequences start only at ESC: the parser takes the text up to the next ESC, or an ESC with
// the byte that says which sequence it starts; what a sequence holds that cannot end it is
// skipped in one run.
void Stream::read_text(std::string_view data, std::string& out) {
  ReadText text(out, line_);
  size_t pos = 0;
  while (pos < data.size()) {
    pos += inert_run(data.substr(pos));
    if (pos == data.size()) break;
    const bool esc = data[pos] == '\x1b';
    if (esc && parser_.phase() == Phase::Ground && !parser_.in_character()) {
      if (const size_t n = whole_csi(data.substr(pos))) {
        pos += n;
        line_.parser_known = true;
        continue;
      }
    }
    size_t end = esc ? pos + 2 : data.find('\x1b', pos);
    end = std::min(end, data.size());
    parser_.advance(text, data.substr(pos, end - pos));
    if (esc) line_.parser_known = true;
    pos = end;
  }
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
    case Policy::Read: return 0;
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
  if (policy_ == Policy::Read) {
    // Whatever state of the parser's they change, these bytes change nothing that is read.
    switch (parser_.phase()) {
      case Phase::Csi: return count([](unsigned char b) { return b >= 0x20 && b <= 0x3F; });
      case Phase::Osc:
      case Phase::String:
        return count([](unsigned char b) { return b != kEsc && b != kBel && b != kCan && b != kSub; });
      default: return 0;
    }
  }
  switch (phase_) {
    case Phase::Osc:
    case Phase::Dcs:
    case Phase::String:
      if (string_esc_) return 0;
      return count([](unsigned char b) { return b != 0x1B && b != 0x07 && b != 0xC2; });
    case Phase::Csi:
      switch (policy_) {
        case Policy::Read: return 0;
        case Policy::Console: return count([](unsigned char b) { return b >= 0x20 && b <= 0x3F; });
        case Policy::Relay:
          return count([](unsigned char b) { return (b <= 0x3F && b != 0x1B) || b == 0x7F; });
      }
      return 0;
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

void Stream::start(std::string_view introducer) {
  abandon();
  parser_.advance(no_actions, introducer);
  phase_ = parser_.phase();
}

void Stream::abandon() {
  string_esc_ = false;
  parser_.reset();
  phase_ = Phase::Ground;
}

void Stream::ground(const Unit& u, std::string& out) {
  if (u.code == kEsc) return start(u.bytes);
  if (policy_ == Policy::Relay || policy_ == Policy::Console) {
    if (const std::string_view intro = c1_introducer(u.code); !intro.empty()) return start(intro);
  }
  if (policy_ == Policy::Relay && is_control(u.code) && u.code != '\t' && u.code != '\n' && u.code != '\r') return;
  out.append(u.bytes);
}

void Stream::in_sequence(const Unit& u, std::string& out) {
  switch (rule(phase_, u.code)) {
    case Action::Feed:
      parser_.advance(no_actions, u.bytes);
      phase_ = parser_.phase();
      if (phase_ == Phase::Ground) abandon();
      return;
    case Action::Swallow:
      return;
    case Action::End:
      abandon();
      return;
    case Action::Break:
      abandon();
      ground(u, out);
      return;
    case Action::Restart:
      start(u.bytes);
      return;
  }
}

Stream::Action Stream::string_rule(char32_t c, bool bel_ends, bool c1_st_ends) {
  if (string_esc_ && c == '\\') return Action::End;
  string_esc_ = c == kEsc;
  if (string_esc_) return Action::Swallow;
  if ((bel_ends && c == kBel) || (c1_st_ends && c == kC1St)) return Action::End;
  return Action::Swallow;
}

// What the byte (or character) `c` does to the sequence being read, by policy.
Stream::Action Stream::rule(Phase phase, char32_t c) {
  switch (policy_) {
    case Policy::Read: return Action::Break;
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
        case Phase::Osc: return string_rule(c, true, true);
        default: return string_rule(c, false, true);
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
