// A main for benchmark programs that compare our codecs with reference
// libraries: runs every benchmark as usual, then prints, for each pair
// (ours, reference), the ratio of their bytes_per_second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morvek::bench {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  double rate(const std::string& name) const {
    auto it = rate_.find(name);
    return it == rate_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> rate_;
};

// pairs: {our benchmark's name, reference benchmark's name}, as Google
// Benchmark prints them (for example "BM_lz4_encode/real_time").
inline int ratio_main(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-40s %-40s %10s %10s %7s\n", "ours", "reference", "MB/s", "ref MB/s", "ratio");
  for (const auto& [ours, ref] : pairs) {
    const double a = rep.rate(ours), b = rep.rate(ref);
    if (a <= 0 || b <= 0) continue;
    std::printf("%-40s %-40s %10.1f %10.1f %7.3f\n", ours.c_str(), ref.c_str(), a / 1e6, b / 1e6, a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace morvek::bench
