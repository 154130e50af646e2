// vadmodel: makes, trains, quantises and checks the bundled speech-activity
// encoder network.
//   vadmodel mix DATA_DIR
//   vadmodel train DATA_DIR WEIGHTS [--hidden H] [--epochs E]
//   vadmodel eval DATA_DIR|- WEIGHTS [--sa1 WAV SPEECH_TXT]
//   vadmodel model WEIGHTS MODEL_FILE
// See README.md in this folder for the whole procedure.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset.h"
#include "postprocess.h"
#include "vad_mlp.h"
#include "vad_model_file.h"

namespace vadmodel {
int run_mix(const std::string& dir);
int run_train(const std::string& dir, const std::string& weights, int hidden, int epochs);
}  // namespace vadmodel

using namespace vadmodel;

namespace {

struct Agreement {
    size_t rows = 0, float_good = 0, quant_good = 0, same = 0;
    void add(int label, int f, int q)
    {
        ++rows;
        float_good += f == label;
        quant_good += q == label;
        same += f == q;
    }
    static double pct(size_t a, size_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; }
    void print(const char* what) const
    {
        printf("%s: %zu frames; float accuracy %.2f %%, quantised accuracy %.2f %%, float/quantised agreement %.2f %%\n",
               what, rows, pct(float_good, rows), pct(quant_good, rows), pct(same, rows));
    }
};

// Float and dequantised quantised logits of every row, 248 values a row.
void run_both(const FloatNet& net, const QuantNet& q, const float* rows, size_t n,
              std::vector<float>* float_out, std::vector<float>* quant_out)
{
    float_out->assign(n * kOutputDim, 0.0f);
    quant_out->assign(n * kOutputDim, 0.0f);
    const float in_scale = static_cast<float>(q.input_scale.value());
    const float out_scale = static_cast<float>(q.output_scale.value());
    std::vector<int16_t> xq(kInputDim), yq(kOutputDim);
    for (size_t i = 0; i < n; ++i) {
        const float* x = rows + i * kInputDim;
        float_forward(net, x, float_out->data() + i * kOutputDim);
        for (int k = 0; k < kInputDim; ++k) xq[k] = quantise_input(x[k], in_scale);
        quant_forward(q, xq.data(), yq.data());
        for (int c = 0; c < kOutputDim; ++c) (*quant_out)[i * kOutputDim + c] = out_scale * yq[c];
    }
}

int segments_of(std::vector<float>& logits, size_t n, std::vector<speech_segment_t>* out)
{
    vad_postprocess_config_t config = {0.6f, 1.0f, 10, 20, 15, 15, 40, 10, 65, 16000, 1, nullptr};
    encoder_output_t enc = {logits.data(), static_cast<int>(n), kOutputDim};
    speech_segment_list_t list = {nullptr, 0, 0};
    if (speech_segment_list_init(&list, 10) != 0) return -1;
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
    const int rc = vad_postprocess_from_encoder(&enc, &config, &list);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    out->assign(list.items, list.items + list.count);
    speech_segment_list_free(&list);
    return rc;
}

// One segment per utterance, starting within [-500, +150] ms of it and ending
// within [-150, +400] ms of its end; nothing else.
bool check_segments(const std::vector<speech_segment_t>& segs, const std::vector<Stretch>& truth_ms)
{
    bool ok = segs.size() == truth_ms.size();
    for (size_t i = 0; i < segs.size(); ++i) {
        const char* verdict = "";
        if (i < truth_ms.size()) {
            const int64_t ds = segs[i].start_ms - truth_ms[i].start;
            const int64_t de = segs[i].end_ms - truth_ms[i].end;
            const bool good = ds >= -500 && ds <= 150 && de >= -150 && de <= 400;
            ok = ok && good;
            verdict = good ? "within bounds" : "OUT OF BOUNDS";
            printf("    segment %zu: %d-%d ms (truth %lld-%lld, start %+lld, end %+lld) %s\n", i + 1,
                   segs[i].start_ms, segs[i].end_ms, (long long)truth_ms[i].start, (long long)truth_ms[i].end,
                   (long long)ds, (long long)de, verdict);
        } else {
            printf("    segment %zu: %d-%d ms (no utterance)\n", i + 1, segs[i].start_ms, segs[i].end_ms);
        }
    }
    return ok;
}

int run_eval(const std::string& dir, const std::string& weights, const char* sa1_wav, const char* sa1_txt)
{
    FloatNet net;
    QuantNet q;
    if (load_float_net(weights, &net) != 0 || quantise_net(net, &q) != 0) return -1;
    printf("network 400 -> %d (ReLU) -> 2\n", net.hidden);
    printf("scales: input %.9g (%d/2^%d), w1 %.9g, hidden %.9g, w2 %.9g, output %.9g (%d/2^%d)\n",
           q.input_scale.value(), q.input_scale.step, q.input_scale.q, q.w1_scale.value(),
           q.hidden_scale.value(), q.w2_scale.value(), q.output_scale.value(), q.output_scale.step,
           q.output_scale.q);
    printf("requantisation: layer 1 x%d >> %d, layer 2 x%d >> %d\n", q.l1.scale, q.l1.shift, q.l2.scale, q.l2.shift);

    int rc = 0;
    if (!dir.empty()) {
        FeatureSet held;
        if (load_feature_set(dir + "/heldout.txt", &held) != 0) return -1;
        std::vector<float> fo, qo;
        run_both(net, q, held.rows.data(), held.count(), &fo, &qo);
        Agreement a;
        std::vector<Agreement> by_noise, by_voice;
        std::vector<std::string> noises, voices;
        auto slot = [](std::vector<std::string>& names, std::vector<Agreement>& tallies, const std::string& n) -> Agreement& {
            size_t k = 0;
            while (k < names.size() && names[k] != n) ++k;
            if (k == names.size()) {
                names.push_back(n);
                tallies.emplace_back();
            }
            return tallies[k];
        };
        for (size_t i = 0; i < held.count(); ++i) {
            const int f = speech_decision(fo[i * kOutputDim], fo[i * kOutputDim + 1]);
            const int qd = speech_decision(qo[i * kOutputDim], qo[i * kOutputDim + 1]);
            a.add(held.labels[i], f, qd);
            const std::string& g = held.group_names[held.group[i]];
            const size_t comma = g.find(", noise ");
            const std::string voice = comma == std::string::npos ? g : g.substr(0, comma);
            const std::string noise = comma == std::string::npos ? g : g.substr(comma + 2);
            slot(noises, by_noise, noise).add(held.labels[i], f, qd);
            slot(voices, by_voice, voice).add(held.labels[i], f, qd);
        }
        a.print("held-out set");
        for (size_t k = 0; k < voices.size(); ++k) by_voice[k].print(("  " + voices[k]).c_str());
        for (size_t k = 0; k < noises.size(); ++k) by_noise[k].print(("  " + noises[k]).c_str());
    }
    if (sa1_wav != nullptr) {
        std::vector<Stretch> truth_ms, truth;
        std::vector<float> rows;
        int n = 0;
        if (read_stretches(sa1_txt, &truth_ms) != 0 || wav_features(sa1_wav, &rows, &n) != 0) return -1;
        for (const Stretch& s : truth_ms) truth.push_back({s.start * 16, s.end * 16});
        std::vector<float> fo, qo;
        run_both(net, q, rows.data(), static_cast<size_t>(n), &fo, &qo);
        Agreement a;
        for (int i = 0; i < n; ++i) {
            a.add(row_label(truth, i), speech_decision(fo[i * kOutputDim], fo[i * kOutputDim + 1]),
                  speech_decision(qo[i * kOutputDim], qo[i * kOutputDim + 1]));
        }
        a.print(sa1_wav);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<speech_segment_t> segs;
            if (segments_of(pass == 0 ? fo : qo, static_cast<size_t>(n), &segs) != 0) return -1;
            printf("  %s network, post-processed: %zu segments\n", pass == 0 ? "float" : "quantised", segs.size());
            if (!check_segments(segs, truth_ms)) rc = 1;
        }
    }
    return rc;
}

int usage()
{
    fprintf(stderr,
            "usage: vadmodel mix DATA_DIR\n"
            "       vadmodel train DATA_DIR WEIGHTS [--hidden H] [--epochs E]\n"
            "       vadmodel eval DATA_DIR|- WEIGHTS [--sa1 WAV SPEECH_TXT]\n"
            "       vadmodel model WEIGHTS MODEL_FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    if (cmd == "mix" && argc == 3) return run_mix(argv[2]) == 0 ? 0 : 1;
    if (cmd == "model" && argc == 4) {
        std::vector<uint8_t> bytes;
        if (model_from_weights(argv[2], &bytes) != 0) return 1;
        FILE* f = fopen(argv[3], "wb");
        if (f == nullptr) {
            fprintf(stderr, "vadmodel: cannot write %s\n", argv[3]);
            return 1;
        }
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (fclose(f) != 0 || !ok) {
            fprintf(stderr, "vadmodel: short write to %s\n", argv[3]);
            return 1;
        }
        fprintf(stderr, "vadmodel: wrote %s (%zu bytes)\n", argv[3], bytes.size());
        return 0;
    }
    if (cmd == "train" && argc >= 4) {
        int hidden = 32, epochs = 12;
        for (int i = 4; i + 1 < argc; i += 2) {
            if (strcmp(argv[i], "--hidden") == 0) hidden = atoi(argv[i + 1]);
            else if (strcmp(argv[i], "--epochs") == 0) epochs = atoi(argv[i + 1]);
            else return usage();
        }
        if (hidden < 1 || hidden > 1024 || epochs < 1) return usage();
        return run_train(argv[2], argv[3], hidden, epochs) == 0 ? 0 : 1;
    }
    if (cmd == "eval" && argc >= 4) {
        const char* wav = nullptr;
        const char* txt = nullptr;
        if (argc == 7 && strcmp(argv[4], "--sa1") == 0) {
            wav = argv[5];
            txt = argv[6];
        } else if (argc != 4) {
            return usage();
        }
        const std::string dir = strcmp(argv[2], "-") == 0 ? "" : argv[2];
        const int rc = run_eval(dir, argv[3], wav, txt);
        return rc < 0 ? 1 : rc;
    }
    return usage();
}
