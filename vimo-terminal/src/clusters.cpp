#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"

namespace vimo::core::grid {

namespace {

constexpr size_t chunk_size = 256;
using Chunk = std::array<std::u32string_view, chunk_size>;

// Looks a cluster up by a view of its characters, without building a string first.
struct CharsHash {
  using is_transparent = void;
  size_t operator()(std::u32string_view chars) const { return std::hash<std::u32string_view>{}(chars); }
};

// Numbers are handed out under the mutex; a number's characters never change or move once
// handed out (they live in the map's nodes), so readers on any thread look them up without it.
struct ClusterTable {
  std::mutex mutex;
  std::unordered_map<std::u32string, uint32_t, CharsHash, std::equal_to<>> numbers;
  std::array<std::atomic<Chunk*>, max_clusters / chunk_size> chunks{};
};

ClusterTable& table() {
  // Never destroyed: reader threads may still print while the process exits.
  static ClusterTable* const instance = new ClusterTable;
  return *instance;
}

}  // namespace

uint32_t intern_cluster(std::u32string_view chars) {
  ClusterTable& t = table();
  std::lock_guard lock(t.mutex);
  if (auto found = t.numbers.find(chars); found != t.numbers.end()) return CLUSTER | found->second;
  const size_t number = t.numbers.size();
  if (number >= max_clusters) return 0;
  Chunk* chunk = t.chunks[number / chunk_size].load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = new Chunk{};
    t.chunks[number / chunk_size].store(chunk, std::memory_order_release);
  }
  const auto inserted = t.numbers.emplace(std::u32string(chars), uint32_t(number)).first;
  (*chunk)[number % chunk_size] = inserted->first;
  return CLUSTER | uint32_t(number);
}

std::u32string_view cluster_chars(uint32_t ch) {
  const uint32_t number = ch & ~CLUSTER;
  if (number >= max_clusters) return {};
  const Chunk* chunk = table().chunks[number / chunk_size].load(std::memory_order_acquire);
  return chunk ? (*chunk)[number % chunk_size] : std::u32string_view();
}

void append_cell_text(std::string& out, const Cell& cell) {
  if (cell.ch == 0) return;
  if (cell.ch & CLUSTER) {
    for (char32_t c : cluster_chars(cell.ch)) text::append_utf8(out, c);
    return;
  }
  text::append_utf8(out, is_scalar_value(cell.ch) ? char32_t(cell.ch) : U' ');
}

}  // namespace vimo::core::grid
