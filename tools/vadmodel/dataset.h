// Training material of the speech-activity network: mixed recordings with
// their speech stretches, and their feature rows with one label per row.
#pragma once


#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_labels.h"
#include "quiet_stdout.h"
#include "vad_rng.h"

namespace vadmodel {

// Feature rows of a set of recordings, row-major, with their labels.
struct FeatureSet {
    std::vector<float> rows;      // n x 400
    std::vector<uint8_t> labels;  // n: the frame labels (speech where the clean speech sounds, see frame_stretches)
    std::vector<uint8_t> span_labels;  // n: the utterance spans' labels (the whole utterance speech)
    std::vector<uint8_t> distractor;   // n: 0, or 1 + index into distractor_names of the sound at the row's centre
    std::vector<std::string> distractor_names;
    std::vector<uint16_t> group;  // n: index into group_names
    std::vector<uint32_t> position;  // n: the row's index within its recording
    std::vector<std::string> group_names;  // "voice V, noise N[, distractors ...]" from the label files
    size_t count() const { return labels.size(); }
};

// Reads a label file ("start end" in samples per line, '#' comments; the
// text after "; " in a comment line goes to `comment` when given, the
// comment lines "# distractor START END KIND" to `distractors` and `kinds`
// and the lines "# active START END" to `active` when given).
int read_stretches(const std::string& path, std::vector<Stretch>* out, std::string* comment = nullptr,
                   std::vector<Stretch>* distractors = nullptr, std::vector<std::string>* kinds = nullptr,
                   std::vector<Stretch>* active = nullptr);

// Feature rows of one WAV file through the project's frontend (with the CMVN
// statistics models/am.mvn found from the working directory). 0 or -1.
int wav_features(const std::string& path, std::vector<float>* rows, int* count);

// Every recording of a list file ("<wav> <labels>" per line) into `set`.
int load_feature_set(const std::string& list, FeatureSet* set);

}  // namespace vadmodel
