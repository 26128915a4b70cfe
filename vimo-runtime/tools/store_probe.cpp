// store-probe PATH: opens (creating or migrating) the runtime store at PATH and prints its
// runtime id and schema version as one JSON line.
#include <cstdio>

#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: store-probe PATH\n", stderr);
    return 2;
  }
  try {
    auto db = vimo::runtime::db::RuntimeDb::open(argv[1]);
    const vimo::json::Value out = {{"runtime_id", db.runtime_id()}, {"schema_version", db.schema_version()}};
    std::printf("%s\n", vimo::json::compact(out).c_str());
    return 0;
  } catch (const vimo::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.report().c_str());
    return 1;
  }
}
