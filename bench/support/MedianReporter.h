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

// Initialises the library with the repeats of all benchmarks run in one shuffled order, so a slow
// spell of the machine falls on both sides of a ratio.
inline void InitializeInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

}  // namespace qavra::bench
