#pragma once
// The escape filter of `vimo-read`: terminal control sequences out, session text kept.
#include <string>
#include <string_view>

namespace vimo::session_tools {

// With `raw`, the text unchanged. Otherwise drops, byte by byte: a control sequence
// (ESC "[") or a character-set choice (ESC "(" / ESC ")") up to its first byte in 0x40..0x7E;
// an operating-system command (ESC "]") up to BEL or ESC "\"; the ESC of any other pair; a
// final ESC. An unterminated sequence runs to the end of the text. What is kept is returned
// as UTF-8, invalid sequences replaced by U+FFFD.
std::string strip_terminal_escapes(std::string_view text, bool raw);

}  // namespace vimo::session_tools
