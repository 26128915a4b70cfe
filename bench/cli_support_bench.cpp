// The printers on a reply as large as the control socket allows (4 MiB), in each output mode,
// and the strict decoding of such a reply against nlohmann's own parser.
#include <benchmark/benchmark.h>

#include <string>

#include "vimo/cli/control_client.hpp"
#include "vimo/cli/output.hpp"

namespace {

using vimo::json::Value;
namespace output = vimo::cli::output;

// About 4 MiB of event-like records.
Value large_value() {
  Value events = Value::array();
  // A record is about 740 bytes in compact form, 560 of them the message, so 6000 records come to
  // some 4.4 million bytes. Changing the message length or the count changes what all three
  // benchmarks measure.
  for (int i = 0; events.size() < 6000; ++i)
    events.push_back({{"id", i},
                      {"kind", "session.sent"},
                      {"subject_id", "0b6c1f7e-8d7a-4c4e-9f1e-2a3b4c5d6e7f"},
                      {"message", std::string(560, 'm')},
                      {"payload", {{"bytes", 12}, {"target", "worker"}}},
                      {"created_at", "2026-12-15T22:00:00+00:00"}});
  return events;
}

void BM_PrintText(benchmark::State& state) {
  const Value value = large_value();
  // The argument is cast straight to the enum, so the 0, 1 and 2 registered below must stay valid
  // values of OutputMode. A new mode is measured only once it has an Arg of its own.
  const auto mode = static_cast<output::OutputMode>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = output::json_text(value, mode);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  // The last size can stand for each iteration because value and mode stay the same throughout the
  // loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PrintText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::string large_reply() {
  return vimo::json::compact(Value{{"request_id", "r"}, {"ok", true}, {"data", large_value()}});
}

void BM_DecodeControlReply(benchmark::State& state) {
  const std::string body = large_reply();
  // The decoded reply is a temporary, so destroying it is timed along with decoding it. The same
  // holds for the parser's baseline below.
  for (auto _ : state) benchmark::DoNotOptimize(vimo::cli::control_client::decode_response(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeControlReply)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseReply(benchmark::State& state) {
  const std::string body = large_reply();
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParseReply)->Unit(benchmark::kMillisecond);

}  // namespace
