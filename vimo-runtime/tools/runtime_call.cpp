// runtime-call [--ensure] PROFILE KIND PAYLOAD-JSON: one call through the runtime client.
#include <cstdio>
#include <cstring>
#include <optional>

#include "vimo/json.hpp"
#include "vimo/runtime/client.hpp"

int main(int argc, char** argv) {
  using namespace vimo::runtime::client;
  // Index of PROFILE: 1, or 2 after --ensure. For "--ensure p k {}" argc is 5, and 5 - 2 leaves
  // the three required arguments.
  int first = 1;
  const bool ensure = argc > 1 && std::strcmp(argv[1], "--ensure") == 0;
  if (ensure) ++first;
  if (argc - first != 3) {
    std::fprintf(stderr, "usage: runtime-call [--ensure] PROFILE KIND PAYLOAD-JSON\n");
    return 2;
  }
  vimo::json::Value payload;
  try {
    // Parsed before a client is made, so a malformed payload ends the run without ensure_daemon or
    // a call.
    payload = vimo::json::parse(argv[first + 2]);
  } catch (const vimo::json::ParseError& e) {
    std::fprintf(stderr, "Error: invalid payload JSON: %s\n", e.text().c_str());
    return 1;
  }
  try {
    const RuntimeClient client = ensure ? ensure_daemon(argv[first]) : RuntimeClient::create(argv[first]);
    const auto resp = client.call(argv[first + 1], std::move(payload));
    // A response without data prints as null; the temporary string behind c_str() lives until
    // printf returns.
    std::printf("%s\n", resp.data ? vimo::json::compact(*resp.data).c_str() : "null");
    return 0;
  } catch (const RuntimeClientError& e) {
    std::fprintf(stderr, "Error: %s\n", e.message().c_str());
    return 1;
  }
}
