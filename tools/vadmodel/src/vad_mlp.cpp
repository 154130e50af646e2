// Float and quantised forms of the speech-activity encoder network.
#include "vad_mlp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "side_file.h"

namespace vadmodel {

namespace {

constexpr uint32_t kWeightsVersion = 1;      // one hidden layer
constexpr uint32_t kWeightsVersion2 = 2;     // two hidden layers
constexpr uint32_t kWeightsVersion3 = 3;     // two hidden layers, the second over past rows
constexpr char kWeightsMagic[4] = {'V', 'A', 'D', 'W'};

int64_t sat32(int64_t v)
{
    return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

// Narrows by saturating, so a result past the s16 range stays at the end value instead of
// wrapping: 40000 gives 32767.
int16_t clip16(int64_t v)
{
    return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

// Least significant byte first whatever the host's byte order, which is the order get_u32 puts
// back together.
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Stores the float's bit pattern, so a value saved and loaded again is bit for bit the same.
void put_f32(std::vector<uint8_t>& out, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(out, v);
}

uint32_t get_u32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
    // shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

float get_f32(const uint8_t* p)
{
    uint32_t v = get_u32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Symmetric s8 weights with a representable per-tensor scale. A weight that
// is not a finite number has no s8 value: -1, with its index in *bad.
int quantise_weights(const float* w, size_t n, int8_t* out, QScale* scale, size_t* bad)
{
    float absmax = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(w[i])) {
            *bad = i;
            return -1;
        }
        absmax = std::max(absmax, std::fabs(w[i]));
    }
    // The largest magnitude lands on 127. With absmax 2.54 the step is about 0.02 and a weight of
    // -0.5 becomes -25. An all-zero tensor has no range, so it takes scale 1.0 and the division
    // below stays defined.
    QScale s = make_qscale(absmax > 0.0f ? absmax / 127.0 : 1.0);
    // Divides by the scale as make_qscale rounded it, not by the exact quotient, so the s8 values
    // fit the scale that is handed on with them.
    const double sv = s.value();
    for (size_t i = 0; i < n; ++i) {
        long v = std::lround(static_cast<double>(w[i]) / sv);
        out[i] = static_cast<int8_t>(std::clamp<long>(v, -127, 127));
    }
    *scale = s;
    return 0;
}

// The scale passed in is input scale times weight scale, the unit of the accumulator, so the
// integer bias can be added to the sum of products without any further scaling.
int32_t quantise_bias(float b, double scale)
{
    return static_cast<int32_t>(sat32(std::llround(static_cast<double>(b) / scale)));
}

}  // namespace

void init_float_net(FloatNet* net, int hidden, int hidden2, int past)
{
    // The sizes go in first because window() and last_hidden(), called below, take them from the
    // object.
    net->hidden = hidden;
    net->hidden2 = hidden2;
    net->past = past;
    net->w1.assign(static_cast<size_t>(hidden) * kInputDim, 0.0f);
    net->b1.assign(hidden, 0.0f);
    // Without a second hidden layer wh and bh are empty, so code that walks all six vectors needs
    // no special case for it.
    net->wh.assign(static_cast<size_t>(hidden2) * (hidden2 > 0 ? net->window() : 0), 0.0f);
    net->bh.assign(hidden2, 0.0f);
    net->w2.assign(static_cast<size_t>(kLogits) * net->last_hidden(), 0.0f);
    net->b2.assign(kLogits, 0.0f);
}

namespace {

// y = W x + b for a row-major W of n rows of k, ReLU on request.
void float_layer(const std::vector<float>& W, const std::vector<float>& b, int n, int k, const float* x, float* y,
                 bool relu)
{
    for (int j = 0; j < n; ++j) {
        const float* w = W.data() + static_cast<size_t>(j) * k;
        float s = b[j];
        for (int i = 0; i < k; ++i) s += w[i] * x[i];
        y[j] = relu && s < 0.0f ? 0.0f : s;
    }
}

}  // namespace

void float_forward(const FloatNet& net, const float* x, float* logits)
{
    // A fresh window: with past rows they are zeros, without it holds the
    // row's first layer alone.
    FloatStream(net).step(x, logits);
}

FloatStream::FloatStream(const FloatNet& net) : net_(net), window_(static_cast<size_t>(net.window()), 0.0f) {}

void FloatStream::reset()
{
    std::fill(window_.begin(), window_.end(), 0.0f);
}

void FloatStream::step(const float* x, float* logits, float* h_max, float* h2_max)
{
    // The window moves on by one row: the oldest row's outputs drop out and
    // the new row's come in at the end.
    const int H = net_.hidden;
    // Copying towards the front is allowed for overlapping ranges. With 32 hidden values and a
    // window of three rows, elements 32 to 95 move to 0 to 63 and the new row fills 64 to 95. A
    // window of one row copies nothing.
    std::copy(window_.begin() + H, window_.end(), window_.begin());
    float* h = window_.data() + window_.size() - static_cast<size_t>(H);
    // The first layer sees the current row only and writes straight into the window's last slot,
    // so its outputs of earlier rows are reused and not computed again.
    float_layer(net_.w1, net_.b1, H, kInputDim, x, h, true);
    // A running maximum: it is raised and never cleared here, so the caller sets the start value
    // and can gather one range over many rows.
    if (h_max != nullptr) *h_max = std::max(*h_max, *std::max_element(h, h + H));
    const float* last = h;
    // Fixed size, so hidden2 must not exceed kMaxHidden. load_float_net refuses larger files, but
    // init_float_net does not check.
    float h2[kMaxHidden];
    if (net_.hidden2 > 0) {
        // The second layer's row length is the whole window, oldest row first, so the order of the
        // window is part of what its weights mean.
        float_layer(net_.wh, net_.bh, net_.hidden2, net_.window(), window_.data(), h2, true);
        if (h2_max != nullptr) *h2_max = std::max(*h2_max, *std::max_element(h2, h2 + net_.hidden2));
        last = h2;
    }
    float_layer(net_.w2, net_.b2, kLogits, net_.last_hidden(), last, logits, false);
}

void float_forward_rows(const FloatNet& net, const float* rows, size_t n, const uint32_t* position, float* out,
                        size_t stride)
{
    FloatStream s(net);
    for (size_t i = 0; i < n; ++i) {
        // Position 0 marks the first row of a recording: positions 0, 1, 2, 0, 1 clear the window
        // at rows 0 and 3, so no recording sees rows of the one before. Without positions all n
        // rows count as one recording.
        if (position == nullptr ? i == 0 : position[i] == 0) s.reset();
        // The stride counts floats, not bytes, and must be at least kLogits or neighbouring rows
        // overwrite each other.
        s.step(rows + i * kInputDim, out + i * stride);
    }
}

int speech_decision(float sil_logit, float speech_logit)
{
    // The same single-precision arithmetic as the post-processing.
    const float e0 = expf(sil_logit);
    const float e1 = expf(speech_logit);
    // The softmax probability of speech: logits 0 and 1 give 2.718 / 3.718, about 0.73. The
    // comparison is strict, so a probability equal to the threshold counts as no speech.
    return e1 / (e0 + e1) > kSpeechProbThreshold ? 1 : 0;
}

int save_float_net(const FloatNet& net, const std::string& path)
{
    std::vector<uint8_t> out(kWeightsMagic, kWeightsMagic + 4);
    const bool two = net.hidden2 > 0;
    // A past of 1 means the current row alone. Such a net is written as version 2 without the
    // field, and the loader fills in 1 again.
    const bool windowed = two && net.past > 1;
    put_u32(out, windowed ? kWeightsVersion3 : (two ? kWeightsVersion2 : kWeightsVersion));
    put_u32(out, kInputDim);
    put_u32(out, static_cast<uint32_t>(net.hidden));
    put_u32(out, kLogits);
    // From here on the order fixes the byte offsets the loader reads: the three ranges at 20, 24
    // and 28, then hidden2 at 32, its range at 36 and the past rows at 40.
    put_f32(out, net.input_absmax);
    put_f32(out, net.hidden_max);
    put_f32(out, net.logit_absmax);
    if (two) {
        put_u32(out, static_cast<uint32_t>(net.hidden2));
        put_f32(out, net.hidden2_max);
    }
    if (windowed) put_u32(out, static_cast<uint32_t>(net.past));
    // The loader walks the same six vectors in the same order; a change here has to be made there
    // too.
    for (const auto* v : {&net.w1, &net.b1, &net.wh, &net.bh, &net.w2, &net.b2}) {
        for (float f : *v) put_f32(out, f);
    }
    // Whole or not at all: a write that fails leaves the older weights as
    // they were (side_file.h).
    if (side_file_write(path.c_str(), out.data(), out.size()) != 0) {
        fprintf(stderr, "vadmodel: %s is not written\n", path.c_str());
        return -1;
    }
    return 0;
}

int load_float_net(const std::string& path, FloatNet* net)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "vadmodel: cannot open weights %s\n", path.c_str());
        return -1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    // A file too short to hold a version gets 0, which matches no known version and is refused
    // below.
    const uint32_t version = data.size() >= 8 ? get_u32(&data[4]) : 0;
    const bool two = version == kWeightsVersion2 || version == kWeightsVersion3;
    // Header bytes by version: eight 4-byte fields make 32, the second layer's size and range make
    // 40, and the past row count makes 44.
    const size_t head = version == kWeightsVersion3 ? 44 : (two ? 40 : 32);
    // The size test has to come first: it is what keeps the header reads in this condition and
    // below inside the data.
    if (data.size() < head || std::memcmp(data.data(), kWeightsMagic, 4) != 0 ||
        (version != kWeightsVersion && !two) || get_u32(&data[8]) != kInputDim || get_u32(&data[16]) != kLogits) {
        fprintf(stderr, "vadmodel: %s is not a weights file of this network\n", path.c_str());
        return -1;
    }
    const uint32_t hidden = get_u32(&data[12]);
    const uint32_t hidden2 = two ? get_u32(&data[32]) : 0;
    const uint32_t past = version == kWeightsVersion3 ? get_u32(&data[40]) : 1;
    // The sizes are bounded before init_float_net allocates from them, and so that the step
    // functions' fixed second-layer buffers are large enough.
    if (hidden == 0 || hidden > kMaxHidden || (two && (hidden2 == 0 || hidden2 > kMaxHidden))) {
        fprintf(stderr, "vadmodel: %s: hidden size %u/%u out of range\n", path.c_str(), hidden, hidden2);
        return -1;
    }
    if (past < 1 || past > kMaxPast) {
        fprintf(stderr, "vadmodel: %s: %u past rows out of range (1 to %d)\n", path.c_str(), past, kMaxPast);
        return -1;
    }
    // From here *net is overwritten, so a caller that gets -1 from a later check must not go on
    // using its old contents.
    init_float_net(net, static_cast<int>(hidden), static_cast<int>(hidden2), static_cast<int>(past));
    const size_t count = net->w1.size() + net->b1.size() + net->wh.size() + net->bh.size() + net->w2.size() +
                         net->b2.size();
    // The size must match exactly, so a truncated file and one with trailing bytes are both
    // refused, and the reads below cannot run past the end.
    if (data.size() != head + 4 * count) {
        fprintf(stderr, "vadmodel: %s: %zu bytes, expected %zu\n", path.c_str(), data.size(), head + 4 * count);
        return -1;
    }
    net->input_absmax = get_f32(&data[20]);
    net->hidden_max = get_f32(&data[24]);
    net->logit_absmax = get_f32(&data[28]);
    if (two) net->hidden2_max = get_f32(&data[36]);
    const uint8_t* p = data.data() + head;
    for (auto* v : {&net->w1, &net->b1, &net->wh, &net->bh, &net->w2, &net->b2}) {
        for (float& x : *v) {
            x = get_f32(p);
            p += 4;
        }
    }
    // A value that is not a finite number (NaN, an infinity) has no quantised
    // form: named by the file, its layer, its index there and its byte offset.
    const struct {
        const std::vector<float>* v;
        const char* name;
    } parts[] = {{&net->w1, "first layer weight"}, {&net->b1, "first layer bias"},
                 {&net->wh, "second layer weight"}, {&net->bh, "second layer bias"},
                 {&net->w2, "output layer weight"}, {&net->b2, "output layer bias"}};
    // Runs on across all six vectors, in file order, so the message can give the byte position in
    // the file.
    size_t offset = head;
    for (const auto& part : parts) {
        for (size_t i = 0; i < part.v->size(); ++i, offset += 4) {
            const float x = (*part.v)[i];
            if (!std::isfinite(x)) {
                fprintf(stderr, "vadmodel: %s: %s %zu (byte %zu) is not a finite number (%g)\n", path.c_str(),
                        part.name, i, offset, static_cast<double>(x));
                return -1;
            }
        }
    }
    const struct {
        float v;
        const char* name;
    } ranges[] = {{net->input_absmax, "input"}, {net->hidden_max, "hidden"}, {net->logit_absmax, "logit"},
                  {net->hidden2_max, "second hidden"}};
    // The fourth range is checked only when the file has a second layer, since otherwise it was
    // not read from it. Zero or negative ranges pass here; quantise_net refuses them.
    for (size_t i = 0; i < (two ? 4u : 3u); ++i) {
        const auto& r = ranges[i];
        if (!std::isfinite(r.v)) {
            fprintf(stderr, "vadmodel: %s: the %s calibration range is not a finite number (%g)\n", path.c_str(),
                    r.name, static_cast<double>(r.v));
            return -1;
        }
    }
    return 0;
}

double QScale::value() const
{
    return std::ldexp(static_cast<double>(step), -static_cast<int>(q));
}

// Splits a scale into step / 2^q with as many significant bits as a positive int32 holds. A scale
// of 1.0 gives q 30 and step 2^30; a scale of 3.0 would overflow at 30, so it gets q 29 and step
// 1610612736.
QScale make_qscale(double s)
{
    // The largest q (at most 30) that keeps the step below 2^31.
    QScale r;
    int q = 30;
    while (q > 0 && s * std::ldexp(1.0, q) >= 2147483647.0) --q;
    r.q = static_cast<uint8_t>(q);
    r.step = static_cast<int32_t>(std::min<double>(std::llround(s * std::ldexp(1.0, q)), INT32_MAX));
    return r;
}

// Turns a real multiplier into scale / 2^shift. For 0.5 the loop stops at shift 15, as 16 would
// need 32768, and the scale is 16384. Multipliers well below 2^-17 get shifts above 31, which
// plan_gemm_op refuses.
Requant make_requant(double multiplier)
{
    Requant r;
    int shift = 0;
    // Largest shift whose rounded multiplier still fits 15 bits.
    while (shift < 62 && std::llround(multiplier * std::ldexp(1.0, shift + 1)) <= 32767) ++shift;
    r.shift = static_cast<int8_t>(shift);
    r.scale = static_cast<int16_t>(std::min<long long>(std::llround(multiplier * std::ldexp(1.0, shift)), 32767));
    return r;
}

int quantise_net(const FloatNet& net, QuantNet* q)
{
    // Written as a negated comparison so that a NaN range is refused along with zero and negative
    // ones.
    if (net.hidden <= 0 || !(net.input_absmax > 0.0f) || !(net.hidden_max > 0.0f) ||
        !(net.logit_absmax > 0.0f) || (net.hidden2 > 0 && !(net.hidden2_max > 0.0f))) {
        fprintf(stderr, "vadmodel: the weights carry no usable calibration ranges\n");
        return -1;
    }
    const int H = net.hidden;
    q->hidden = H;
    // Activations are symmetric s16: the calibrated maximum maps to 32767 and the zero point is 0.
    q->input_scale = make_qscale(net.input_absmax / 32767.0);
    q->hidden_scale = make_qscale(net.hidden_max / 32767.0);
    q->output_scale = make_qscale(net.logit_absmax / 32767.0);

    // Weights that are not finite numbers have no s8 value.
    size_t bad = 0;
    auto weights = [&](const std::vector<float>& w, int8_t* out, QScale* scale, const char* what) {
        if (quantise_weights(w.data(), w.size(), out, scale, &bad) == 0) return true;
        fprintf(stderr, "vadmodel: %s weight %zu is not a finite number (%g)\n", what, bad,
                static_cast<double>(w[bad]));
        return false;
    };
    q->w1.assign(static_cast<size_t>(H) * kInputDim, 0);
    if (!weights(net.w1, q->w1.data(), &q->w1_scale, "first layer")) return -1;
    const double acc1 = q->input_scale.value() * q->w1_scale.value();
    q->b1.resize(H);
    for (int j = 0; j < H; ++j) q->b1[j] = quantise_bias(net.b1[j], acc1);
    // Accumulator unit over output unit: the factor that takes a sum of products to the layer's
    // s16 output.
    q->l1 = make_requant(acc1 / q->hidden_scale.value());

    // The second hidden layer, when there is one, the same way.
    q->hidden2 = net.hidden2;
    q->past = net.past;
    // The scale of whichever hidden layer feeds the output layer; the second layer replaces it
    // below when present.
    QScale last_scale = q->hidden_scale;
    q->wh.assign(net.wh.size(), 0);
    q->bh.assign(net.hidden2, 0);
    if (net.hidden2 > 0) {
        q->hidden2_scale = make_qscale(net.hidden2_max / 32767.0);
        if (!weights(net.wh, q->wh.data(), &q->wh_scale, "second layer")) return -1;
        const double acch = q->hidden_scale.value() * q->wh_scale.value();
        for (int j = 0; j < net.hidden2; ++j) q->bh[j] = quantise_bias(net.bh[j], acch);
        q->lh = make_requant(acch / q->hidden2_scale.value());
        last_scale = q->hidden2_scale;
    }

    std::vector<int8_t> w2small(net.w2.size());
    if (!weights(net.w2, w2small.data(), &q->w2_scale, "output layer")) return -1;
    // The output layer has kOutputDim rows but only kLogits are trained. Rows lie one after
    // another, so the copy fills the first ones; the rest keep zero weights and zero biases and
    // put out 0.
    q->w2.assign(static_cast<size_t>(kOutputDim) * net.last_hidden(), 0);
    std::copy(w2small.begin(), w2small.end(), q->w2.begin());
    const double acc2 = last_scale.value() * q->w2_scale.value();
    q->b2.assign(kOutputDim, 0);
    for (int c = 0; c < kLogits; ++c) q->b2[c] = quantise_bias(net.b2[c], acc2);
    q->l2 = make_requant(acc2 / q->output_scale.value());
    // A scale of 0 means the multiplier was too small to represent, and the layer would put out
    // nothing but zeros.
    if (q->l1.scale <= 0 || q->l2.scale <= 0 || (q->hidden2 > 0 && q->lh.scale <= 0)) {
        fprintf(stderr, "vadmodel: requantisation multiplier out of range\n");
        return -1;
    }
    return 0;
}

int64_t round_shift(int64_t p, int shift)
{
    // Adding half the divisor first rounds to nearest, with halves going up: for shift 1, 3 gives
    // 2 and -3 gives -1.
    if (shift > 0) return (p + (int64_t{1} << (shift - 1))) >> shift;
    // Shift 0 returns p unchanged and a negative shift multiplies. The shift is done unsigned
    // because shifting a negative value left is not defined in older C++ standards.
    return static_cast<int64_t>(static_cast<uint64_t>(p) << -shift);
}

int16_t quantise_input(float x, float scale)
{
    const float v = x / scale;
    // The limits are tested before the cast, since converting a float outside the s16 range is
    // undefined.
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return static_cast<int16_t>(roundf(v));
}

namespace {

// One fused matrix product of an s16 row: the product into the 32-bit
// accumulator (64-bit sum, saturated), the bias added with saturation, then
// either the piecewise-linear activation of the hidden layers (values below 0
// take the zero segment, the rest are requantised) or plain requantisation.
void quant_layer(const std::vector<int8_t>& W, const std::vector<int32_t>& b, const Requant& r, int n, int k,
                 const int16_t* x, int16_t* y, bool relu)
{
    for (int j = 0; j < n; ++j) {
        const int8_t* w = W.data() + static_cast<size_t>(j) * k;
        int64_t s = 0;
        for (int i = 0; i < k; ++i) s += static_cast<int32_t>(x[i]) * w[i];
        // Saturates twice: once after the whole sum, not after each product, and again after the
        // bias. A sum beyond int32 is therefore cut before a bias of opposite sign could bring it
        // back.
        const int64_t acc = sat32(sat32(s) + b[j]);
        // A zero scale is how the ReLU is expressed, matching the min segment that layer_props
        // writes with threshold 0 and scale 0. Rounding cannot lift the result, as half the
        // divisor shifted down is 0.
        const int16_t scale = relu && acc < 0 ? 0 : r.scale;
        // The product stays below 2^47, as acc is within int32 and the scale within int16, so 64
        // bits hold it with room for the rounding term.
        y[j] = clip16(round_shift(acc * scale, r.shift));
    }
}

}  // namespace

void quant_forward(const QuantNet& q, const int16_t* x, int16_t* out)
{
    QuantStream(q).step(x, out);
}

// The window holds past rows of hidden values in s16, oldest first; with past 1 it is just the
// current row.
QuantStream::QuantStream(const QuantNet& q)
    : q_(q), window_(static_cast<size_t>(q.past) * static_cast<size_t>(q.hidden), 0)
{
}

void QuantStream::reset()
{
    std::fill(window_.begin(), window_.end(), int16_t{0});
}

void QuantStream::step(const int16_t* x, int16_t* out)
{
    // As the float stream: the new row's s16 hidden values enter the window
    // at its end; the zeros before a recording are the hidden tensor's zero
    // point.
    const int H = q_.hidden;
    std::copy(window_.begin() + H, window_.end(), window_.begin());
    int16_t* h = window_.data() + window_.size() - static_cast<size_t>(H);
    quant_layer(q_.w1, q_.b1, q_.l1, H, kInputDim, x, h, true);
    const int16_t* last = h;
    int16_t h2[kMaxHidden];
    if (q_.hidden2 > 0) {
        quant_layer(q_.wh, q_.bh, q_.lh, q_.hidden2, q_.past * H, window_.data(), h2, true);
        last = h2;
    }
    // Writes kOutputDim values, padding rows included, so out needs that much room, where the
    // float stream writes kLogits.
    quant_layer(q_.w2, q_.b2, q_.l2, kOutputDim, q_.last_hidden(), last, out, false);
}

}  // namespace vadmodel
