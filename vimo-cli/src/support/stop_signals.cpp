/*
 * Keeps the number of the last stop signal in one flag that the handler writes, that ends waits
 * early and that later picks the signal the process raises on itself.
 */
#include "vimo/cli/stop_signals.hpp"

#include <time.h>

#include <cerrno>

namespace vimo::cli {

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

void (*volatile g_on_first)() = nullptr;

void note_stop(int signal) {
  if (g_stop_signal == 0 && g_on_first != nullptr) g_on_first();
  g_stop_signal = signal;
}

}  // namespace

void catch_stop_signals(std::initializer_list<int> signals, void (*on_first)()) {
  // Stored before the handlers go in, so the first signal already finds it.
  g_on_first = on_first;
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  for (const int signal : signals) ::sigaction(signal, &action, nullptr);
}

void wait_unless_stopped(std::chrono::nanoseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  while (!g_stop_signal) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    // EINTR sends the loop back to check the flag and measure what is left of the same deadline.
    if (::nanosleep(&ts, nullptr) == 0) return;
    if (errno != EINTR) return;
  }
}

void raise_stop_signal() {
  const int signal = g_stop_signal;
  if (signal == 0) return;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace vimo::cli
