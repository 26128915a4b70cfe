// The MCP server's own cost per request line: parse, dispatch, serialise, write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "vimo/mcp/server.hpp"

namespace {

void respond_to(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto response = vimo::mcp::respond(line);
    benchmark::DoNotOptimize(vimo::json::compact(*response));
  }
}

void BM_Initialize(benchmark::State& state) {
  respond_to(state, R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
}
BENCHMARK(BM_Initialize);

void BM_ToolsList(benchmark::State& state) { respond_to(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"); }
BENCHMARK(BM_ToolsList);

void BM_ToolsCallUnknown(benchmark::State& state) {
  respond_to(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope","arguments":{"a":[1,2,3]}}})");
}
BENCHMARK(BM_ToolsCallUnknown);

// The whole loop over 10 000 lines from a file to /dev/null.
void BM_ServeStdio10k(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 10000; ++i) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"initialize"})" "\n";
  const int in = ::memfd_create("in", 0);
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) state.SkipWithError("write");
  const int out = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    ::lseek(in, 0, SEEK_SET);
    vimo::mcp::serve_stdio(in, out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  ::close(in);
  ::close(out);
}
BENCHMARK(BM_ServeStdio10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
