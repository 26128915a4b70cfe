#pragma once
// A DEC ANSI escape-sequence parser with UTF-8 decoding. Its state survives between
// chunks, so a sequence or character split across two reads is understood. All buffers
// are fixed: hostile output cannot make it allocate or overflow.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vimo::core::parser {

// CSI parameters: up to 32 values in groups; ";" starts a group, ":" adds a sub-parameter.
class Params {
 public:
  static constexpr size_t max_values = 32;

  size_t group_count() const { return groups_; }
  // The values of group g (its first value and its sub-parameters).
  std::span<const uint16_t> group(size_t g) const {
    return {values_.data() + starts_[g], size_t(ends_[g] - starts_[g])};
  }
  // Every value of every group, in order.
  std::span<const uint16_t> values() const { return {values_.data(), count_}; }
  // The first value of group g, or 0 when there is no such group.
  uint16_t first(size_t g) const { return g < groups_ ? values_[starts_[g]] : 0; }

  void clear() { count_ = groups_ = 0; }
  // Appends a value; false when the list is full (the value is dropped).
  bool push(uint16_t value, bool starts_group);

 private:
  std::array<uint16_t, max_values> values_{};
  std::array<uint8_t, max_values> starts_{};
  std::array<uint8_t, max_values> ends_{};
  size_t count_ = 0;
  size_t groups_ = 0;
};

struct OscParams {
  static constexpr size_t max_params = 16;
  std::array<std::string_view, max_params> items;
  size_t count = 0;
};

// The actions the parser hands over.
class Performer {
 public:
  virtual ~Performer() = default;
  // One character: never a control, DEL or a C1 control, which the parser acts on or drops.
  virtual void print(char32_t c) = 0;
  // A run of bytes 0x20-0x7E; by default each is printed on its own.
  virtual void print_ascii(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) print(bytes[i]);
  }
  virtual void execute(uint8_t byte) = 0;
  virtual void csi_dispatch(const Params& params, std::string_view intermediates, bool ignored,
                            char final_byte) = 0;
  virtual void esc_dispatch(std::string_view intermediates, bool ignored, uint8_t final_byte) = 0;
  virtual void osc_dispatch(const OscParams& params, bool bell_terminated) = 0;
  virtual void hook(const Params&, std::string_view, bool, char) {}
  virtual void put(uint8_t) {}
  virtual void unhook() {}
};

class Parser {
 public:
  static constexpr size_t max_intermediates = 2;
  static constexpr size_t max_osc_bytes = 1024;

  void advance(Performer& performer, const unsigned char* bytes, size_t n);
  void advance(Performer& performer, std::string_view bytes) {
    advance(performer, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  // Which kind of sequence the parser is in, for readers that act on whole sequences.
  enum class Phase : uint8_t { Ground, Escape, EscapeIntermediate, Csi, Osc, Dcs, String };
  Phase phase() const;
  // True while a character's UTF-8 sequence is begun and not yet complete.
  bool in_character() const { return state_ == State::Ground && utf8_needed_ > 0; }
  // Abandons the sequence (and any partial character) being read, dispatching nothing.
  void reset();

 private:
  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
  };

  size_t ground_run(Performer& p, const unsigned char* bytes, size_t n);
  void utf8_byte(Performer& p, uint8_t b);
  void utf8_abort(Performer& p);
  void step(Performer& p, uint8_t b);
  void enter(Performer& p, State next);
  void leave(Performer& p);
  void clear_sequence();
  void collect(uint8_t b);
  void param_byte(uint8_t b);
  void finish_params();
  void osc_put(uint8_t b);
  void osc_dispatch(Performer& p, bool bell_terminated);

  State state_ = State::Ground;

  // UTF-8 decoding in the ground state.
  uint32_t utf8_code_ = 0;
  uint8_t utf8_needed_ = 0;
  uint8_t utf8_lower_ = 0x80;
  uint8_t utf8_upper_ = 0xBF;

  // The sequence being collected.
  Params params_;
  uint32_t param_value_ = 0;
  bool param_pending_ = false;     // a parameter byte was seen since the last separator
  bool param_subgroup_ = false;    // the pending value follows a ":"
  std::array<char, max_intermediates> intermediates_{};
  uint8_t intermediate_count_ = 0;
  bool ignoring_ = false;          // something was dropped for exceeding a limit

  std::array<char, max_osc_bytes> osc_{};
  size_t osc_len_ = 0;
};

}  // namespace vimo::core::parser
