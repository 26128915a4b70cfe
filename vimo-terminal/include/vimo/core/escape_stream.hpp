#pragma once
// Escape sequences taken out of outside text, read chunk by chunk on the VT parser: a
// sequence or a character cut by a read boundary is treated as if it had come whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "vimo/core/parser.hpp"

namespace vimo::core::escapes {

// What each reader of session output removes; the readers' outputs are fixed apart.
enum class Policy : uint8_t {
  // Removes ESC "[" [0-9;]* and a letter, ESC "[" "?" [0-9;]* and h, l or m, ESC "]" up to BEL
  // or ESC "\" within one line, ESC "(" or ")" and one of A B 0 1 2, and ESC ">", "=" or "<";
  // every other ESC stays as text.
  Pattern,
  // Removes ESC "[", "(" or ")" up to the first byte 0x40-0x7E, ESC "]" up to BEL or ESC "\",
  // and the lone ESC of any other pair; what is kept comes out as valid UTF-8 (U+FFFD for
  // invalid bytes).
  Reader,
  // Removes every sequence, the 8-bit C1 forms included, and every control character but tab,
  // line feed and carriage return.
  Relay,
  // Removes whole sequences (CSI, OSC up to BEL or ST, DCS, SOS, PM and APC up to ST, ESC with
  // intermediates and a final byte, the 8-bit introducers); control characters stay.
  Console,
};

class Stream {
 public:
  explicit Stream(Policy policy) : policy_(policy) {}

  // Appends to `out` what the policy keeps of `bytes`; an unfinished sequence or character
  // waits for the next call.
  void feed(std::string_view bytes, std::string& out);
  // Ends the text: what still waits is resolved as the policy treats unfinished input.
  void finish(std::string& out);

 private:
  struct Unit {
    char32_t code;  // kInvalid for a malformed piece
    std::string_view bytes;
  };
  enum class Action : uint8_t { Feed, Swallow, End, Break, Restart };

  void run(std::string_view data, std::string& out);
  void resolve_cut(std::string& out);
  size_t plain_run(std::string_view data) const;
  size_t inert_run(std::string_view data) const;
  void ground(const Unit& u, std::string& out);
  void in_sequence(const Unit& u, std::string& out);
  void start(std::string_view raw, std::string_view introducer);
  void abandon();
  void remember(std::string_view raw);
  bool reading() const { return phase_ != parser::Parser::Phase::Ground; }
  void complete(std::string& out);
  void broken(std::string& out);
  void settle(std::string& out, size_t mark, bool final);
  Action rule(parser::Parser::Phase phase, char32_t c);
  Action string_rule(char32_t c, bool bel_ends, bool c1_st_ends, bool lf_breaks);

  Policy policy_;
  parser::Parser parser_;
  parser::Parser::Phase phase_ = parser::Parser::Phase::Ground;  // the parser's, after each step
  std::string pending_;   // a character cut at the end of the last chunk
  std::string sequence_;  // Pattern: the bytes of the sequence being read
  bool string_esc_ = false;  // an ESC inside a string, which ends it when "\" follows
  std::string kept_;      // Reader: a kept character cut at the end of the last chunk
};

// One whole text through a fresh stream.
std::string strip(Policy policy, std::string_view text);

}  // namespace vimo::core::escapes
