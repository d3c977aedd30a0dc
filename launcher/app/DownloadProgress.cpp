// Download progress: the progress bar, the remaining-time estimate and the rate.
#include <cmath>
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/UpdatePatcher.h"

namespace qavra::launcher {

namespace {

// The labels change once per this many samples, which keeps the text from flickering with each
// progress post.
constexpr std::size_t kSamplesPerRefresh = 20;

// The conversion in fmt must match the type of value, as it goes through C varargs. Results over
// 63 characters are cut.
std::string format(const char* fmt, auto value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

}  // namespace

// A total of 0 gives 0 instead of a division by zero; 50 of 200 bytes gives 25.
double ProgressPercent(std::int64_t completed, std::int64_t total) {
    if (total == 0) return 0.0;
    const float value = static_cast<float>(completed) / static_cast<float>(total) * 100.0f;
    return value;
}

std::string TimeRemainingText(std::uint64_t bytesRemaining, double meanRate) {
    const double quotient = std::trunc(static_cast<double>(bytesRemaining) / meanRate);
    // An infinite mean gives 0; a quotient beyond 64 bits cannot come from a 64-bit count over
    // a rate above 1, but is kept defined all the same.
    std::uint64_t whole = 0;
    // Converting a double outside the integer range is undefined, so such values, and NaN, which
    // fails both comparisons, stay at 0.
    if (quotient > 0 && quotient < 18446744073709551615.0) whole = static_cast<std::uint64_t>(quotient);
    const auto seconds = static_cast<std::uint32_t>(whole);
    // Minutes round up past the whole minute: 61 seconds gives 61 / 60 + 1 = 2 minutes, 120 gives
    // 3, while 60 still reads as seconds.
    if (seconds > 60) return format("%d Minutes Remaining", static_cast<int>(seconds / 60 + 1));
    if (seconds >= 2) return format("%d Seconds Remaining", static_cast<int>(seconds));
    return format("%d Second Remaining", static_cast<int>(seconds));
}

// The mean picks the unit, but the MB figure shows the newest sample: mean 2,400,000 with sample
// 3,100,000 reads 3.1 MB/sec.
std::string RateText(double meanRate, double newestSample) {
    if (meanRate > 1000.0 && meanRate < 1000000.0) return format("%.1f kB/sec", meanRate / 1000.0);
    if (meanRate < 1000.0) return format("%d bytes/sec", static_cast<int>(meanRate));
    return format("%.1f MB/sec", newestSample / 1000000.0);
}

// ---------------------------------------------------------------------------------------------

void AppDelegate::UpdateProgressBar() {
    UpdatePatcher& patcher = *updateSeams.patcher;
    platform_.view.setProgress(ProgressPercent(patcher.BytesCompleted(), patcher.BytesTotal()));
}

void AppDelegate::UpdateDownloadTimeEstimate() {
    UpdatePatcher& patcher = *updateSeams.patcher;
    downloadTimeElapsed = updateSeams.clockMs() - downloadTimeStart;
    const std::int64_t completed = patcher.BytesCompleted();
    // A stalled download adds no samples, so the labels keep their last text.
    if (completed == nLastBytesCompleted) return;
    nLastBytesCompleted = completed;
    if (downloadTimeElapsed == 0) return;

    // The mean since the download began, as the whole seconds elapsed divide it.
    const float wholeSeconds = static_cast<float>(downloadTimeElapsed / 1000);
    const double sample = static_cast<double>(static_cast<float>(completed) / wholeSeconds);
    bitrateSnapshots.push_back(sample);
    if (!(sample > 1.0) || std::isinf(sample)) return;
    if (bitrateSnapshots.size() < kSamplesPerRefresh) return;

    double sum = 0;
    for (double s : bitrateSnapshots) sum += s;
    const double mean = sum / static_cast<double>(bitrateSnapshots.size());
    // Login and game state can change during the download, so the button is judged again with each
    // refresh.
    TryDisplayingDeferUpdateButton();
    SetTimeEstimateLabel(TimeRemainingText(patcher.BytesRemaining(), mean));
    platform_.view.setBitrateText(RateText(mean, sample));
    // The next mean is taken over a fresh batch.
    bitrateSnapshots.clear();
}

void AppDelegate::SetTimeEstimateLabel(const std::string& text) { platform_.view.setTimeEstimateText(text); }

}  // namespace qavra::launcher
