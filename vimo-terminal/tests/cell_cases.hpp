#pragma once
// Byte streams about what becomes a cell: code points that share a cell and the controls
// that must never be stored. Each can be replayed at its size through the screen and through
// another terminal; `tmux_differs` says why tmux 3.3a shows a case otherwise.
#include <cstdint>
#include <string_view>

namespace vimo::core::test_support {

struct CellCase {
  const char* name;
  std::string_view bytes;
  uint16_t cols;
  uint16_t rows;
  const char* tmux_differs = nullptr;
};

inline constexpr const char* kTmuxNoWrapJoin =
    "with auto-wrap off tmux joins a zero-width code point to the cell before the cursor, which on the last "
    "column is the one before the character just written; here it joins the character it follows (xterm)";

// clang-format off
inline constexpr CellCase kCellCases[] = {
    // Clusters: a cell keeps every mark, joiner and selector after its base, as printed; each
    // code point takes the columns wcwidth gives it.
    {"mark without a composed form", "q\xcc\x81|", 20, 4},
    {"mark with a composed form", "a\xcc\x80|", 20, 4},
    {"two marks", "e\xcc\x81\xcc\x81|", 20, 4},
    {"virama conjunct", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7|", 20, 4},
    {"spacing vowel sign", "\xe0\xa4\x95\xe0\xa4\xbe|", 20, 4},
    {"hangul jamo", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8|", 20, 4},
    {"zwj family of three",
     "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7|", 20, 4},
    {"zwj family of four",
     "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6|", 20, 4,
     "tmux keeps 21 bytes a cell and drops the last member"},
    {"zwj after a letter", "a\xe2\x80\x8d" "b|", 20, 4,
     "tmux drops a ZWJ that no wide character follows; here it stays in the cell it joined"},
    {"zwj joins an emoji to a letter", "a\xe2\x80\x8d\xf0\x9f\x91\xa9|", 20, 4},
    {"zwj after vs16", "\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x94\xa5|", 20, 4},
    {"vs16 keeps an emoji narrow", "\xe2\x9d\xa4\xef\xb8\x8f|", 20, 4},
    {"vs16 over a line", "De\x1b[H\xe2\x9d\xa4\xef\xb8\x8f", 20, 4},
    {"vs15 keeps a wide emoji wide", "\xf0\x9f\x98\x80\xef\xb8\x8e|", 20, 4},
    {"skin tone modifier", "\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd|", 20, 4},
    {"skin tone modifier before a letter", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdX", 20, 4},
    {"skin tone modifier kept under an overwrite", "\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbb\x1b[GO", 20, 4},
    {"code point without a width", "a\xcd\xb8" "b|", 20, 4,
     "tmux drops a code point wcwidth gives no width; here it joins the cell before, taking no column"},
    {"regional indicator pair", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5|", 20, 4},
    {"zero width space joins", "a\xe2\x80\x8b" "b|", 20, 4},
    {"mark after a wide character", "\xe4\xb8\x80\xcc\x81|", 20, 4},
    {"mark at column 0 is dropped", "ab\r\xcc\x81|", 20, 4},
    {"mark after a cursor move", "qb\r\x1b[C\xcc\x81|", 20, 4},
    {"mark on a blank cell", "q\x1b[2C\xcc\x81|", 20, 4},
    {"mark in pending wrap", "abcdefghij\xcc\x81|", 10, 3},
    {"zwj sequence in pending wrap", "abcdefgh\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9|", 10, 3},
    {"vs16 in the last column", "abcdefghi\xe2\x9d\xa4\xef\xb8\x8f|", 10, 3},
    // With auto-wrap off the cursor stays on the last column after writing there; what
    // follows still joins the character just written, not the one before it.
    {"mark in the last column without auto-wrap", "\x1b[?7l\x1b[1;9Hxe\xcc\x81", 10, 3, kTmuxNoWrapJoin},
    {"zwj sequence in the last columns without auto-wrap",
     "\x1b[?7l\x1b[1;9Hx\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x94\xa5", 10, 3, kTmuxNoWrapJoin},
    {"mark after a wide character in the last columns without auto-wrap",
     "\x1b[?7l\x1b[1;9H\xe4\xb8\x80\xcc\x81", 10, 3},
    {"mark after printing up to the last column", "\x1b[?7l\x1b[1;10Hy\x1b[?7h\r123456789\xcc\x81", 10, 3},
    {"cluster overwritten", "q\xcc\x81\rX", 20, 4},
    {"cluster scrolled off", "q\xcc\x81\r\n\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\r\nz\r\n", 10, 2},
    {"long mark run",
     "q\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81"
     "\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81"
     "\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81"
     "\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81|", 20, 4,
     "tmux keeps 21 bytes a cell; here a cell keeps 32 characters"},
    {"mark after a dropped c1", "q\xc2\x90\xcc\x81|", 20, 4},

    // Controls: only characters become cells.
    {"raw c1 csi", "A\x9b" "31mB|", 20, 4},
    {"encoded c1 csi", "A\xc2\x9b" "31mB|", 20, 4},
    {"every raw c1",
     "a\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f"
     "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f" "b|", 20, 4},
    {"every encoded c1",
     "a\xc2\x80\xc2\x81\xc2\x82\xc2\x83\xc2\x84\xc2\x85\xc2\x86\xc2\x87\xc2\x88\xc2\x89\xc2\x8a\xc2\x8b"
     "\xc2\x8c\xc2\x8d\xc2\x8e\xc2\x8f\xc2\x90\xc2\x91\xc2\x92\xc2\x93\xc2\x94\xc2\x95\xc2\x96\xc2\x97"
     "\xc2\x98\xc2\x99\xc2\x9a\xc2\x9b\xc2\x9c\xc2\x9d\xc2\x9e\xc2\x9f" "b|", 20, 4},
    {"del", "abc\x7f" "def|", 20, 4},
    {"uninterpreted c0",
     "a\x01\x02\x03\x04\x05\x06\x10\x11\x12\x13\x14\x15\x16\x17\x19\x1c\x1d\x1e\x1f" "b|", 20, 4},
    {"stray continuation byte", "a\xa0" "b|", 20, 4, "tmux drops invalid UTF-8; here it shows as U+FFFD"},
};
// clang-format on

}  // namespace vimo::core::test_support
