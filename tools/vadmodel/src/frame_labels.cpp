// Frame labels from the clean speech of each utterance (see frame_labels.h).
#include "frame_labels.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vadmodel {

namespace {

constexpr int64_t kHop = 160;        // 10 ms at 16 kHz
constexpr int64_t kHalfFrame = 200;  // half of the 25 ms frame

}  // namespace

int64_t row_centre(int64_t row)
{
    // Row 0 is centred on sample 520, so its frame covers samples 320 to 719; row 1 is centred on
    // 680.
    return kHop * row + 520;
}

int row_label(const std::vector<Stretch>& stretches, int64_t row)
{
    const int64_t centre = row_centre(row);
    for (const Stretch& s : stretches) {
        if (centre >= s.start && centre < s.end) return 1;
    }
    return 0;
}

std::vector<Stretch> active_stretches(const float* clean, size_t n, int64_t start)
{
    // Every row whose middle frame overlaps the utterance, with the frame's
    // mean square (samples outside the utterance count as 0).
    const int64_t end = start + static_cast<int64_t>(n);
    // Rows start at 0 even for a negative start; with start 1000, rows 0 and 1 end at 720 and 880,
    // so row 2 is first.
    int64_t row = 0;
    while (row_centre(row) + kHalfFrame <= start) ++row;
    std::vector<std::pair<int64_t, double>> frames;
    double loudest = 0.0;
    for (; row_centre(row) - kHalfFrame < end; ++row) {
        const int64_t c = row_centre(row);
        const int64_t a = std::max(c - kHalfFrame, start), b = std::min(c + kHalfFrame, end);
        double e = 0.0;
        for (int64_t i = a; i < b; ++i) {
            const double v = clean[i - start];
            e += v * v;
        }
        // Dividing by the full 400 samples, even when clipped, lowers the level of frames that
        // overhang the utterance.
        e /= static_cast<double>(2 * kHalfFrame);
        frames.emplace_back(c, e);
        loudest = std::max(loudest, e);
    }
    std::vector<Stretch> out;
    // Without this return, a silent or empty utterance would get a floor of 0 and every frame
    // would pass as active.
    if (loudest <= 0.0) return out;
    const double floor = loudest * std::pow(10.0, -kActiveRangeDb / 10.0);
    for (const auto& [c, e] : frames) {
        if (e < floor) continue;
        // Each active row covers 80 samples either side of its centre, so neighbouring rows meet
        // exactly and one quiet row between them breaks the stretch.
        if (!out.empty() && out.back().end == c - kHop / 2) {
            out.back().end = c + kHop / 2;
        } else {
            out.push_back({c - kHop / 2, c + kHop / 2});
        }
    }
    return out;
}

std::vector<Stretch> frame_stretches(std::vector<Stretch> active, int bridge_ms, int hangover_ms)
{
    // The merge below compares only with the last stretch, so starts must ascend.
    std::sort(active.begin(), active.end(), [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
    const int64_t bridge = 16 * static_cast<int64_t>(bridge_ms), hang = 16 * static_cast<int64_t>(hangover_ms);
    std::vector<Stretch> out;
    for (const Stretch& s : active) {
        // A gap of exactly the bridge length stays open; overlaps give a negative gap and merge.
        if (!out.empty() && s.start - out.back().end < bridge) {
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    // Widening comes after bridging, so hangover never counts towards closing a gap, and the
    // results may overlap.
    for (Stretch& s : out) {
        s.start = std::max<int64_t>(0, s.start - hang);
        s.end += hang;
    }
    return out;
}

}  // namespace vadmodel
