#pragma once
// About 4 MiB of agent output for the console benchmarks: lines of varied length, some wider
// than the pane, with colour sequences as a PTY records them.
#include <string>

inline const std::string& bench_transcript() {
  static const std::string text = [] {
    std::string t;
    t.reserve(4u << 20);
    unsigned seed = 7;
    while (t.size() < (4u << 20)) {
      seed = seed * 1103515245u + 12345u;
      const size_t len = 20 + (seed >> 8) % 300;
      if (seed % 5 == 0) t += "\x1b[32m";
      for (size_t i = 0; i < len; ++i) t += (i % 7 == 6) ? ' ' : char('a' + (i + seed) % 26);
      if (seed % 5 == 0) t += "\x1b[0m";
      t += "\r\n";
    }
    return t;
  }();
  return text;
}
