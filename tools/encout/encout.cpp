// encout OUTPUT [FIRST-LAST ...]
//
// Writes a stored encoder-output file with speech logits on the given frame
// ranges (inclusive) and silence logits elsewhere. Without ranges, frames 104
// to 423 are speech, which the post-processing turns into one segment from
// 780 ms to 4470 ms.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encout_writer.h"

namespace {

bool parse_range(const char* text, encout_range* range) {
    char* end = nullptr;
    long first = strtol(text, &end, 10);
    if (end == text || *end != '-') return false;
    const char* second = end + 1;
    long last = strtol(second, &end, 10);
    if (end == second || *end != '\0') return false;
    if (first < 0 || last < first || last >= ENCODER_OUTPUT_FRAMES) return false;
    range->first = static_cast<int>(first);
    range->last = static_cast<int>(last);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT [FIRST-LAST ...]  (speech frames, 0 to %d; default 104-423)\n", argv[0],
                ENCODER_OUTPUT_FRAMES - 1);
        return 2;
    }
    std::vector<encout_range> speech;
    for (int i = 2; i < argc; ++i) {
        encout_range r;
        if (!parse_range(argv[i], &r)) {
            fprintf(stderr, "encout: bad frame range '%s' (expected FIRST-LAST within 0 to %d)\n", argv[i],
                    ENCODER_OUTPUT_FRAMES - 1);
            return 2;
        }
        speech.push_back(r);
    }
    if (speech.empty()) {
        speech.push_back({104, 423});
    }
    if (encout_write(argv[1], encout_build(speech)) != 0) {
        return 1;
    }
    printf("encout: wrote %s (%d frames x %d values, %zu bytes)\n", argv[1], ENCODER_OUTPUT_FRAMES,
           ENCODER_OUTPUT_DIMS, ENCODER_OUTPUT_BYTES);
    return 0;
}
