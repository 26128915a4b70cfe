#pragma once
// A console reporter that, after the usual table, prints each measured figure next to its
// anchor: the ratio of two benchmarks' real times, or a counter against its goal. With
// repetitions the medians are compared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vimo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string figure;  // benchmark name, e.g. "BM_DaemonStatus/real_time/threads:8"
    std::string anchor;
    double goal;  // the ratio must stay at or below this
  };
  struct Goal {
    std::string benchmark;
    std::string counter;
    double limit;  // the counter must stay below this
    std::string unit;
  };

  RatioReporter(std::vector<Ratio> ratios, std::vector<Goal> goals)
      : ratios_(std::move(ratios)), goals_(std::move(goals)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.str();
      // A median replaces the repetitions' last single run; a single run counts alone.
      if (!median && medians_.count(name)) continue;
      if (median) medians_[name] = true;
      times_[name] = run.GetAdjustedRealTime();
      for (const auto& [key, counter] : run.counters) counters_[name][key] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& r : ratios_) {
      if (!times_.count(r.figure) || !times_.count(r.anchor)) continue;
      const double ratio = times_[r.figure] / times_[r.anchor];
      std::printf("ratio %s / %s = %.2f (goal <= %.2f)%s\n", r.figure.c_str(), r.anchor.c_str(), ratio, r.goal,
                  ratio <= r.goal ? "" : "  MISSED");
    }
    for (const Goal& g : goals_) {
      if (!counters_.count(g.benchmark) || !counters_[g.benchmark].count(g.counter)) continue;
      const double value = counters_[g.benchmark][g.counter];
      std::printf("%s %s = %.2f %s (goal < %.2f)%s\n", g.benchmark.c_str(), g.counter.c_str(), value, g.unit.c_str(),
                  g.limit, value < g.limit ? "" : "  MISSED");
    }
    std::fflush(stdout);
  }

 private:
  std::vector<Ratio> ratios_;
  std::vector<Goal> goals_;
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace vimo::bench
