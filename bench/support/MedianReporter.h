#pragma once
// A console reporter that also keeps each benchmark's median run, for the ratio line a bench prints
// after its table.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace qavra::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians_.push_back(run);
    }
    // The median run of the first benchmark whose name starts with `prefix`, or null.
    const Run* median(std::string_view prefix) const {
        for (const Run& run : medians_)
            if (run.benchmark_name().rfind(prefix, 0) == 0) return &run;
        return nullptr;
    }

private:
    std::vector<Run> medians_;
};

}  // namespace qavra::bench
