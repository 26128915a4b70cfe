#pragma once
// The help texts `vimo` and the session tools share for the arguments they have in common, so
// both say the same of what a target may be and of how a message is typed.
#include <string_view>

namespace vimo::cli {

inline constexpr std::string_view kSendTargetHelp =
    "Session to type into: its id or the start of it, its title or a part of one (any letter case), "
    "or its grid position such as 1,2";
inline constexpr std::string_view kReadTargetHelp =
    "Session to read: its id or the start of it, its title or a part of one (any letter case), "
    "or its grid position such as 1,2";
inline constexpr std::string_view kMessageHelp =
    "The words of the message, joined by single blanks. White space at its two ends is trimmed, "
    "and Enter is typed after it";
inline constexpr std::string_view kNoEnterHelp =
    "Type the message exactly as given, not trimmed, and no Enter after it (a key alone is its byte: "
    "$'\\r' is Enter, $'\\x03' Ctrl-C)";

}  // namespace vimo::cli
