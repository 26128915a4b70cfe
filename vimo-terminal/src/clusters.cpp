/*
 * Stores text of two or more characters once and lets a grid cell name it by a number carrying the
 * CLUSTER bit. Grid::intern_cluster looks the text up, reclaims unused numbers when the store has
 * grown enough, and only then adds it. Reclaiming marks the numbers still in use and empties the
 * other slots for reuse. ClusterChars holds its own copies, so an extract outlives later
 * reclaiming.
 */
#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>

#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"

namespace vimo::core::grid {

namespace {

struct CharsHash {
  size_t operator()(std::u32string_view chars) const { return std::hash<std::u32string_view>{}(chars); }
};

// A ch of 0 adds nothing, and so does a cluster whose characters are unknown; a value that is no
// Unicode scalar becomes a space.
void append_chars(std::string& out, const Cell& cell, std::u32string_view cluster) {
  if (cell.ch == 0) return;
  if (cell.ch & CLUSTER) {
    for (char32_t c : cluster) text::append_utf8(out, c);
    return;
  }
  text::append_utf8(out, is_scalar_value(cell.ch) ? char32_t(cell.ch) : U' ');
}

}  // namespace

// A number is its slot's index; a free slot is empty (a cluster has two characters or more).
// The slots are a deque so that a slot's characters stay where the map's views see them
// while slots are added and trailing ones removed (never shrink_to_fit: it moves them).
struct ClusterStore::Table {
  std::deque<std::u32string> slots;
  std::unordered_map<std::u32string_view, uint32_t, CharsHash> numbers;
  std::vector<uint32_t> free;
  size_t held = 0;

  Table() = default;
  // The map is rebuilt, not copied: its keys are views, and copied ones would point into the other
  // table's slots.
  Table(const Table& other) : slots(other.slots), free(other.free), held(other.held) {
    numbers.reserve(held);
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].empty()) numbers.emplace(slots[i], uint32_t(i));
    }
  }
  Table& operator=(const Table&) = delete;
};

ClusterStore::ClusterStore() = default;
ClusterStore::ClusterStore(const ClusterStore& other)
    : table_(other.table_ ? std::make_unique<Table>(*other.table_) : nullptr) {}
ClusterStore& ClusterStore::operator=(const ClusterStore& other) {
  if (this != &other) *this = ClusterStore(other);
  return *this;
}
ClusterStore::ClusterStore(ClusterStore&&) noexcept = default;
ClusterStore& ClusterStore::operator=(ClusterStore&&) noexcept = default;
ClusterStore::~ClusterStore() = default;

// 0 means not found; slot 0 still gives a nonzero result, since the CLUSTER bit is set.
uint32_t ClusterStore::find(std::u32string_view chars) const {
  if (!table_) return 0;
  const auto found = table_->numbers.find(chars);
  return found == table_->numbers.end() ? 0 : CLUSTER | found->second;
}

// The caller has checked with find() that the text is absent: a duplicate would take a slot the
// map never points to. Returns 0 for text under two characters or when no number is left.
uint32_t ClusterStore::add(std::u32string_view chars) {
  if (chars.size() < 2) return 0;
  if (!table_) table_ = std::make_unique<Table>();
  Table& t = *table_;
  size_t number = t.slots.size();
  if (!t.free.empty()) {
    number = t.free.back();
    t.free.pop_back();
    t.slots[number].assign(chars);
  } else {
    // An index must stay below the CLUSTER bit to be combined with it.
    if (number >= CLUSTER) return 0;
    t.slots.emplace_back(chars);
  }
  t.numbers.emplace(t.slots[number], uint32_t(number));
  t.held += 1;
  return CLUSTER | uint32_t(number);
}

std::u32string_view ClusterStore::chars(uint32_t ch) const {
  const uint32_t number = ch & ~CLUSTER;
  if (!table_ || number >= table_->slots.size()) return {};
  return table_->slots[number];
}

size_t ClusterStore::size() const { return table_ ? table_->held : 0; }

ClusterMarks ClusterStore::blank_marks() const { return ClusterMarks(table_ ? table_->slots.size() : 0, 0); }

// Slots beyond the end of marks count as unmarked and are emptied too.
void ClusterStore::keep_marked(const ClusterMarks& marks) {
  if (!table_) return;
  Table& t = *table_;
  for (size_t i = 0; i < t.slots.size(); ++i) {
    std::u32string& slot = t.slots[i];
    if (slot.empty() || (i < marks.size() && marks[i])) continue;
    // Erased first, because the map's key views the characters that the swap frees.
    t.numbers.erase(slot);
    std::u32string().swap(slot);
    t.held -= 1;
  }
  // With nothing held the table goes; otherwise some slot is filled, which stops the trimming loop
  // below.
  if (t.held == 0) {
    table_.reset();
    return;
  }
  while (t.slots.back().empty()) t.slots.pop_back();
  // Rebuilt after trimming, so no removed slot stays listed. Going downwards leaves the lowest
  // index last, where add() takes it: with slots 1 and 3 empty the list is 3, 1 and slot 1 is
  // reused first.
  t.free.clear();
  for (size_t i = t.slots.size(); i-- > 0;) {
    if (t.slots[i].empty()) t.free.push_back(uint32_t(i));
  }
}

std::u32string_view ClusterChars::chars(uint32_t ch) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), ch,
                                   [](const auto& entry, uint32_t key) { return entry.first < key; });
  return at != entries_.end() && at->first == ch ? std::u32string_view(at->second) : std::u32string_view();
}

// Entries stay sorted by ch, which the binary searches rely on; a ch already there gets its text
// replaced.
void ClusterChars::add(uint32_t ch, std::u32string_view chars) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), ch,
                                   [](const auto& entry, uint32_t key) { return entry.first < key; });
  if (at != entries_.end() && at->first == ch) {
    at->second.assign(chars);
  } else {
    entries_.emplace(at, ch, std::u32string(chars));
  }
}

void append_cell_text(std::string& out, const Cell& cell, const ClusterChars& clusters) {
  append_chars(out, cell, (cell.ch & CLUSTER) ? clusters.chars(cell.ch) : std::u32string_view());
}

void append_cell_text(std::string& out, const Cell& cell, const Grid& grid) {
  append_chars(out, cell, (cell.ch & CLUSTER) ? grid.cluster_chars(cell.ch) : std::u32string_view());
}

ClusterChars Grid::clusters_in(const Cell* cells, size_t n) const {
  ClusterChars out;
  if (clusters_.size() == 0) return out;
  std::vector<uint32_t> named;
  for (size_t i = 0; i < n; ++i) {
    if (cells[i].ch & CLUSTER) named.push_back(cells[i].ch);
  }
  // Sorted and unique, each number is copied once and add() always appends at the end.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (uint32_t ch : named) {
    if (const std::u32string_view chars = clusters_.chars(ch); !chars.empty()) out.add(ch, chars);
  }
  return out;
}

uint32_t Grid::intern_cluster(std::u32string_view chars) {
  if (const uint32_t found = clusters_.find(chars)) return found;
  // Reclaiming comes before adding: no cell names the new cluster yet, so it would be swept away
  // at once.
  if (clusters_.size() >= next_reclaim_) reclaim_clusters();
  return clusters_.add(chars);
}

// Every place that keeps a cluster number must be marked here, or its number could be reused for
// other text.
void Grid::reclaim_clusters() {
  ClusterMarks marks = clusters_.blank_marks();
  for (const Cell& c : cells_) mark_cluster(marks, c.ch);
  if (alt_screen) {
    for (const Cell& c : alt_screen->cells) mark_cluster(marks, c.ch);
  }
  scrollback.mark_clusters(marks);
  frames.mark_clusters(marks);
  mark_cluster(marks, joiner_.ch);
  mark_cluster(marks, held_.ch);
  clusters_.keep_marked(marks);
  const size_t alive = clusters_.size();
  // The store may grow by its live count, within the two bounds, before the next pass: 3000 alive,
  // if between them, gives 6000.
  next_reclaim_ = alive + std::clamp(alive, cluster_reclaim_floor, cluster_budget);
}

}  // namespace vimo::core::grid
