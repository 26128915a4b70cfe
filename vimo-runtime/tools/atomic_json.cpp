// atomic-json read PATH | atomic-json write PATH JSON
#include <cstdio>
#include <cstring>

#include "vimo/json.hpp"
#include "vimo/settings/atomic.hpp"

namespace {

// Reads a JSON file and prints it in compact form, or writes a JSON argument to a file, through
// the vimo::settings::atomic functions. The verb and the exact argument count choose the action;
// the exit status is 0 on success, 1 on an error and 2 for a wrong call.
int usage() {
  std::fprintf(stderr, "usage: atomic-json read PATH | atomic-json write PATH JSON\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vimo::settings::atomic;
  try {
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
      // An empty result is not an error: it prints "no value" and still exits with 0.
      const auto value = read_json(argv[2]);
      std::printf("%s\n", value ? vimo::json::compact(*value).c_str() : "no value");
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
      vimo::json::Value value;
      // Parsed before the write, so an invalid argument leaves the file untouched.
      try {
        value = vimo::json::parse(argv[3]);
      } catch (const vimo::json::ParseError& e) {
        std::fprintf(stderr, "Error: invalid JSON argument: %s\n", e.text().c_str());
        return 1;
      }
      write_json_atomic(argv[2], value);
      return 0;
    }
    return usage();
  } catch (const vimo::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.message().c_str());
    return 1;
  }
}
