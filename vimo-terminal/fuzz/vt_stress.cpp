// vt_stress_asan [--iterations N] [--seconds S] [--seed N]
// Seeded random and mutated terminal output through parser, performer and grid; built with
// ASan and UBSan. Stops after N iterations or S seconds, whichever comes first.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/vt_check.hpp"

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
};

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
    switch (rng() % 6) {
      case 0: s += random_csi(rng); break;
      case 1: s += kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]; break;
      case 2:
        for (int k = int(rng() % 50); k > 0; --k) s += char(0x20 + rng() % 95);
        break;
      case 3: s += "\n"; break;
      case 4: s += "\x1b]" + std::to_string(rng() % 3) + ";" + std::string(rng() % 1500, 'x') + "\x07"; break;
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

}  // namespace

int main(int argc, char** argv) {
  unsigned long iterations = 4000, seconds = 4, seed = 20240601;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--iterations") iterations = v;
    else if (arg == "--seconds") seconds = v;
    else if (arg == "--seed") seed = v;
    else {
      std::fprintf(stderr, "usage: vt_stress_asan [--iterations N] [--seconds S] [--seed N]\n");
      return 2;
    }
  }
  Rng rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string previous;
  unsigned long done = 0;
  for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) {
    std::string input;
    for (int k = 0; k < 3; ++k) input += char(rng() % 256);
    if (!previous.empty() && rng() % 2) {
      input += previous;
      mutate(rng, input);
    } else {
      input += random_input(rng);
    }
    vimo::core::fuzz::exercise(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    previous = input.size() > 3 ? input.substr(3) : std::string();
  }
  std::printf("vt_stress: %lu inputs, seed %lu, clean\n", done, seed);
  return 0;
}
