#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "vimo/core/grid.hpp"

namespace vimo::core::grid {

namespace {

// Byte layout: Header, then the styles, the runs and the characters, each packed tight.
struct Header {
  uint16_t width;   // cells the line had
  uint16_t used;    // cells before the trailing blanks
  uint16_t styles;
  uint16_t runs;
  uint16_t chars;
  uint8_t char_bytes;
  uint8_t zero;
};
static_assert(sizeof(Header) == 12);

struct Style {
  uint32_t fg, bg, attrs;
};
static_assert(sizeof(Style) == 12);

// `count` units of one style; with PAIRED set each unit is a wide character followed by its
// right half {0, fg, bg, WIDE_SPACER}, and only the wide character's ch is stored.
struct Run {
  uint16_t count;
  uint16_t style;
};
static_assert(sizeof(Run) == 4);

constexpr uint16_t PAIRED = 0x8000;
constexpr uint16_t COUNT_MASK = 0x7FFF;
constexpr size_t max_width = 0xFFFF;  // a grid row never has more columns
// How far back a new run looks for a style the line already lists. Colours mostly alternate
// among a few; a bounded look keeps lines with many colours linear to pack.
constexpr size_t style_lookback = 4;

struct Scratch {
  std::vector<Style> styles;
  std::vector<Run> runs;
  std::vector<uint32_t> chars;
};

Header header_of(const uint8_t* bytes) {
  Header h{};
  if (bytes) std::memcpy(&h, bytes, sizeof h);
  return h;
}

size_t size_of(const Header& h) {
  return sizeof(Header) + size_t(h.styles) * sizeof(Style) + size_t(h.runs) * sizeof(Run) +
         size_t(h.chars) * h.char_bytes;
}

template <class Ch>
size_t unpack_runs(const uint8_t* bytes, const Header& h, Cell* out, size_t limit) {
  const uint8_t* styles = bytes + sizeof(Header);
  const uint8_t* runs = styles + size_t(h.styles) * sizeof(Style);
  const uint8_t* chars = runs + size_t(h.runs) * sizeof(Run);
  size_t pos = 0;
  for (size_t r = 0; r < h.runs && pos < limit; ++r) {
    Run run;
    std::memcpy(&run, runs + r * sizeof(Run), sizeof run);
    Style st;
    std::memcpy(&st, styles + size_t(run.style) * sizeof(Style), sizeof st);
    const bool paired = run.count & PAIRED;
    for (size_t k = run.count & COUNT_MASK; k > 0 && pos < limit; --k) {
      Ch ch;
      std::memcpy(&ch, chars, sizeof ch);
      chars += sizeof ch;
      out[pos++] = Cell{uint32_t(ch), st.fg, st.bg, st.attrs};
      if (paired && pos < limit) out[pos++] = Cell{0, st.fg, st.bg, WIDE_SPACER};
    }
  }
  return pos;
}

template <class Ch>
void narrow_chars(uint8_t* out, const uint32_t* chars, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Ch ch = Ch(chars[i]);
    std::memcpy(out + i * sizeof ch, &ch, sizeof ch);
  }
}

}  // namespace

PackedLine::PackedLine(const Cell* cells, size_t width) {
  width = std::min(width, max_width);
  size_t used = width;
  while (used > 0 && cells[used - 1] == BLANK) --used;

  // Rows of up to 512 columns pack on the stack; wider ones use a buffer kept per thread.
  constexpr size_t stack_cells = 512;
  Style stack_styles[stack_cells];
  Run stack_runs[stack_cells];
  uint32_t stack_chars[stack_cells];
  Style* styles = stack_styles;
  Run* runs = stack_runs;
  uint32_t* chars = stack_chars;
  if (used > stack_cells) {
    thread_local Scratch scratch;
    if (scratch.runs.size() < used) {
      scratch.styles.resize(used);
      scratch.runs.resize(used);
      scratch.chars.resize(used);
    }
    styles = scratch.styles.data();
    runs = scratch.runs.data();
    chars = scratch.chars.data();
  }
  size_t nstyles = 0, nruns = 0, nchars = 0;
  uint32_t all_chars = 0;
  auto same_style = [](const Cell& a, const Cell& b) { return a.fg == b.fg && a.bg == b.bg && a.attrs == b.attrs; };
  auto is_pair = [&](size_t i) {
    return i + 1 < used && cells[i + 1] == Cell{0, cells[i].fg, cells[i].bg, WIDE_SPACER};
  };
  for (size_t i = 0; i < used;) {
    const Cell& c = cells[i];
    const Style style{c.fg, c.bg, c.attrs};
    size_t index = nstyles;
    for (size_t back = 1; back <= std::min(nstyles, style_lookback); ++back) {
      const Style& s = styles[nstyles - back];
      if (s.fg == style.fg && s.bg == style.bg && s.attrs == style.attrs) {
        index = nstyles - back;
        break;
      }
    }
    if (index == nstyles) styles[nstyles++] = style;

    // Take every following cell of the same style and kind; one style change ends the run.
    const size_t first_char = nchars;
    const bool paired = (c.attrs & WIDE) && is_pair(i);
    if (!(c.attrs & WIDE)) {
      for (; i < used && same_style(cells[i], c); ++i) {
        chars[nchars++] = cells[i].ch;
        all_chars |= cells[i].ch;
      }
    } else {
      for (; i < used && same_style(cells[i], c) && is_pair(i) == paired; i += paired ? 2 : 1) {
        chars[nchars++] = cells[i].ch;
        all_chars |= cells[i].ch;
      }
    }
    for (size_t units = nchars - first_char; units > 0;) {
      const size_t n = std::min<size_t>(units, COUNT_MASK);
      runs[nruns++] = Run{uint16_t(n | (paired ? PAIRED : 0)), uint16_t(index)};
      units -= n;
    }
  }

  const uint8_t char_bytes = all_chars <= 0xFF ? 1 : all_chars <= 0xFFFF ? 2 : 4;
  const Header h{uint16_t(width), uint16_t(used), uint16_t(nstyles), uint16_t(nruns), uint16_t(nchars), char_bytes, 0};
  bytes_.reset(new uint8_t[size_of(h)]);
  uint8_t* p = bytes_.get();
  std::memcpy(p, &h, sizeof h);
  p += sizeof h;
  std::memcpy(p, styles, nstyles * sizeof(Style));
  p += nstyles * sizeof(Style);
  std::memcpy(p, runs, nruns * sizeof(Run));
  p += nruns * sizeof(Run);
  switch (char_bytes) {
    case 1: narrow_chars<uint8_t>(p, chars, nchars); break;
    case 2: narrow_chars<uint16_t>(p, chars, nchars); break;
    default: std::memcpy(p, chars, nchars * sizeof(uint32_t)); break;
  }
}

PackedLine::PackedLine(const PackedLine& other) {
  if (!other.bytes_) return;
  size_t n = other.byte_size();
  bytes_.reset(new uint8_t[n]);
  std::memcpy(bytes_.get(), other.bytes_.get(), n);
}

PackedLine& PackedLine::operator=(const PackedLine& other) {
  if (this != &other) *this = PackedLine(other);
  return *this;
}

size_t PackedLine::size_of_bytes(const uint8_t* bytes) { return bytes ? size_of(header_of(bytes)) : 0; }

size_t PackedLine::width_of(const uint8_t* bytes) { return header_of(bytes).width; }

void PackedLine::unpack_bytes(const uint8_t* bytes, Cell* out, size_t n) {
  const Header h = header_of(bytes);
  const size_t limit = std::min<size_t>(n, h.used);
  size_t pos = 0;
  if (limit > 0) {
    switch (h.char_bytes) {
      case 1: pos = unpack_runs<uint8_t>(bytes, h, out, limit); break;
      case 2: pos = unpack_runs<uint16_t>(bytes, h, out, limit); break;
      default: pos = unpack_runs<uint32_t>(bytes, h, out, limit); break;
    }
  }
  std::fill(out + pos, out + n, BLANK);
}

std::vector<Cell> PackedLine::cells_of(const uint8_t* bytes) {
  std::vector<Cell> out(width_of(bytes));
  unpack_bytes(bytes, out.data(), out.size());
  return out;
}

void PackedLine::mark_clusters(const uint8_t* bytes, ClusterMarks& marks) {
  const Header h = header_of(bytes);
  // A cluster's ch has its top bit set, so only a line of 4-byte characters can name one.
  if (h.char_bytes != 4) return;
  const uint8_t* chars = bytes + sizeof(Header) + size_t(h.styles) * sizeof(Style) + size_t(h.runs) * sizeof(Run);
  for (size_t i = 0; i < h.chars; ++i) {
    uint32_t ch;
    std::memcpy(&ch, chars + i * sizeof ch, sizeof ch);
    mark_cluster(marks, ch);
  }
}

bool PackedLine::operator==(const PackedLine& other) const {
  const size_t n = byte_size();
  return n == other.byte_size() && (n == 0 || std::memcmp(bytes_.get(), other.bytes_.get(), n) == 0);
}

namespace {
// Large enough that a full scrollback of ordinary lines takes a few dozen blocks, small
// enough that the partly used blocks at either end cost little.
constexpr size_t kScrollbackBlockBytes = 64 * 1024;

size_t page_rounded(size_t n) {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

void UnmapBytes::operator()(uint8_t* bytes) const { ::munmap(bytes, length); }

Scrollback::Scrollback(const Scrollback& other) {
  for (const uint8_t* line : other.lines_) append(line, PackedLine::size_of_bytes(line));
}

Scrollback& Scrollback::operator=(const Scrollback& other) {
  if (this != &other) *this = Scrollback(other);
  return *this;
}

Scrollback::Block Scrollback::take_block(size_t n) {
  if (spare_ && spare_->capacity >= n) {
    Block block = std::move(*spare_);
    spare_.reset();
    block.used = 0;
    block.lines = 0;
    return block;
  }
  Block block;
  block.capacity = page_rounded(std::max(kScrollbackBlockBytes, n));
  void* at = ::mmap(nullptr, block.capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  block.bytes = std::unique_ptr<uint8_t, UnmapBytes>(static_cast<uint8_t*>(at), UnmapBytes{block.capacity});
  return block;
}

void Scrollback::append(const uint8_t* bytes, size_t n) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) blocks_.push_back(take_block(n));
  Block& block = blocks_.back();
  uint8_t* at = block.bytes.get() + block.used;
  std::memcpy(at, bytes, n);
  block.used += n;
  block.lines += 1;
  lines_.push_back(at);
}

void Scrollback::push_back(const Cell* line, size_t width) {
  const PackedLine packed(line, width);
  append(packed.data(), packed.byte_size());
}

void Scrollback::pop_front() {
  lines_.pop_front();
  // Lines go in and out in order, so the oldest line lives in the oldest block.
  Block& front = blocks_.front();
  if (--front.lines > 0) return;
  if (blocks_.size() > 1) {
    // Only a block of the usual size is worth keeping; a very wide line's own block goes.
    if (front.capacity == page_rounded(kScrollbackBlockBytes)) spare_ = std::move(front);
    blocks_.pop_front();
  } else {
    front.used = 0;
  }
}

void Scrollback::clear() {
  lines_.clear();
  blocks_.clear();
  spare_.reset();
}

bool Scrollback::operator==(const Scrollback& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    const size_t n = PackedLine::size_of_bytes(lines_[i]);
    if (n != PackedLine::size_of_bytes(other.lines_[i]) || std::memcmp(lines_[i], other.lines_[i], n) != 0) return false;
  }
  return true;
}

void Scrollback::mark_clusters(ClusterMarks& marks) const {
  for (const uint8_t* line : lines_) PackedLine::mark_clusters(line, marks);
}

void FrameHistory::mark_clusters(ClusterMarks& marks) const {
  const Frame* prev = nullptr;
  for (const Frame& frame : frames_) {
    for (size_t r = 0; r < frame.size(); ++r) {
      // A row the previous frame shares is marked already.
      if (prev && r < prev->size() && (*prev)[r] == frame[r]) continue;
      PackedLine::mark_clusters(frame[r]->data(), marks);
    }
    prev = &frame;
  }
}

void FrameHistory::push_back(const std::vector<Cell>& cells, uint16_t cols) {
  Frame frame;
  const size_t rows = cols ? cells.size() / cols : 0;
  frame.reserve(rows);
  const Frame* prev = frames_.empty() ? nullptr : &frames_.back();
  for (size_t r = 0; r < rows; ++r) {
    PackedLine line(cells.data() + r * cols, cols);
    if (prev && prev->size() == rows && *(*prev)[r] == line) {
      frame.push_back((*prev)[r]);
    } else {
      frame.push_back(std::make_shared<const PackedLine>(std::move(line)));
    }
  }
  frames_.push_back(std::move(frame));
}

std::vector<Cell> FrameHistory::unpack(const Frame& frame) {
  size_t total = 0;
  for (const auto& line : frame) total += line->width();
  std::vector<Cell> out(total);
  size_t pos = 0;
  for (const auto& line : frame) {
    line->unpack(out.data() + pos, line->width());
    pos += line->width();
  }
  return out;
}

}  // namespace vimo::core::grid
