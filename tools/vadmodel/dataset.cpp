// Feature rows and labels of the training recordings.
#include "dataset.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "frontend.h"
#include "vad_mlp.h"

namespace vadmodel {

// Builds training data from recordings: load_feature_set walks a list of WAV and label pairs,
// read_stretches parses the labels and wav_features computes the rows. Each row adds one entry to
// every per-row array of the set, so the same index addresses its features, labels, sound, group
// and position. Recordings are appended to whatever the set already holds, and names are shared
// between them. The first failure prints a line and returns -1, leaving earlier recordings in the
// set.
int read_stretches(const std::string& path, std::vector<Stretch>* out, std::string* comment,
                   std::vector<Stretch>* distractors, std::vector<std::string>* kinds, std::vector<Stretch>* active)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "vadmodel: cannot open labels %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // Results are emptied only once the file is open. The comment text is not reset, so it keeps
    // the caller's value when no line supplies one.
    out->clear();
    if (distractors != nullptr) distractors->clear();
    if (kinds != nullptr) kinds->clear();
    if (active != nullptr) active->clear();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Tested before the general '#' branch, which would otherwise skip these lines as plain
        // comments. The 9 below is the length of this prefix.
        if (line.rfind("# active ", 0) == 0) {
            std::istringstream ls(line.substr(9));
            Stretch s;
            // An empty or reversed stretch is an error, even when the caller did not ask for
            // active stretches.
            if (!(ls >> s.start >> s.end) || s.start < 0 || s.end <= s.start) {
                fprintf(stderr, "vadmodel: bad active line in %s: %s\n", path.c_str(), line.c_str());
                return -1;
            }
            if (active != nullptr) active->push_back(s);
            continue;
        }
        if (line.rfind("# distractor ", 0) == 0) {
            std::istringstream ls(line.substr(13));
            Stretch s;
            std::string kind;
            if (!(ls >> s.start >> s.end >> kind) || s.start < 0 || s.end <= s.start) {
                fprintf(stderr, "vadmodel: bad distractor line in %s: %s\n", path.c_str(), line.c_str());
                return -1;
            }
            if (distractors != nullptr) distractors->push_back(s);
            if (kinds != nullptr) kinds->push_back(kind);
            continue;
        }
        if (line[0] == '#') {
            const size_t at = line.find("; ");
            // Takes what follows the first "; " of the line; if several comment lines have one,
            // the last line wins.
            if (comment != nullptr && at != std::string::npos) *comment = line.substr(at + 2);
            continue;
        }
        std::istringstream ls(line);
        Stretch s;
        if (!(ls >> s.start >> s.end) || s.start < 0 || s.end <= s.start) {
            fprintf(stderr, "vadmodel: bad label line in %s: %s\n", path.c_str(), line.c_str());
            return -1;
        }
        out->push_back(s);
    }
    return 0;
}

int wav_features(const std::string& path, std::vector<float>* rows, int* count)
{
    // Zeroed up front because every path, failed or not, reaches the release calls at the end.
    audio_data_t audio = {nullptr, 0, 0};
    feature_matrix_t features = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
    frontend_config_t* channel = frontend_channel_init(nullptr);
    int rc = -1;
    if (channel != nullptr) {
        QuietStdout quiet;
        // The steps short-circuit, so features are extracted only from a file that was read. The
        // width check matters because the copy below assumes kInputDim values per row.
        if (read_wav_file(path.c_str(), &audio) == 0 &&
            extract_fbank(channel, &audio, &features) == 0 && features.cols == kInputDim) {
            rc = 0;
        }
    }
    if (rc == 0) {
        // The product is formed in size_t so that it cannot overflow int. On failure the caller's
        // rows and count stay untouched.
        rows->assign(features.data, features.data + static_cast<size_t>(features.rows) * kInputDim);
        *count = features.rows;
    } else {
        fprintf(stderr, "vadmodel: no features for %s\n", path.c_str());
    }
    free(features.data);
    free_audio_data(&audio);
    frontend_channel_free(channel);
    return rc;
}

namespace {

// The index of `name` in `names`, appended first when it is not there yet.
size_t name_index(std::vector<std::string>* names, const std::string& name)
{
    const auto at = std::find(names->begin(), names->end(), name);
    if (at != names->end()) return static_cast<size_t>(at - names->begin());
    names->push_back(name);
    return names->size() - 1;
}

}  // namespace

int load_feature_set(const std::string& list, FeatureSet* set)
{
    std::ifstream in(list);
    if (!in) {
        fprintf(stderr, "vadmodel: cannot open list %s: %s\n", list.c_str(), strerror(errno));
        return -1;
    }
    std::string wav, lab;
    // Paths are separated by white space, so neither of them may contain a space.
    while (in >> wav >> lab) {
        std::vector<Stretch> stretches, distractors, active;
        std::vector<std::string> kinds;
        std::vector<float> rows;
        std::string name;
        int n = 0;
        if (read_stretches(lab, &stretches, &name, &distractors, &kinds, &active) != 0 ||
            wav_features(wav, &rows, &n) != 0) {
            return -1;
        }
        // Speech without active lines is refused, since its rows would all be labelled as
        // non-speech. A recording with no speech stretches needs none and passes.
        if (!stretches.empty() && active.empty()) {
            fprintf(stderr, "vadmodel: %s has no frame labels (\"# active\" lines): mix the data again\n",
                    lab.c_str());
            return -1;
        }
        const std::vector<Stretch> frames = frame_stretches(active);
        std::vector<uint8_t> kind_index;
        for (const std::string& k : kinds) {
            // Shifted by one because 0 means no sound: the first name in the set is stored as 1.
            // Entries line up with the distractors, as the parser adds both together.
            kind_index.push_back(static_cast<uint8_t>(name_index(&set->distractor_names, k) + 1));
        }
        const size_t g = name_index(&set->group_names, name);
        set->rows.insert(set->rows.end(), rows.begin(), rows.end());
        for (int i = 0; i < n; ++i) {
            // Two labels per row: the first from the active stretches after frame_stretches, the
            // second from the utterance stretches as read.
            set->labels.push_back(static_cast<uint8_t>(row_label(frames, i)));
            set->span_labels.push_back(static_cast<uint8_t>(row_label(stretches, i)));
            // The sound at the row's centre (the first listed where sounds overlap).
            const int64_t centre = row_centre(i);
            uint8_t d = 0;
            // Kind numbers start at 1, so the first match ends the loop. The end is exclusive:
            // with sounds at 0 to 100 and 100 to 200, a centre at 100 belongs to the second.
            for (size_t j = 0; j < distractors.size() && d == 0; ++j) {
                if (centre >= distractors[j].start && centre < distractors[j].end) d = kind_index[j];
            }
            set->distractor.push_back(d);
            set->group.push_back(static_cast<uint16_t>(g));
            set->position.push_back(static_cast<uint32_t>(i));
        }
    }
    return 0;
}

}  // namespace vadmodel
