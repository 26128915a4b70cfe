#pragma once
// Escape sequences taken out of outside text, read chunk by chunk on the VT parser: a
// sequence or a character cut by a read boundary is treated as if it had come whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "vimo/core/parser.hpp"

namespace vimo::core::escapes {

// What each user of session output removes.
enum class Policy : uint8_t {
  // Text read from a session, by every reader alike: what the screen's own parser takes as
  // characters. Every sequence goes whole (ESC with its intermediates and final, CSI with its
  // marker and intermediates, OSC, DCS, SOS, PM and APC strings up to ST, BEL for OSC, or the
  // ESC of the next sequence), and every control but tab and line feed goes, C1 characters
  // and DEL included. A carriage return before a line feed ends that line; one before text
  // breaks the line, so that text written over other text shows below it rather than hiding
  // it; one with nothing before it on its line, and one at the end, go. What is kept is valid
  // UTF-8 (U+FFFD for invalid bytes).
  Read,
  // Removes every sequence, the 8-bit C1 forms included, and every control character but tab,
  // line feed and carriage return.
  Relay,
  // Removes whole sequences (CSI, OSC up to BEL or ST, DCS, SOS, PM and APC up to ST, ESC with
  // intermediates and a final byte, the 8-bit introducers); control characters stay.
  Console,
};

// Where the Read policy's line stands between two chunks.
struct ReadLine {
  bool cr = false;            // a carriage return waiting for what follows it
  bool start = true;          // nothing kept on the line yet
  bool parser_known = true;   // see `Stream::resumed`
  bool known = true;
};

class Stream {
 public:
  explicit Stream(Policy policy) : policy_(policy) {}

  // Read: a stream fed from somewhere after the start of its text (the chunks before a
  // window), whose state there is not known. Once `settled`, its state is the one the whole
  // text gives, whatever came before the first byte it was fed.
  static Stream resumed(Policy policy);
  // Read: the same, fed from a place where the text is known to be read as text, not inside
  // a sequence: only the line's state is not known.
  static Stream resumed_in_text(Policy policy);
  // Read: ESC, CAN and SUB put the parser in one state whatever it was in; after that, a
  // character or a line feed puts the line in one state too.
  bool settled() const { return line_.parser_known && line_.known; }
  bool parser_known() const { return line_.parser_known; }
  // Read: outside every sequence, where only ESC can start one.
  bool in_text() const { return parser_.phase() == parser::Parser::Phase::Ground; }
  // Read: text is kept on the current line (so the next line end written ends that line).
  bool line_open() const { return !line_.start; }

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

  void read_text(std::string_view data, std::string& out);
  void run(std::string_view data, std::string& out);
  void resolve_cut(std::string& out);
  size_t plain_run(std::string_view data) const;
  size_t inert_run(std::string_view data) const;
  void ground(const Unit& u, std::string& out);
  void in_sequence(const Unit& u, std::string& out);
  void start(std::string_view introducer);
  void abandon();
  bool reading() const { return phase_ != parser::Parser::Phase::Ground; }
  Action rule(parser::Parser::Phase phase, char32_t c);
  Action string_rule(char32_t c, bool bel_ends, bool c1_st_ends);

  Policy policy_;
  parser::Parser parser_;
  parser::Parser::Phase phase_ = parser::Parser::Phase::Ground;  // the parser's, after each step
  std::string pending_;   // a character cut at the end of the last chunk
  bool string_esc_ = false;  // an ESC inside a string, which ends it when "\" follows
  ReadLine line_;  // Read: where the line stands
};

// One whole text through a fresh stream.
std::string strip(Policy policy, std::string_view text);

}  // namespace vimo::core::escapes
