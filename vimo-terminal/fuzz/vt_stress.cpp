// vt_stress_asan [--inputs N] [--cap-seconds S] [--seed N]
// Seeded random and mutated terminal output through parser, performer and grid; built with
// ASan and UBSan. Runs exactly N inputs, the same ones for a seed on every machine; S seconds
// only cap the run, and reaching the cap is a failure that says so.
#include <algorithm>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/vt_check.hpp"
#include "vimo/cli.hpp"
#include "vimo/text.hpp"

namespace {

using Rng = std::mt19937_64;

const char* const kFinals = "ABCDEFGHIJKLMPSTXZ@`abdefghlmnpqrstuc";
const char* const kTokens[] = {
    "\x1b[?1049h", "\x1b[?1049l", "\x1b[?25l", "\x1b[?1;25h", "\x1b[?47h", "\x1b[?47l", "\x1b" "7", "\x1b" "8",
    "\x1b#8", "\x1b[s", "\x1b[u", "\x1b[2J", "\x1b[K", "\x1b[r", "\x1b[3;5r", "\x1b[38;5;196m",
    "\x1b[38:2:10:20:30m", "\x1b[48;2;1;2;3m", "\x1b[0m", "\x1b]0;title\x07", "\x1b]2;a;b\x1b\\",
    "\x1bP1;2qdata\x1b\\", "\x1b_apc\x1b\\", "\r\n", "\t", "\b", "\x07", "e\xcc\x81", "\xe4\xb8\x80",
    "\xf0\x9f\x98\x80", "\xe2\x80\x8b", "\xcc\x81", "\xc3", "\xe4\xb8", "\xff", "\x7f", "\x18", "\x1a",
    "\x1b" "c", "\x1b[!p", "\x1b" "D", "\x1b" "E", "\x1b" "H", "\x1b" "M", "\x1b(0", "\x1b(B", "\x1b)0", "\x0e",
    "\x0f", "\x1b[?6h", "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b[3g", "\x1b[g",
    "\x1b[?1047h", "\x1b[?1047l", "\x1b[3J", "\x1b[1J", "\x1b[1K", "\x1b[2K", "\x1b[65535b", "\x1b[65535@",
    "\x1b[65535P", "\x1b[65535L", "\x1b[65535M", "\x1b[65535X", "\x1b[65535S", "\x1b[65535T", "\x1b[65535I",
    "\x1b[65535Z", "\x1b[4:3m", "\x1b[38:2::1:2:3m", "\x1b[58:5:1m", "\x1b[2;65535r",
    // Pieces of grapheme clusters, and C1 controls raw and encoded.
    "\xe2\x80\x8d", "\xef\xb8\x8f", "\xef\xb8\x8e", "\xf0\x9f\x91\xa8", "\xf0\x9f\x91\xa9", "\xf0\x9f\x8f\xbd",
    "\xe2\x9d\xa4", "\xf0\x9f\x87\xaf", "\xe0\xa4\x95", "\xe0\xa5\x8d", "\xe0\xa4\xbe", "\xe1\x84\x80",
    "\xe1\x85\xa1", "\xcd\xb8", "\xc2\x9b", "\xc2\x90", "\xc2\x9d", "\x9b", "\x9c", "\x85",
};

// A base and a run of joining characters, now and then longer than a cell keeps.
std::string random_cluster(Rng& rng) {
  static const char* const bases[] = {"q", "e", " ", "\xe4\xb8\x80", "\xe2\x9d\xa4", "\xf0\x9f\x91\xa8"};
  static const char* const joiners[] = {"\xcc\x81", "\xcc\xa3", "\xe2\x80\x8d", "\xef\xb8\x8f", "\xef\xb8\x8e",
                                        "\xf0\x9f\x91\xa9", "\xf0\x9f\x8f\xbd", "\xe2\x80\x8b"};
  std::string s = bases[rng() % std::size(bases)];
  const size_t run = rng() % 8 == 0 ? 20 + rng() % 300 : rng() % 6;
  for (size_t i = 0; i < run; ++i) s += joiners[rng() % std::size(joiners)];
  return s;
}

std::string random_csi(Rng& rng) {
  std::string s = "\x1b[";
  if (rng() % 4 == 0) s += "?>=!"[rng() % 4];
  int params = int(rng() % 40);
  for (int i = 0; i < params; ++i) {
    if (i) s += (rng() % 5 == 0) ? ':' : ';';
    if (rng() % 6) s += std::to_string(rng() % (rng() % 3 == 0 ? 100000 : 300));
  }
  if (rng() % 10 == 0) s += " $"[rng() % 2];
  s += kFinals[rng() % std::strlen(kFinals)];
  return s;
}

std::string random_input(Rng& rng) {
  std::string s;
  int tokens = int(rng() % 200);
  for (int i = 0; i < tokens; ++i) {
    switch (rng() % 7) {
      case 0: s += random_csi(rng); break;
      case 1: s += kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]; break;
      case 2:
        for (int k = int(rng() % 50); k > 0; --k) s += char(0x20 + rng() % 95);
        break;
      case 3: s += "\n"; break;
      case 4: s += "\x1b]" + std::to_string(rng() % 3) + ";" + std::string(rng() % 1500, 'x') + "\x07"; break;
      case 5: s += random_cluster(rng); break;
      default:
        for (int k = int(rng() % 8); k > 0; --k) s += char(rng() % 256);
        break;
    }
  }
  return s;
}

void mutate(Rng& rng, std::string& s) {
  int edits = 1 + int(rng() % 8);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0: s[at] = char(rng() % 256); break;
      case 1: s.erase(at, 1 + rng() % 4); break;
      default: s.insert(at, 1, char(rng() % 256)); break;
    }
  }
}

// An ideograph with one mark, distinct for each n below 500,000.
std::string distinct_cluster(size_t n) {
  std::string out;
  vimo::text::append_utf8(out, char32_t(0x4E00 + n % 20000));
  vimo::text::append_utf8(out, char32_t(0x300 + n / 20000));
  return out;
}

// More distinct clusters than a grid's budget, all held by its scrollback: each reads back.
void past_the_budget() {
  using namespace vimo::core;
  grid::Grid g(200, 4);
  std::vector<std::string> lines(1);
  for (size_t n = 0; n < grid::cluster_budget + 500; ++n) {
    if (n > 0 && n % 100 == 0) lines.emplace_back();
    lines.back() += distinct_cluster(n);
  }
  std::string input;
  for (const std::string& line : lines) input += line + "\r\n";
  vimo::core::fuzz::feed(g, input);
  vimo::core::fuzz::check_invariants(g);
  const auto text_of = [&](const grid::Cell* cells) {
    std::string text;
    for (size_t c = 0; c < g.cols; ++c) grid::append_cell_text(text, cells[c], g);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  std::vector<std::string> held;
  for (size_t i = 0; i < g.scrollback.size(); ++i) held.push_back(text_of(g.scrollback[i].data()));
  for (uint16_t r = 0; r < g.rows; ++r) held.push_back(text_of(g.row_data(r)));
  lines.emplace_back();  // the row the cursor ended on
  if (held.size() < lines.size() || !std::equal(lines.begin(), lines.end(), held.end() - ptrdiff_t(lines.size())))
    vimo::core::fuzz::fail("a cluster past the budget changed");
}

// One grid fed every input and new clusters besides, so that its store fills and reclaims;
// whatever it holds must still name stored clusters.
struct LastingGrid {
  vimo::core::grid::Grid grid{40, 12};
  size_t next_cluster = 0;
  size_t reclaims = 0;

  void feed(Rng& rng, std::string_view input) {
    std::string more(input);
    for (int k = 0; k < 40; ++k) more += distinct_cluster(next_cluster++ % 400000) + (rng() % 9 ? "" : "\r\n");
    const size_t stored = grid.clusters_stored();
    vimo::core::fuzz::feed(grid, more);
    if (grid.clusters_stored() < stored) reclaims += 1;
    if (rng() % 8 == 0) grid.capture_viewport_frame();
  }
  void check() const {
    using vimo::core::fuzz::check_cells;
    vimo::core::fuzz::check_invariants(grid);
    for (size_t i = 0; i < grid.scrollback.size(); ++i) check_cells(grid, grid.scrollback[i], grid.cols);
    for (size_t i = 0; i < grid.frames.size(); ++i) check_cells(grid, grid.frames[i], grid.cols);
  }
};

}  // namespace

int main(int argc, char** argv) {
  vimo::cli::Command cmd("vt_stress_asan");
  cmd.about("Seeded random and mutated terminal output through parser, performer and grid.");
  cmd.option("inputs", "N").count().default_value("1500");
  cmd.option("cap-seconds", "S").count().default_value("240");
  cmd.option("seed", "N").count().default_value("20240601");
  const vimo::cli::Outcome outcome = vimo::cli::parse(cmd, argc, argv);
  if (const auto* exit = std::get_if<vimo::cli::Exit>(&outcome)) return vimo::cli::print_exit(*exit);
  const vimo::cli::Matches& m = std::get<vimo::cli::Matches>(outcome);
  const uint64_t inputs = *m.count("inputs"), cap_seconds = *m.count("cap-seconds"), seed = *m.count("seed");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto cap = start + std::chrono::seconds(std::min<uint64_t>(cap_seconds, uint64_t(1) << 32));
  Rng rng(seed);
  past_the_budget();
  LastingGrid lasting;
  std::string previous;
  for (uint64_t done = 0; done < inputs; ++done) {
    if (Clock::now() >= cap) {
      std::fprintf(stderr, "vt_stress: the cap of %" PRIu64 " s was reached after %" PRIu64 " of %" PRIu64
                   " inputs (seed %" PRIu64 ")\n", cap_seconds, done, inputs, seed);
      return 1;
    }
    // The first three bytes choose the grid's size and the piece length; only what follows
    // them is mutated, so a mutation never eats into them.
    std::string input;
    for (int k = 0; k < 3; ++k) input += char(rng() % 256);
    std::string body;
    if (!previous.empty() && rng() % 2) {
      body = previous;
      mutate(rng, body);
    } else {
      body = random_input(rng);
    }
    input += body;
    vimo::core::fuzz::exercise(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    lasting.feed(rng, body);
    if (done % 64 == 0) lasting.check();
    previous = std::move(body);
  }
  lasting.check();
  if (inputs >= 200 && lasting.reclaims == 0) vimo::core::fuzz::fail("cluster storage never reclaimed");
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("vt_stress: %" PRIu64 " inputs in %.1f s (cap %" PRIu64 " s), seed %" PRIu64
              ", %zu reclaims of cluster storage, clean\n", inputs, took, cap_seconds, seed, lasting.reclaims);
  return 0;
}
