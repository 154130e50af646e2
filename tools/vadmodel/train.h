// Training of the speech-activity network (see README.md).
#pragma once

#include <string>

namespace vadmodel {

struct TrainOptions {
    int hidden = 32;            // units of the first hidden layer
    int hidden2 = 0;            // of the second (0: none)
    int epochs = 12;
    float sound_weight = 1.0f;  // weight of the frames where only a distractor sounds
    float mixed_weight = 1.0f;  // weight of the speech frames with a distractor sounding
    float noisy_weight = 1.0f;  // further weight of the speech frames in heavy noise (10 dB or less)
    float decay = 1e-5f;        // weight decay
    int shift_bands = 0;        // band shift of the rows: up to this many bands up or down
    float shift_prob = 0.0f;    // share of the rows shifted
    float dropout = 0.0f;       // share of the hidden units dropped in training
    int past = 1;               // rows the second hidden layer sees (the row and past - 1 before it)
    int chunk = 0;              // rows of consecutive training chunks (0: rows shuffled one by one)
    int threads = 3;            // the weights do not depend on it
};

// Trains on DIR/train.txt (reporting on DIR/heldout.txt after every epoch)
// and writes the weights with their calibration ranges. 0 or -1.
int run_train(const std::string& dir, const std::string& weights, const TrainOptions& options);

}  // namespace vadmodel
