// Float training of the speech-activity network: mini-batch Adam on the
// two-class logistic (softmax cross-entropy) loss, fixed seeds.
//
// Each batch is cut into a fixed number of parts whose gradients are summed in
// part order, whatever the number of threads that compute them: the weights
// depend only on the data and the seeds.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "train.h"
#include "vad_mlp.h"

namespace vadmodel {

namespace {

constexpr int kBatch = 256;
constexpr int kParts = 6;       // parts of a batch (gradients summed in this order)
constexpr int kChunkParts = 8;  // chunks of consecutive rows in a batch (the parts of the windowed network)

struct Adam {
    std::vector<float> m, v;
    explicit Adam(size_t n) : m(n, 0.0f), v(n, 0.0f) {}
    void step(std::vector<float>& w, const std::vector<float>& g, float lr, int t, float decay)
    {
        const float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
        const float c1 = 1.0f - std::pow(b1, static_cast<float>(t));
        const float c2 = 1.0f - std::pow(b2, static_cast<float>(t));
        for (size_t i = 0; i < w.size(); ++i) {
            const float gi = g[i] + decay * w[i];
            m[i] = b1 * m[i] + (1.0f - b1) * gi;
            v[i] = b2 * v[i] + (1.0f - b2) * gi * gi;
            w[i] -= lr * (m[i] / c1) / (std::sqrt(v[i] / c2) + eps);
        }
    }
};

// The network's layers as a list: weights (out x in) and biases, ReLU on all
// but the last. They point into the FloatNet's arrays.
struct LayerRef {
    std::vector<float>* w;
    std::vector<float>* b;
    int in, out;
};

std::vector<LayerRef> layers_of(FloatNet& net)
{
    std::vector<LayerRef> l = {{&net.w1, &net.b1, kInputDim, net.hidden}};
    if (net.hidden2 > 0) l.push_back({&net.wh, &net.bh, net.window(), net.hidden2});
    l.push_back({&net.w2, &net.b2, net.last_hidden(), kLogits});
    return l;
}

// Gradients and activations of one part of a batch.
struct PartWork {
    std::vector<std::vector<float>> gw, gb;
    std::vector<float> act[4];     // per layer output (pre-activation), one sample
    std::vector<float> delta[4];
    std::vector<float> keep[4];    // dropout factor of each hidden unit, one sample
    double loss = 0.0;
};

// The row a sample trains on: with a band shift, the 80 bands of each of the
// 5 stacked frames moved up or down by `shift` bands (the edge band repeated),
// as a sound a little higher or lower would give.
const float* shifted_row(const float* x, int shift, float* out)
{
    if (shift == 0) return x;
    constexpr int kBands = 80;
    for (int f = 0; f < kInputDim / kBands; ++f) {
        for (int b = 0; b < kBands; ++b) {
            out[f * kBands + b] = x[f * kBands + std::clamp(b - shift, 0, kBands - 1)];
        }
    }
    return out;
}

// The band shift of sample `row` in `epoch`: none with odds 1 - p, else -s..s
// but 0, from a hash of the two (the same whatever thread runs the sample).
int band_shift(uint32_t row, int epoch, const TrainOptions& o)
{
    if (o.shift_bands <= 0 || o.shift_prob <= 0.0f) return 0;
    Rng r((static_cast<uint64_t>(epoch) << 32 | row) * 0x2545F4914F6CDD1Dull + 0x5eed);
    if (r.uniform() >= o.shift_prob) return 0;
    const int k = static_cast<int>(r.below(2 * static_cast<uint64_t>(o.shift_bands)));
    return k < o.shift_bands ? k - o.shift_bands : k - o.shift_bands + 1;
}

// Whether a group's recordings lie in heavy noise: "noise COLOUR<dB>" with a
// ratio of 10 dB or less.
bool heavy_noise(const std::string& group)
{
    const size_t at = group.find("noise ");
    if (at == std::string::npos) return false;
    size_t i = at + 6;
    while (i < group.size() && std::isalpha(static_cast<unsigned char>(group[i]))) ++i;
    if (i == group.size() || !std::isdigit(static_cast<unsigned char>(group[i]))) return false;
    return std::atof(group.c_str() + i) <= 10.0;
}

void run_part(const std::vector<LayerRef>& L, const FeatureSet& train, const std::vector<uint8_t>& heavy,
              const uint32_t* idx, int count, int batch, int epoch, const TrainOptions& o, PartWork* pw)
{
    const float sound_weight = o.sound_weight;
    const size_t nl = L.size();
    for (size_t l = 0; l < nl; ++l) {
        std::fill(pw->gw[l].begin(), pw->gw[l].end(), 0.0f);
        std::fill(pw->gb[l].begin(), pw->gb[l].end(), 0.0f);
    }
    pw->loss = 0.0;
    std::vector<float> relu_in(kMaxHidden), dprev(kMaxHidden), xs(kInputDim);
    for (int s = 0; s < count; ++s) {
        const float* x = shifted_row(train.rows.data() + static_cast<size_t>(idx[s]) * kInputDim,
                                     band_shift(idx[s], epoch, o), xs.data());
        // Forward: act[l] holds the layer's pre-activation.
        const float* in = x;
        for (size_t l = 0; l < nl; ++l) {
            const LayerRef& r = L[l];
            float* z = pw->act[l].data();
            for (int j = 0; j < r.out; ++j) {
                const float* w = r.w->data() + static_cast<size_t>(j) * r.in;
                float acc = 0.0f;
                for (int k = 0; k < r.in; ++k) acc += w[k] * in[k];
                z[j] = acc + (*r.b)[j];
            }
            if (l + 1 < nl) {
                // The next layer reads the ReLU of this one (units dropped
                // out at 0, the rest scaled up): keep it in delta's slot until
                // the backward pass.
                float* a = pw->delta[l].data();
                float* kf = pw->keep[l].data();
                if (o.dropout > 0.0f) {
                    Rng dr((static_cast<uint64_t>(epoch) << 40 ^ static_cast<uint64_t>(l) << 36 ^ idx[s]) *
                               0x9E3779B97F4A7C15ull + 0xd50f);
                    const float up = 1.0f / (1.0f - o.dropout);
                    for (int j = 0; j < r.out; ++j) kf[j] = dr.uniform() < o.dropout ? 0.0f : up;
                } else {
                    std::fill(kf, kf + r.out, 1.0f);
                }
                for (int j = 0; j < r.out; ++j) a[j] = std::max(z[j], 0.0f) * kf[j];
                in = a;
            }
        }
        const float* z = pw->act[nl - 1].data();
        const float m = std::max(z[0], z[1]);
        const float e0 = std::exp(z[0] - m), e1 = std::exp(z[1] - m);
        const float p1 = e1 / (e0 + e1);
        const int y = train.labels[idx[s]];
        // Frames where only a distractor sounds weigh `sound_weight`, speech
        // frames with a distractor sounding `mixed_weight`.
        const bool sound = train.distractor[idx[s]] != 0;
        // Speech frames in heavy noise weigh `noisy_weight` times more.
        const float noisy = y != 0 && heavy[train.group[idx[s]]] != 0 ? o.noisy_weight : 1.0f;
        const float wt = (sound ? (y == 0 ? sound_weight : o.mixed_weight) : 1.0f) * noisy / static_cast<float>(batch);
        pw->loss -= std::log(std::max(y ? p1 : 1.0f - p1, 1e-12f));
        float d_out[kLogits] = {((1.0f - p1) - (y ? 0.0f : 1.0f)) * wt, (p1 - (y ? 1.0f : 0.0f)) * wt};
        // Backward, last layer first. delta[l] (l < nl - 1) still holds the
        // ReLU output of layer l, the input of layer l + 1.
        const float* d = d_out;
        for (size_t l = nl; l-- > 0;) {
            const LayerRef& r = L[l];
            const float* a_in = l == 0 ? x : pw->delta[l - 1].data();
            for (int j = 0; j < r.out; ++j) {
                const float dj = d[j];
                pw->gb[l][j] += dj;
                if (dj == 0.0f) continue;
                float* g = pw->gw[l].data() + static_cast<size_t>(j) * r.in;
                for (int k = 0; k < r.in; ++k) g[k] += dj * a_in[k];
            }
            if (l == 0) break;
            // Gradient into the previous layer's pre-activation.
            const float* zp = pw->act[l - 1].data();
            std::fill(relu_in.begin(), relu_in.begin() + r.in, 0.0f);
            for (int j = 0; j < r.out; ++j) {
                const float dj = d[j];
                if (dj == 0.0f) continue;
                const float* w = r.w->data() + static_cast<size_t>(j) * r.in;
                for (int k = 0; k < r.in; ++k) relu_in[k] += dj * w[k];
            }
            const float* kf = pw->keep[l - 1].data();
            for (int k = 0; k < r.in; ++k) dprev[k] = zp[k] > 0.0f ? relu_in[k] * kf[k] : 0.0f;
            std::copy(dprev.begin(), dprev.begin() + r.in, pw->act[l - 1].begin());
            d = pw->act[l - 1].data();
        }
    }
}

// A stretch of consecutive rows of one recording that the windowed network
// trains on as one part of a batch.
struct Chunk {
    uint32_t first;
    uint32_t count;
};

// The set's recordings cut into chunks of `len` rows from each recording's
// start (the last of a recording shorter).
std::vector<Chunk> chunks_of(const FeatureSet& set, int len)
{
    std::vector<Chunk> out;
    for (size_t i = 0; i < set.count(); ++i) {
        if (out.empty() || set.position[i] == 0 || out.back().count == static_cast<uint32_t>(len)) {
            out.push_back({static_cast<uint32_t>(i), 0});
        }
        ++out.back().count;
    }
    return out;
}

// Gradients and activations of one chunk. Rows are numbered from the window's
// first: row past - 1 + t is the chunk's row t, the rows before it the
// chunk's past (zeros before the recording's start). The second layer's
// window of row t is then hidden[t * H, (t + past) * H), one contiguous span.
struct ChunkWork {
    std::vector<std::vector<float>> gw, gb;
    std::vector<float> z1, a1, da1;   // rows x H: pre-activation, ReLU, gradient into the ReLU
    std::vector<float> xs;            // rows x 400: the band-shifted inputs
    double loss = 0.0;
};

void run_chunk(const FloatNet& net, const std::vector<LayerRef>& L, const FeatureSet& train,
               const std::vector<uint8_t>& heavy, const Chunk& c, int batch, int epoch, const TrainOptions& o,
               ChunkWork* cw)
{
    for (size_t l = 0; l < L.size(); ++l) {
        std::fill(cw->gw[l].begin(), cw->gw[l].end(), 0.0f);
        std::fill(cw->gb[l].begin(), cw->gb[l].end(), 0.0f);
    }
    cw->loss = 0.0;
    const int H = net.hidden, H2 = net.hidden2, K = net.past, W = net.window();
    const int rows = K - 1 + static_cast<int>(c.count);
    const int have = std::min<int>(K - 1, static_cast<int>(train.position[c.first]));  // past rows in the recording
    const int from = K - 1 - have;
    std::fill(cw->a1.begin(), cw->a1.begin() + static_cast<size_t>(rows) * H, 0.0f);
    std::fill(cw->da1.begin(), cw->da1.begin() + static_cast<size_t>(rows) * H, 0.0f);
    // One band shift for the chunk: the window sees one sound moved alike.
    const int shift = band_shift(c.first, epoch, o);
    for (int r = from; r < rows; ++r) {
        const size_t src = static_cast<size_t>(c.first) + static_cast<size_t>(r) - static_cast<size_t>(K - 1);
        float* xr = cw->xs.data() + static_cast<size_t>(r) * kInputDim;
        const float* x = shifted_row(train.rows.data() + src * kInputDim, shift, xr);
        if (x != xr) std::copy(x, x + kInputDim, xr);
        float* z = cw->z1.data() + static_cast<size_t>(r) * H;
        float* a = cw->a1.data() + static_cast<size_t>(r) * H;
        for (int j = 0; j < H; ++j) {
            const float* w = net.w1.data() + static_cast<size_t>(j) * kInputDim;
            float acc = 0.0f;
            for (int k = 0; k < kInputDim; ++k) acc += w[k] * xr[k];
            z[j] = acc + net.b1[j];
            a[j] = std::max(z[j], 0.0f);
        }
    }
    std::vector<float> z2(H2), a2(H2), dz2(H2);
    for (uint32_t t = 0; t < c.count; ++t) {
        const size_t row = static_cast<size_t>(c.first) + t;
        const float* win = cw->a1.data() + static_cast<size_t>(t) * H;
        for (int j = 0; j < H2; ++j) {
            const float* w = net.wh.data() + static_cast<size_t>(j) * W;
            float acc = 0.0f;
            for (int k = 0; k < W; ++k) acc += w[k] * win[k];
            z2[j] = acc + net.bh[j];
            a2[j] = std::max(z2[j], 0.0f);
        }
        float z[kLogits];
        for (int j = 0; j < kLogits; ++j) {
            const float* w = net.w2.data() + static_cast<size_t>(j) * H2;
            float acc = 0.0f;
            for (int k = 0; k < H2; ++k) acc += w[k] * a2[k];
            z[j] = acc + net.b2[j];
        }
        const float m = std::max(z[0], z[1]);
        const float e0 = std::exp(z[0] - m), e1 = std::exp(z[1] - m);
        const float p1 = e1 / (e0 + e1);
        const int y = train.labels[row];
        const bool sound = train.distractor[row] != 0;
        const float noisy = y != 0 && heavy[train.group[row]] != 0 ? o.noisy_weight : 1.0f;
        const float wt = (sound ? (y == 0 ? o.sound_weight : o.mixed_weight) : 1.0f) * noisy / static_cast<float>(batch);
        cw->loss -= std::log(std::max(y ? p1 : 1.0f - p1, 1e-12f));
        const float d[kLogits] = {((1.0f - p1) - (y ? 0.0f : 1.0f)) * wt, (p1 - (y ? 1.0f : 0.0f)) * wt};
        // Output layer, then the second hidden layer and its window.
        std::fill(dz2.begin(), dz2.end(), 0.0f);
        for (int j = 0; j < kLogits; ++j) {
            cw->gb[2][j] += d[j];
            float* g = cw->gw[2].data() + static_cast<size_t>(j) * H2;
            const float* w = net.w2.data() + static_cast<size_t>(j) * H2;
            for (int k = 0; k < H2; ++k) {
                g[k] += d[j] * a2[k];
                dz2[k] += d[j] * w[k];
            }
        }
        float* dwin = cw->da1.data() + static_cast<size_t>(t) * H;
        for (int j = 0; j < H2; ++j) {
            const float dj = z2[j] > 0.0f ? dz2[j] : 0.0f;
            if (dj == 0.0f) continue;
            cw->gb[1][j] += dj;
            float* g = cw->gw[1].data() + static_cast<size_t>(j) * W;
            const float* w = net.wh.data() + static_cast<size_t>(j) * W;
            for (int k = 0; k < W; ++k) {
                g[k] += dj * win[k];
                dwin[k] += dj * w[k];
            }
        }
    }
    // The first layer once per row, with the gradient of every window the row
    // was in.
    for (int r = from; r < rows; ++r) {
        const float* xr = cw->xs.data() + static_cast<size_t>(r) * kInputDim;
        const float* z = cw->z1.data() + static_cast<size_t>(r) * H;
        const float* da = cw->da1.data() + static_cast<size_t>(r) * H;
        for (int j = 0; j < H; ++j) {
            const float dj = z[j] > 0.0f ? da[j] : 0.0f;
            if (dj == 0.0f) continue;
            cw->gb[0][j] += dj;
            float* g = cw->gw[0].data() + static_cast<size_t>(j) * kInputDim;
            for (int k = 0; k < kInputDim; ++k) g[k] += dj * xr[k];
        }
    }
}

// Float decisions of a set of rows, in parallel (each thread's share starts
// at a recording's first row, so the window sees what the set holds).
std::vector<int> decisions(const FloatNet& net, const FeatureSet& set, int threads)
{
    std::vector<int> out(set.count());
    auto work = [&](size_t from, size_t to) {
        FloatStream s(net);
        float logits[kLogits];
        for (size_t i = from; i < to; ++i) {
            if (set.position[i] == 0) s.reset();
            s.step(set.rows.data() + i * kInputDim, logits);
            out[i] = speech_decision(logits[0], logits[1]);
        }
    };
    std::vector<size_t> cut = {0};
    const size_t step = (set.count() + threads - 1) / threads;
    for (int t = 1; t < threads; ++t) {
        size_t at = std::max(cut.back(), std::min(set.count(), t * step));
        while (at < set.count() && set.position[at] != 0) ++at;
        cut.push_back(at);
    }
    cut.push_back(set.count());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(work, cut[t], cut[t + 1]);
    }
    for (std::thread& t : pool) t.join();
    return out;
}

// Float frame accuracy on a set, and on the held-out set its parts: the
// recordings without distractors, speech with distractors, and the share of
// distractor-only frames classed as speech.
void report(const char* what, const FloatNet& net, const FeatureSet& set, int threads)
{
    const std::vector<int> d = decisions(net, set, threads);
    size_t n = 0, good = 0, plain = 0, plain_good = 0, dis = 0, dis_good = 0, sound = 0, sound_speech = 0;
    std::vector<size_t> kind_rows(set.distractor_names.size()), kind_speech(set.distractor_names.size());
    for (size_t i = 0; i < set.count(); ++i) {
        const bool ok = d[i] == set.labels[i];
        ++n;
        good += ok;
        const std::string& g = set.group_names[set.group[i]];
        if (g.find(", distractors ") == std::string::npos) {
            ++plain;
            plain_good += ok;
        } else if (g.rfind("voice none", 0) != 0) {
            ++dis;
            dis_good += ok;
        }
        if (set.labels[i] == 0 && set.distractor[i] != 0) {
            ++sound;
            sound_speech += d[i] != 0;
            ++kind_rows[set.distractor[i] - 1u];
            kind_speech[set.distractor[i] - 1u] += d[i] != 0;
        }
    }
    auto pct = [](size_t a, size_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    fprintf(stderr, "  %s: accuracy %.2f %% (without distractors %.2f %%, speech with distractors %.2f %%), "
            "distractor-only frames classed as speech %.2f %%\n",
            what, pct(good, n), pct(plain_good, plain), pct(dis_good, dis), pct(sound_speech, sound));
    std::string kinds = "    by kind:";
    char one[64];
    for (size_t k = 0; k < kind_rows.size(); ++k) {
        snprintf(one, sizeof one, " %s %.2f %%", set.distractor_names[k].c_str(), pct(kind_speech[k], kind_rows[k]));
        kinds += one;
    }
    fprintf(stderr, "%s\n", kinds.c_str());
}

}  // namespace

int run_train(const std::string& dir, const std::string& weights, const TrainOptions& o)
{
    const int hidden = o.hidden, hidden2 = o.hidden2, epochs = o.epochs, threads = o.threads;
    FeatureSet train, heldout;
    if (load_feature_set(dir + "/train.txt", &train) != 0) return -1;
    if (load_feature_set(dir + "/heldout.txt", &heldout) != 0) return -1;
    if (train.count() == 0) {
        fprintf(stderr, "vadmodel: no training rows\n");
        return -1;
    }
    size_t speech = 0;
    for (uint8_t l : train.labels) speech += l;
    fprintf(stderr, "vadmodel: %zu training rows (%.1f %% speech), %zu held-out rows\n", train.count(),
            100.0 * static_cast<double>(speech) / static_cast<double>(train.count()), heldout.count());

    std::vector<uint8_t> heavy(train.group_names.size());
    for (size_t g = 0; g < heavy.size(); ++g) heavy[g] = heavy_noise(train.group_names[g]) ? 1 : 0;

    FloatNet net;
    init_float_net(&net, hidden, hidden2, o.past);
    Rng rng(0x7ea1'0001);
    std::vector<LayerRef> L = layers_of(net);
    for (const LayerRef& r : L) {
        const float range = std::sqrt(6.0f / static_cast<float>(r.in));
        for (float& w : *r.w) w = static_cast<float>(rng.uniform(-range, range));
    }
    std::vector<Adam> adam_w, adam_b;
    for (const LayerRef& r : L) {
        adam_w.emplace_back(r.w->size());
        adam_b.emplace_back(r.b->size());
    }
    std::vector<PartWork> parts(kParts);
    for (PartWork& pw : parts) {
        for (size_t l = 0; l < L.size(); ++l) {
            pw.gw.emplace_back(L[l].w->size());
            pw.gb.emplace_back(L[l].b->size());
            pw.act[l].assign(kMaxHidden, 0.0f);
            pw.delta[l].assign(kMaxHidden, 0.0f);
            pw.keep[l].assign(kMaxHidden, 1.0f);
        }
    }
    std::vector<std::vector<float>> gw(L.size()), gb(L.size());
    for (size_t l = 0; l < L.size(); ++l) {
        gw[l].resize(L[l].w->size());
        gb[l].resize(L[l].b->size());
    }
    std::vector<uint32_t> order(train.count());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);

    int t = 0;
    const float lr_max = 2e-3f, lr_min = 5e-5f, decay = o.decay;
    // One batch of `count` parts: `part(p)` computes part p's gradients (the
    // parts shared among the threads), which are then summed in part order
    // for one Adam step at the cosine learning rate of step t of
    // batches x epochs. The parts' loss.
    auto step = [&](const auto& parts_of_batch, int count, size_t batches, const auto& part) {
        const float lr = lr_min + 0.5f * (lr_max - lr_min) *
                                      (1.0f + std::cos(3.14159265f * static_cast<float>(t) /
                                                       static_cast<float>(batches * epochs)));
        std::vector<std::thread> pool;
        for (int w = 1; w < threads; ++w) {
            pool.emplace_back([&, w] {
                for (int p = w; p < count; p += threads) part(p);
            });
        }
        for (int p = 0; p < count; p += threads) part(p);
        for (std::thread& th : pool) th.join();
        double loss = 0.0;
        for (size_t l = 0; l < L.size(); ++l) {
            gw[l] = parts_of_batch[0].gw[l];
            gb[l] = parts_of_batch[0].gb[l];
            for (int p = 1; p < count; ++p) {
                for (size_t i = 0; i < gw[l].size(); ++i) gw[l][i] += parts_of_batch[p].gw[l][i];
                for (size_t i = 0; i < gb[l].size(); ++i) gb[l][i] += parts_of_batch[p].gb[l][i];
            }
        }
        for (int p = 0; p < count; ++p) loss += parts_of_batch[p].loss;
        ++t;
        for (size_t l = 0; l < L.size(); ++l) {
            adam_w[l].step(*L[l].w, gw[l], lr, t, decay);
            adam_b[l].step(*L[l].b, gb[l], lr, t, 0.0f);
        }
        return loss;
    };
    if (o.chunk > 0) {
        // The windowed network trains on chunks of consecutive rows, so that
        // each row's first layer serves every window it is in: batches of
        // kChunkParts chunks in shuffled order, one part each.
        std::vector<Chunk> chunks = chunks_of(train, o.chunk);
        std::vector<ChunkWork> work(kChunkParts);
        for (ChunkWork& cw : work) {
            for (const LayerRef& r : L) {
                cw.gw.emplace_back(r.w->size());
                cw.gb.emplace_back(r.b->size());
            }
            const size_t rows = static_cast<size_t>(net.past - 1 + o.chunk);
            cw.z1.assign(rows * net.hidden, 0.0f);
            cw.a1.assign(rows * net.hidden, 0.0f);
            cw.da1.assign(rows * net.hidden, 0.0f);
            cw.xs.assign(rows * kInputDim, 0.0f);
        }
        const size_t batches = (chunks.size() + kChunkParts - 1) / kChunkParts;
        fprintf(stderr, "vadmodel: second layer over %d rows; %zu chunks of up to %d rows, %d a batch\n", net.past,
                chunks.size(), o.chunk, kChunkParts);
        for (int epoch = 0; epoch < epochs; ++epoch) {
            for (size_t i = chunks.size(); i > 1; --i) std::swap(chunks[i - 1], chunks[rng.below(i)]);
            double loss = 0.0;
            for (size_t bi = 0; bi < batches; ++bi) {
                const size_t c0 = bi * kChunkParts;
                const int P = static_cast<int>(std::min<size_t>(kChunkParts, chunks.size() - c0));
                int B = 0;
                for (int p = 0; p < P; ++p) B += static_cast<int>(chunks[c0 + p].count);
                auto part = [&](int p) { run_chunk(net, L, train, heavy, chunks[c0 + p], B, epoch, o, &work[p]); };
                loss += step(work, P, batches, part);
            }
            fprintf(stderr, "epoch %2d: loss %.4f\n", epoch + 1, loss / static_cast<double>(train.count()));
            report("held-out, float", net, heldout, threads);
        }
    } else {
        const size_t batches = (train.count() + kBatch - 1) / kBatch;
        for (int epoch = 0; epoch < epochs; ++epoch) {
            for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
            double loss = 0.0;
            for (size_t bi = 0; bi < batches; ++bi) {
                const size_t b0 = bi * kBatch;
                const int B = static_cast<int>(std::min<size_t>(kBatch, order.size() - b0));
                const int per = (B + kParts - 1) / kParts;
                auto part = [&](int p) {
                    const int from = std::min(B, p * per), to = std::min(B, (p + 1) * per);
                    run_part(L, train, heavy, order.data() + b0 + from, to - from, B, epoch, o, &parts[p]);
                };
                loss += step(parts, kParts, batches, part);
            }
            fprintf(stderr, "epoch %2d: loss %.4f\n", epoch + 1, loss / static_cast<double>(train.count()));
            report("held-out, float", net, heldout, threads);
        }
    }

    // Calibration ranges over the training rows for the quantisation.
    float in_max = 0.0f, h_max = 0.0f, h2_max = 0.0f, z_max = 0.0f;
    std::vector<float> h(kMaxHidden), h2(kMaxHidden);
    FloatStream stream(net);
    for (size_t i = 0; i < train.count() && net.past > 1; ++i) {
        // The windowed network row after row through each recording.
        const float* x = train.rows.data() + i * kInputDim;
        for (int k = 0; k < kInputDim; ++k) in_max = std::max(in_max, std::fabs(x[k]));
        if (train.position[i] == 0) stream.reset();
        float z[kLogits];
        stream.step(x, z, &h_max, &h2_max);
        z_max = std::max({z_max, std::fabs(z[0]), std::fabs(z[1])});
    }
    for (size_t i = 0; i < train.count() && net.past == 1; ++i) {
        const float* x = train.rows.data() + i * kInputDim;
        for (int k = 0; k < kInputDim; ++k) in_max = std::max(in_max, std::fabs(x[k]));
        for (int j = 0; j < net.hidden; ++j) {
            const float* w = net.w1.data() + static_cast<size_t>(j) * kInputDim;
            float s = net.b1[j];
            for (int k = 0; k < kInputDim; ++k) s += w[k] * x[k];
            h[j] = std::max(s, 0.0f);
            h_max = std::max(h_max, s);
        }
        for (int j = 0; j < net.hidden2; ++j) {
            const float* w = net.wh.data() + static_cast<size_t>(j) * net.hidden;
            float s = net.bh[j];
            for (int k = 0; k < net.hidden; ++k) s += w[k] * h[k];
            h2_max = std::max(h2_max, s);
        }
        float z[kLogits];
        float_forward(net, x, z);
        z_max = std::max({z_max, std::fabs(z[0]), std::fabs(z[1])});
    }
    net.input_absmax = in_max;
    net.hidden_max = h_max;
    net.hidden2_max = h2_max;
    net.logit_absmax = z_max * 1.1f;
    fprintf(stderr, "vadmodel: ranges: input %.3f, hidden %.3f, hidden2 %.3f, logits %.3f\n", net.input_absmax,
            net.hidden_max, net.hidden2_max, net.logit_absmax);
    report("training, float", net, train, threads);
    // A run whose hidden units all died (every ReLU input negative on every
    // training row) classes every frame alike and leaves no range to take
    // the quantisation's scales from: refuse to write it.
    if (!(net.hidden_max > 0.0f) || (net.hidden2 > 0 && !(net.hidden2_max > 0.0f)) ||
        !(net.logit_absmax > 0.0f)) {
        fprintf(stderr, "vadmodel: training collapsed (a hidden layer or the logits are never positive); "
                        "%s not written\n", weights.c_str());
        return -1;
    }
    return save_float_net(net, weights);
}

}  // namespace vadmodel
