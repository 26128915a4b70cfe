// The client's hot path without a daemon: envelope encoding and decoding, and one frame
// through a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "vimo/runtime/protocol.hpp"

namespace proto = vimo::runtime::protocol;

static void BM_EncodeRequest(benchmark::State& state) {
  // Built ahead of the loop, so that only the encoding is timed.
  const proto::RuntimeRequest req{"0b6c1f7e-8d7a-4c4e-9f1e-2a3b4c5d6e7f", 1, "session.send",
                                  vimo::json::Value{{"target", "worker"}, {"text", std::string(256, 'x')}}};
  for (auto _ : state) benchmark::DoNotOptimize(proto::encode_request(req));
}
BENCHMARK(BM_EncodeRequest);

static void BM_DecodeResponse(benchmark::State& state) {
  vimo::json::Value data = vimo::json::Value::array();
  for (int i = 0; i < state.range(0); ++i) data.push_back({{"id", i}, {"title", "session"}, {"status", "running"}});
  // Encoded once; the loop decodes this same body, and its length gives the byte rate.
  const std::string body = proto::encode_response({"r", 1, true, data, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_response(body));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DecodeResponse)->Arg(1)->Arg(1000);

static void BM_FrameRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // A frame larger than the socket's buffer blocks its writer until the other end reads, so
    // writing and reading on one thread would hang at 16 MiB. Starting and joining the thread is
    // part of the measured time and weighs most on the 64-byte frame.
    std::thread writer([&] { proto::write_frame(fds[0], body); });
    benchmark::DoNotOptimize(proto::read_frame(fds[1]));
    writer.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Counts the body alone, once per round trip, without any framing bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameRoundTrip)->Arg(64)->Arg(1 << 20)->Arg(16 << 20);
