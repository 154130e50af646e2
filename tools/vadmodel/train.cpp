// Float training of the speech-activity network: mini-batch Adam on the
// two-class logistic (softmax cross-entropy) loss, fixed seeds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dataset.h"
#include "vad_mlp.h"

namespace vadmodel {

namespace {

constexpr int kBatch = 256;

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

double accuracy(const FloatNet& net, const FeatureSet& set)
{
    if (set.count() == 0) return 0.0;
    size_t good = 0;
    float logits[kLogits];
    for (size_t i = 0; i < set.count(); ++i) {
        float_forward(net, set.rows.data() + i * kInputDim, logits);
        good += speech_decision(logits[0], logits[1]) == set.labels[i];
    }
    return static_cast<double>(good) / static_cast<double>(set.count());
}

}  // namespace

int run_train(const std::string& dir, const std::string& weights, int hidden, int epochs, float sound_weight)
{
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

    const int H = hidden;
    FloatNet net;
    init_float_net(&net, H);
    Rng rng(0x7ea1'0001);
    const float r1 = std::sqrt(6.0f / kInputDim), r2 = std::sqrt(6.0f / static_cast<float>(H));
    for (float& w : net.w1) w = static_cast<float>(rng.uniform(-r1, r1));
    for (float& w : net.w2) w = static_cast<float>(rng.uniform(-r2, r2));

    Adam a_w1(net.w1.size()), a_b1(net.b1.size()), a_w2(net.w2.size()), a_b2(net.b2.size());
    std::vector<float> g_w1(net.w1.size()), g_b1(H), g_w2(net.w2.size()), g_b2(kLogits);
    std::vector<float> pre(static_cast<size_t>(kBatch) * H), dl(static_cast<size_t>(kBatch) * kLogits);
    std::vector<float> dh(static_cast<size_t>(kBatch) * H);
    std::vector<uint32_t> order(train.count());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);

    int t = 0;
    const size_t batches = (train.count() + kBatch - 1) / kBatch;
    const float lr_max = 2e-3f, lr_min = 5e-5f, decay = 1e-5f;
    for (int epoch = 0; epoch < epochs; ++epoch) {
        for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
        double loss = 0.0;
        for (size_t bi = 0; bi < batches; ++bi) {
            const size_t b0 = bi * kBatch;
            const int B = static_cast<int>(std::min<size_t>(kBatch, order.size() - b0));
            const float lr = lr_min + 0.5f * (lr_max - lr_min) *
                                          (1.0f + std::cos(3.14159265f * static_cast<float>(t) /
                                                           static_cast<float>(batches * epochs)));
            std::fill(g_w1.begin(), g_w1.end(), 0.0f);
            std::fill(g_b1.begin(), g_b1.end(), 0.0f);
            std::fill(g_w2.begin(), g_w2.end(), 0.0f);
            std::fill(g_b2.begin(), g_b2.end(), 0.0f);
            for (int b = 0; b < B; ++b) {
                const float* x = train.rows.data() + static_cast<size_t>(order[b0 + b]) * kInputDim;
                float* p = pre.data() + static_cast<size_t>(b) * H;
                for (int j = 0; j < H; ++j) {
                    const float* w = net.w1.data() + static_cast<size_t>(j) * kInputDim;
                    float s = 0.0f;
                    for (int k = 0; k < kInputDim; ++k) s += w[k] * x[k];
                    p[j] = s + net.b1[j];
                }
                float z[kLogits];
                for (int c = 0; c < kLogits; ++c) {
                    float s = net.b2[c];
                    for (int j = 0; j < H; ++j) s += net.w2[static_cast<size_t>(c) * H + j] * std::max(p[j], 0.0f);
                    z[c] = s;
                }
                const float m = std::max(z[0], z[1]);
                const float e0 = std::exp(z[0] - m), e1 = std::exp(z[1] - m);
                const float p1 = e1 / (e0 + e1);
                const int y = train.labels[order[b0 + b]];
                // Frames where only a distractor sounds weigh `sound_weight`.
                const float wt = (y == 0 && train.distractor[order[b0 + b]] != 0 ? sound_weight : 1.0f) /
                                 static_cast<float>(B);
                loss -= std::log(std::max(y ? p1 : 1.0f - p1, 1e-12f));
                dl[static_cast<size_t>(b) * 2 + 0] = ((1.0f - p1) - (y ? 0.0f : 1.0f)) * wt;
                dl[static_cast<size_t>(b) * 2 + 1] = (p1 - (y ? 1.0f : 0.0f)) * wt;
            }
            for (int b = 0; b < B; ++b) {
                const float* p = pre.data() + static_cast<size_t>(b) * H;
                const float* d = dl.data() + static_cast<size_t>(b) * 2;
                float* dhb = dh.data() + static_cast<size_t>(b) * H;
                for (int c = 0; c < kLogits; ++c) {
                    g_b2[c] += d[c];
                    for (int j = 0; j < H; ++j) g_w2[static_cast<size_t>(c) * H + j] += d[c] * std::max(p[j], 0.0f);
                }
                for (int j = 0; j < H; ++j) {
                    dhb[j] = p[j] > 0.0f ? d[0] * net.w2[j] + d[1] * net.w2[static_cast<size_t>(H) + j] : 0.0f;
                    g_b1[j] += dhb[j];
                }
            }
            for (int j = 0; j < H; ++j) {
                float* g = g_w1.data() + static_cast<size_t>(j) * kInputDim;
                for (int b = 0; b < B; ++b) {
                    const float d = dh[static_cast<size_t>(b) * H + j];
                    if (d == 0.0f) continue;
                    const float* x = train.rows.data() + static_cast<size_t>(order[b0 + b]) * kInputDim;
                    for (int k = 0; k < kInputDim; ++k) g[k] += d * x[k];
                }
            }
            ++t;
            a_w1.step(net.w1, g_w1, lr, t, decay);
            a_b1.step(net.b1, g_b1, lr, t, 0.0f);
            a_w2.step(net.w2, g_w2, lr, t, decay);
            a_b2.step(net.b2, g_b2, lr, t, 0.0f);
        }
        fprintf(stderr, "epoch %2d: loss %.4f, held-out frame accuracy %.2f %%\n", epoch + 1,
                loss / static_cast<double>(train.count()), 100.0 * accuracy(net, heldout));
    }

    // Calibration ranges over the training rows for the quantisation.
    float in_max = 0.0f, h_max = 0.0f, z_max = 0.0f;
    for (size_t i = 0; i < train.count(); ++i) {
        const float* x = train.rows.data() + i * kInputDim;
        for (int k = 0; k < kInputDim; ++k) in_max = std::max(in_max, std::fabs(x[k]));
        for (int j = 0; j < H; ++j) {
            const float* w = net.w1.data() + static_cast<size_t>(j) * kInputDim;
            float s = net.b1[j];
            for (int k = 0; k < kInputDim; ++k) s += w[k] * x[k];
            h_max = std::max(h_max, s);
        }
        float z[kLogits];
        float_forward(net, x, z);
        z_max = std::max({z_max, std::fabs(z[0]), std::fabs(z[1])});
    }
    net.input_absmax = in_max;
    net.hidden_max = h_max;
    net.logit_absmax = z_max * 1.1f;
    fprintf(stderr, "vadmodel: training accuracy %.2f %%; ranges: input %.3f, hidden %.3f, logits %.3f\n",
            100.0 * accuracy(net, train), net.input_absmax, net.hidden_max, net.logit_absmax);
    return save_float_net(net, weights);
}

}  // namespace vadmodel
