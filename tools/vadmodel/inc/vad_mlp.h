// The speech-activity encoder network of the bundled model: one or two hidden
// layers (400 CMVN feature values -> H, ReLU [-> H2, ReLU]) and two logits
// (silence, speech), as
// trained in float, and its quantised form (s16 activations, s8 weights, 32-bit
// accumulators, requantisation by a 16-bit scale and a rounding right shift),
// with a plain integer reference of what the host runtime computes for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vadmodel {

constexpr int kInputDim = 400;    // values per feature row
constexpr int kLogits = 2;        // column 0 silence, column 1 speech
constexpr int kOutputDim = 248;   // width of an output row of the model
constexpr float kSpeechProbThreshold = 0.4f;  // the post-processing's frame threshold

// Float network. w1 is hidden x 400 (row h feeds hidden unit h); with a
// second hidden layer (hidden2 > 0) wh is hidden2 x (past x hidden): the
// second layer sees the first layer's outputs of the row and of the past - 1
// rows before it in the same recording, oldest first (zeros before the
// recording's first row); past is 1 for the per-row network. w2 is
// 2 x (hidden2, or hidden without the second layer). The calibration values
// are ranges seen on the training data; the quantisation takes its scales
// from them.
struct FloatNet {
    int hidden = 0;
    int hidden2 = 0;              // 0: one hidden layer
    int past = 1;                 // rows the second hidden layer sees (1: the row alone)
    std::vector<float> w1, b1, wh, bh, w2, b2;
    float input_absmax = 0.0f;    // largest |feature value|
    float hidden_max = 0.0f;      // largest hidden activation (after ReLU)
    float hidden2_max = 0.0f;     // the same of the second hidden layer
    float logit_absmax = 0.0f;    // largest |logit|
    int last_hidden() const { return hidden2 > 0 ? hidden2 : hidden; }
    int window() const { return past * hidden; }  // inputs of the second hidden layer
};

constexpr int kMaxHidden = 1024;  // units of one hidden layer at most
constexpr int kMaxPast = 32;      // rows the second hidden layer may see

// Allocates the arrays of a network of `hidden` units [then `hidden2`, over
// `past` rows of the first] (zeros).
void init_float_net(FloatNet* net, int hidden, int hidden2 = 0, int past = 1);

// Two logits of one feature row (with past > 1: of a recording's first row,
// the rows before it zeros).
void float_forward(const FloatNet& net, const float* x, float* logits);

// The window of the second hidden layer over a recording's rows: the last
// `past` outputs of the first layer, oldest first, zeros before the first row.
// Fed one row after another; reset at the start of every recording.
class FloatStream {
public:
    explicit FloatStream(const FloatNet& net);
    void reset();
    // Two logits of the next row; `h_max` and `h2_max`, when given, take the
    // largest value of each hidden layer seen.
    void step(const float* x, float* logits, float* h_max = nullptr, float* h2_max = nullptr);

private:
    const FloatNet& net_;
    std::vector<float> window_;   // past x hidden
};

// Float logits of `n` rows of one or more recordings: `position[i]` is row
// i's index within its recording (nullptr: one recording). Logits of row i
// at out[i * stride].
void float_forward_rows(const FloatNet& net, const float* rows, size_t n, const uint32_t* position, float* out,
                        size_t stride);

// The post-processing's frame decision from two logits: speech when the
// speech probability exp(x1) / (exp(x0) + exp(x1)) is above 0.4.
int speech_decision(float sil_logit, float speech_logit);

// Weights file: "VADW", then u32 version, u32 input dim, u32 hidden,
// u32 logits, f32 input_absmax, hidden_max, logit_absmax; version 2 (two
// hidden layers) then u32 hidden2 and f32 hidden2_max; version 3 (two
// hidden layers, the second over past rows) then u32 past as well; then w1,
// b1, [wh, bh,] w2, b2 as little-endian float32. Version 1 holds one hidden
// layer. A network of one row is written as version 1 or 2. 0, or -1 with one
// line on stderr.
int save_float_net(const FloatNet& net, const std::string& path);
int load_float_net(const std::string& path, FloatNet* net);

// A quantisation scale as the model file stores it: step / 2^q.
struct QScale {
    int32_t step = 0;
    uint8_t q = 0;
    double value() const;
};
// The representable scale closest to `s` (s > 0, below 2), q at most 30.
QScale make_qscale(double s);

// A requantisation multiplier: round-shift(x * scale, shift), scale in
// [16384, 32767] where the multiplier allows.
struct Requant {
    int16_t scale = 0;
    int8_t shift = 0;
};
Requant make_requant(double multiplier);

// Quantised network, laid out as the model stores it: two or three fused
// matrix products, each into a 32-bit accumulator, bias added, then
// requantised to s16.
struct QuantNet {
    int hidden = 0;
    int hidden2 = 0;              // 0: one hidden layer (wh, bh, lh unused)
    int past = 1;                 // rows the second hidden layer sees
    QScale input_scale;           // s16 input rows
    QScale w1_scale;              // s8, hidden x 400
    std::vector<int8_t> w1;
    std::vector<int32_t> b1;      // hidden values, accumulator units
    Requant l1;                   // accumulator -> hidden s16 (ReLU by the min segment)
    QScale hidden_scale;          // s16 hidden activations
    QScale wh_scale;              // s8, hidden2 x (past x hidden)
    std::vector<int8_t> wh;
    std::vector<int32_t> bh;      // hidden2 values
    Requant lh;                   // accumulator -> second hidden s16 (ReLU)
    QScale hidden2_scale;         // s16 activations of the second hidden layer
    int last_hidden() const { return hidden2 > 0 ? hidden2 : hidden; }
    QScale w2_scale;              // s8, 248 x last hidden (rows 2.. are zero)
    std::vector<int8_t> w2;
    std::vector<int32_t> b2;      // 248 values
    Requant l2;                   // accumulator -> output s16
    QScale output_scale;          // s16 output rows
};

// Deterministic quantisation of a float network with its calibration ranges.
// 0, or -1 with one line on stderr (empty or unusable ranges).
int quantise_net(const FloatNet& net, QuantNet* q);

// Rounding right shift of a 64-bit product (left shift for shift <= 0).
int64_t round_shift(int64_t p, int shift);

// The client's input quantisation: x / scale rounded half away from zero,
// saturated to s16 (in single precision).
int16_t quantise_input(float x, float scale);

// One s16 input row through the quantised network: 248 s16 outputs (with
// past > 1: a recording's first row, the rows before it zeros).
void quant_forward(const QuantNet& q, const int16_t* x, int16_t* out);

// The quantised network over a recording's rows, one after another, its
// second layer over the last `past` s16 outputs of the first (zeros before
// the first row). Reset at the start of every recording.
class QuantStream {
public:
    explicit QuantStream(const QuantNet& q);
    void reset();
    void step(const int16_t* x, int16_t* out);

private:
    const QuantNet& q_;
    std::vector<int16_t> window_;   // past x hidden
};

}  // namespace vadmodel
