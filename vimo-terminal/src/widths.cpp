#include <locale.h>
#include <utf8proc.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "vimo/core/grid.hpp"

namespace vimo::core::grid {

namespace {

constexpr size_t kBlockSize = 256;
constexpr size_t kBlocks = 0x110000 / kBlockSize;
using Block = std::array<int8_t, kBlockSize>;

// Every code point's width in two steps: its block of 256, then its place in the block. Most
// blocks are alike (all 1, all unassigned), so few distinct blocks are kept.
struct WidthTable {
  std::array<uint16_t, kBlocks> block_of{};
  std::vector<Block> blocks;
  int at(char32_t c) const { return blocks[block_of[c / kBlockSize]][c % kBlockSize]; }
};

// A code point the C library gives no width (unassigned, a line or paragraph separator)
// takes no column, as terminals show it; it joins the cell before, so read text keeps it.
int8_t cell_width(int w) { return int8_t(std::clamp(w, 0, 2)); }

// The widths the C library gives in a UTF-8 locale: what ncurses, readline and editors
// compute to place text, and what tmux shows. Without that locale, the Unicode tables'.
WidthTable build_width_table() {
  WidthTable table;
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  const locale_t previous = utf8 ? uselocale(utf8) : locale_t(0);
  std::map<Block, uint16_t> numbers;
  for (size_t b = 0; b < kBlocks; ++b) {
    Block block;
    for (size_t i = 0; i < kBlockSize; ++i) {
      const auto c = char32_t(b * kBlockSize + i);
      block[i] = cell_width(utf8 ? wcwidth(wchar_t(c)) : utf8proc_charwidth(utf8proc_int32_t(c)));
    }
    const auto [found, added] = numbers.try_emplace(block, uint16_t(table.blocks.size()));
    if (added) table.blocks.push_back(block);
    table.block_of[b] = found->second;
  }
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return table;
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0xA0) return 1;
  if (c > 0x10FFFF) return 1;
  static const WidthTable table = build_width_table();
  return table.at(c);
}

}  // namespace vimo::core::grid
