// Frame labels of the speech-activity recordings: where the clean speech of
// each utterance sounds, decided per 10 ms feature row from the utterance
// itself (before noise and other sounds are mixed in), with the short pauses
// inside words bridged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vadmodel {

struct Stretch {
    int64_t start;   // first sample
    int64_t end;     // one past the last
};

// The sample at the centre of feature row i's middle stacked frame: 160 i + 520.
int64_t row_centre(int64_t row);

// 1 when the centre of feature row i's middle stacked frame lies inside one
// of `stretches`, else 0.
int row_label(const std::vector<Stretch>& stretches, int64_t row);

// The rows whose middle stacked frame (the 400 samples, 25 ms, around
// sample 160 i + 520) of `clean` holds a mean square within kActiveRangeDb
// of the utterance's loudest such frame, as stretches of the recording's
// samples: the 160 samples around each such centre, neighbours joined.
// `clean` is the utterance as mixed (its level included), `n` samples from
// sample `start` of the recording; frames reaching past it count its samples
// only. Silence (all zero) gives none.
constexpr double kActiveRangeDb = 30.0;
std::vector<Stretch> active_stretches(const float* clean, size_t n, int64_t start);

// The frame labels' speech stretches: `active` (in any order) with the gaps
// shorter than `bridge_ms` filled (stop closures and the pauses inside and
// between words), then widened by `hangover_ms` at both ends (not before
// sample 0).
constexpr int kBridgeMs = 100;
constexpr int kHangoverMs = 10;
std::vector<Stretch> frame_stretches(std::vector<Stretch> active, int bridge_ms = kBridgeMs,
                                     int hangover_ms = kHangoverMs);

}  // namespace vadmodel
