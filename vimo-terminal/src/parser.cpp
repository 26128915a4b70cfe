/*
 * Turns a terminal's byte stream into calls on a Performer, with a state machine that takes one
 * byte per step. advance() hands over runs of printable ASCII whole and sends the remaining bytes
 * to step(), which prints, executes, collects parameters and intermediates, or dispatches a
 * finished sequence. Progress is kept in members, so a sequence or a UTF-8 character may be split
 * between two calls of advance(). leave() looks at the current state to close an open string, so
 * it has to run before enter() changes that state.
 */
#include "vimo/core/parser.hpp"

#include <algorithm>

#include "vimo/text.hpp"

namespace vimo::core::parser {

namespace {
constexpr uint8_t CAN = 0x18;
constexpr uint8_t SUB = 0x1A;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t BEL = 0x07;
constexpr uint8_t DEL = 0x7F;
constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_c0(uint8_t b) { return b < 0x20; }
// C1 controls, raw or encoded: this terminal acts on none of them, and none is a character.
bool is_c1(uint32_t c) { return c >= 0x80 && c <= 0x9F; }
bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }
}  // namespace

// Values are stored flat and a group is a half-open range over them: 4:3;1 gives the values 4, 3,
// 1 and the groups [0,2) and [2,3). When the array is full nothing is stored and the caller has to
// note the loss.
bool Params::push(uint16_t value, bool starts_group) {
  if (count_ == max_values) return false;
  values_[count_] = value;
  // The very first value opens a group whatever the flag says, so the else branch never indexes
  // groups_ - 1 with groups_ at 0.
  if (starts_group || groups_ == 0) {
    starts_[groups_] = uint8_t(count_);
    ends_[groups_] = uint8_t(count_ + 1);
    ++groups_;
  } else {
    ends_[groups_ - 1] = uint8_t(count_ + 1);
  }
  ++count_;
  return true;
}

Parser::Phase Parser::phase() const {
  switch (state_) {
    case State::Ground: return Phase::Ground;
    case State::Escape: return Phase::Escape;
    case State::EscapeIntermediate: return Phase::EscapeIntermediate;
    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
    case State::CsiIgnore: return Phase::Csi;
    case State::OscString: return Phase::Osc;
    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
    case State::DcsPassthrough:
    case State::DcsIgnore: return Phase::Dcs;
    case State::SosPmApcString: return Phase::String;
  }
  return Phase::Ground;
}

// No Performer is involved, so a half-received OSC or DCS is dropped without osc_dispatch() or
// unhook().
void Parser::reset() {
  state_ = State::Ground;
  utf8_needed_ = 0;
  utf8_lower_ = 0x80;
  utf8_upper_ = 0xBF;
  clear_sequence();
  osc_len_ = 0;
}

void Parser::advance(Performer& p, const unsigned char* bytes, size_t n) {
  size_t i = 0;
  while (i < n) {
    // A run may start only when no character is half received; otherwise even a printable byte
    // must go through step(), which first aborts that character.
    if (state_ == State::Ground && utf8_needed_ == 0) {
      size_t run = ground_run(p, bytes + i, n - i);
      i += run;
      if (i == n) break;
    }
    step(p, bytes[i++]);
  }
}

// Returns 0 when the first byte is not printable ASCII, and then does not call print_ascii(), so a
// performer never sees an empty run.
size_t Parser::ground_run(Performer& p, const unsigned char* bytes, size_t n) {
  size_t k = 0;
  while (k < n && bytes[k] >= 0x20 && bytes[k] < DEL) ++k;
  if (k) p.print_ascii(bytes, k);
  return k;
}

// Consumes no byte: step() goes on to read the offending one afresh, so E2 82 41 prints the
// replacement character and then 'A'.
void Parser::utf8_abort(Performer& p) {
  utf8_needed_ = 0;
  utf8_lower_ = 0x80;
  utf8_upper_ = 0xBF;
  p.print(REPLACEMENT);
}

void Parser::utf8_byte(Performer& p, uint8_t b) {
  if (utf8_needed_ > 0) {
    // Continuations outside the allowed range were handled in step().
    utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
    // The lead byte's narrower bounds hold for the first continuation only; later ones may be
    // anything from 80 to BF.
    utf8_lower_ = 0x80;
    utf8_upper_ = 0xBF;
    // C2 9B decodes to U+009B, a C1 control, and is dropped here without a replacement character.
    if (--utf8_needed_ == 0 && !is_c1(utf8_code_)) p.print(char32_t(utf8_code_));
    return;
  }
  if (is_c1(b)) return;
  const text::Utf8Lead lead = text::utf8_lead(b);
  if (!lead.valid) {
    p.print(REPLACEMENT);
    return;
  }
  utf8_needed_ = lead.continuations;
  utf8_code_ = lead.bits;
  utf8_lower_ = lead.lower;
  utf8_upper_ = lead.upper;
}

void Parser::clear_sequence() {
  params_.clear();
  param_value_ = 0;
  param_pending_ = false;
  param_subgroup_ = false;
  intermediate_count_ = 0;
  ignoring_ = false;
}

// A private marker such as '?' shares this buffer with the intermediates and comes first, because
// it is accepted only as the first byte of a sequence.
void Parser::collect(uint8_t b) {
  if (intermediate_count_ < max_intermediates) {
    intermediates_[intermediate_count_++] = char(b);
  } else {
    ignoring_ = true;
  }
}

// A separator stores the value before it, and param_subgroup_ tells how the value now being read
// will join. In 38:5;1 the ':' stores 38 as a new group, the ';' adds 5 to that group, and
// finish_params() stores 1 as a group of its own.
void Parser::param_byte(uint8_t b) {
  if (b == ';' || b == ':') {
    if (!params_.push(uint16_t(param_value_), !param_subgroup_)) ignoring_ = true;
    param_value_ = 0;
    param_subgroup_ = (b == ':');
    param_pending_ = true;  // the separator opens a (possibly empty) next value
    return;
  }
  // Clamping at every digit keeps the sum far below the 32-bit limit and makes the later cast to
  // uint16_t lossless.
  param_value_ = std::min<uint32_t>(param_value_ * 10 + (b - '0'), 65535);
  param_pending_ = true;
}

// Stores the value that no separator followed. CSI m leaves no group at all, while CSI 1;m leaves
// 1 and 0.
void Parser::finish_params() {
  if (param_pending_ && !params_.push(uint16_t(param_value_), !param_subgroup_)) ignoring_ = true;
  param_pending_ = false;
  param_value_ = 0;
  param_subgroup_ = false;
}

// Bytes beyond the buffer are dropped, and the string is still dispatched with what fitted.
void Parser::osc_put(uint8_t b) {
  if (osc_len_ < max_osc_bytes) osc_[osc_len_++] = char(b);
}

// Splitting stops one slot early so that the last item takes the whole rest, semicolons included.
// The items are views into osc_, which the next OSC overwrites.
void Parser::osc_dispatch(Performer& p, bool bell_terminated) {
  OscParams params;
  std::string_view rest(osc_.data(), osc_len_);
  while (params.count + 1 < OscParams::max_params) {
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    params.items[params.count++] = rest.substr(0, semi);
    rest.remove_prefix(semi + 1);
  }
  params.items[params.count++] = rest;
  p.osc_dispatch(params, bell_terminated);
}

// Buffers are cleared on entry rather than on exit, so they are still intact while a sequence is
// dispatched.
void Parser::enter(Performer&, State next) {
  state_ = next;
  switch (next) {
    case State::Escape:
    case State::CsiEntry:
    case State::DcsEntry:
      clear_sequence();
      break;
    case State::OscString:
      osc_len_ = 0;
      break;
    default:
      break;
  }
}

// An OSC ended by ESC is dispatched at that ESC; the backslash of a string terminator then arrives
// as an escape sequence of its own.
void Parser::leave(Performer& p) {
  if (state_ == State::OscString) osc_dispatch(p, false);
  if (state_ == State::DcsPassthrough) p.unhook();
}

void Parser::step(Performer& p, uint8_t b) {
  if (state_ == State::Ground && utf8_needed_ > 0 && !in(b, utf8_lower_, utf8_upper_)) utf8_abort(p);

  // CAN, SUB and ESC are tested ahead of the switch, so they end whatever is in progress in every
  // state.
  if (b == CAN || b == SUB) {
    leave(p);
    p.execute(b);
    enter(p, State::Ground);
    return;
  }
  if (b == ESC) {
    leave(p);
    enter(p, State::Escape);
    return;
  }

  std::string_view inter(intermediates_.data(), intermediate_count_);
  switch (state_) {
    case State::Ground:
      if (b >= 0x80 || utf8_needed_ > 0) {
        utf8_byte(p, b);
      } else if (is_c0(b)) {
        p.execute(b);
      } else if (b != DEL) {
        p.print(b);
      }
      return;

    case State::Escape:
      if (is_c0(b)) return p.execute(b);
      if (b == DEL || b >= 0x80) return;
      if (in(b, 0x20, 0x2F)) {
        collect(b);
        state_ = State::EscapeIntermediate;
      } else if (b == '[') {
        enter(p, State::CsiEntry);
      } else if (b == ']') {
        enter(p, State::OscString);
      } else if (b == 'P') {
        enter(p, State::DcsEntry);
      } else if (b == 'X' || b == '^' || b == '_') {
        enter(p, State::SosPmApcString);
      } else {
        p.esc_dispatch(inter, ignoring_, b);
        enter(p, State::Ground);
      }
      return;

    case State::EscapeIntermediate:
      if (is_c0(b)) return p.execute(b);
      if (in(b, 0x20, 0x2F)) return collect(b);
      if (in(b, 0x30, 0x7E)) {
        p.esc_dispatch(inter, ignoring_, b);
        enter(p, State::Ground);
      }
      return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
      // Controls inside a sequence act at once and leave its state alone: a line feed between CSI
      // 2 and J is executed first, then the J is dispatched with its 2.
      if (is_c0(b)) return p.execute(b);
      if (in(b, 0x40, 0x7E)) {
        finish_params();
        p.csi_dispatch(params_, std::string_view(intermediates_.data(), intermediate_count_),
                       ignoring_, char(b));
        enter(p, State::Ground);
      } else if (in(b, 0x20, 0x2F)) {
        collect(b);
        state_ = State::CsiIntermediate;
      } else if (state_ == State::CsiIntermediate && in(b, 0x30, 0x3F)) {
        // This test must precede the parameter tests below: a parameter byte after an intermediate
        // spoils the sequence, which is then swallowed up to its final byte.
        state_ = State::CsiIgnore;
      } else if (in(b, 0x30, 0x3B)) {
        param_byte(b);
        state_ = State::CsiParam;
      } else if (in(b, 0x3C, 0x3F)) {
        if (state_ == State::CsiEntry) {
          collect(b);
          state_ = State::CsiParam;
        } else {
          state_ = State::CsiIgnore;
        }
      }
      return;

    case State::CsiIgnore:
      if (is_c0(b)) return p.execute(b);
      if (in(b, 0x40, 0x7E)) enter(p, State::Ground);
      return;

    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
      if (in(b, 0x40, 0x7E)) {
        finish_params();
        p.hook(params_, std::string_view(intermediates_.data(), intermediate_count_), ignoring_,
               char(b));
        // From here put() receives the data bytes until leave() calls unhook().
        state_ = State::DcsPassthrough;
      } else if (in(b, 0x20, 0x2F)) {
        collect(b);
        state_ = State::DcsIntermediate;
      } else if (state_ == State::DcsIntermediate && in(b, 0x30, 0x3F)) {
        state_ = State::DcsIgnore;
      } else if (in(b, 0x30, 0x3B)) {
        param_byte(b);
        state_ = State::DcsParam;
      } else if (in(b, 0x3C, 0x3F)) {
        if (state_ == State::DcsEntry) {
          collect(b);
          state_ = State::DcsParam;
        } else {
          state_ = State::DcsIgnore;
        }
      }
      return;

    case State::DcsPassthrough:
      if (b != DEL) p.put(b);
      return;

    case State::DcsIgnore:
    case State::SosPmApcString:
      return;

    case State::OscString:
      if (b == BEL) {
        osc_dispatch(p, true);
        enter(p, State::Ground);
      } else if (!is_c0(b)) {
        // Bytes from 0x80 up are kept raw, so decoding UTF-8 is left to the performer.
        osc_put(b);
      }
      return;
  }
}

}  // namespace vimo::core::parser
