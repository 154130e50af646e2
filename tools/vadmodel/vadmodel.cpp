// vadmodel: makes, trains, quantises and checks the bundled speech-activity
// encoder network.
//   vadmodel mix DATA_DIR
//   vadmodel train DATA_DIR WEIGHTS [--hidden H] [--hidden2 H2] [--epochs E]
//                 [--sound-weight W] [--mixed-weight W] [--noisy-weight W] [--decay D] [--shift BANDS:SHARE] [--dropout P]
//                 [--past-rows K] [--chunk C] [--threads T]
//   vadmodel eval DATA_DIR|- WEIGHTS [--model MODEL_FILE] [--sa1 WAV SPEECH_TXT]
//   vadmodel model WEIGHTS MODEL_FILE [--host | --legacy]
// See README.md in this folder for the whole procedure.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "dataset.h"
#include "oru_encoder.h"
#include "postprocess.h"
#include "program_options.h"
#include "side_file.h"
#include "vad_mlp.h"
#include "train.h"
#include "vad_model_file.h"

namespace vadmodel {
int run_mix(const std::string& dir);
}  // namespace vadmodel

using namespace vadmodel;

namespace {

// The held-out acceptance: frame accuracy (per cent) through the runtime, and
// the largest share (per cent) of distractor-only frames classed as speech.
constexpr double kHeldOutAccuracy = 97.0;
constexpr double kDistractorSpeechShare = 1.0;

// What the "runtime" decisions come from: the model file through the runtime,
// or for a network no model file holds yet the quantised reference in its
// place.
constexpr const char* g_runtime_name = "through the runtime";

struct Agreement {
    size_t rows = 0, float_good = 0, quant_good = 0, same = 0;
    // Through the runtime: decisions right, equal to the float and to the
    // reference decisions, and frames whose 248 outputs equal the reference's.
    size_t runtime_good = 0, float_runtime = 0, quant_runtime = 0, exact = 0;
    size_t speech = 0, speech_missed = 0, silence_taken = 0;   // the runtime's errors by label
    bool with_runtime = false;
    void add(int label, int f, int q)
    {
        ++rows;
        float_good += f == label;
        quant_good += q == label;
        same += f == q;
    }
    void add(int label, int f, int q, int r, bool bit_exact)
    {
        add(label, f, q);
        with_runtime = true;
        runtime_good += r == label;
        float_runtime += f == r;
        quant_runtime += q == r;
        exact += bit_exact;
        speech += label != 0;
        speech_missed += label != 0 && r == 0;
        silence_taken += label == 0 && r != 0;
    }
    static double pct(size_t a, size_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; }
    void print(const char* what) const
    {
        printf("%s: %zu frames; float accuracy %.2f %%, quantised accuracy %.2f %%, float/quantised agreement %.2f %%\n",
               what, rows, pct(float_good, rows), pct(quant_good, rows), pct(same, rows));
        if (with_runtime) {
            printf("    %s: accuracy %.2f %%, float/runtime agreement %.2f %%, "
                   "runtime/quant_forward agreement %.2f %% (outputs bit-exact on %zu of %zu frames)\n",
                   g_runtime_name, pct(runtime_good, rows), pct(float_runtime, rows), pct(quant_runtime, rows), exact, rows);
            printf("    errors: %.2f %% of the %zu speech frames classed as silence, %.2f %% of the %zu silence frames "
                   "as speech\n",
                   pct(speech_missed, speech), speech, pct(silence_taken, rows - speech), rows - speech);
        }
    }
};

// Float and dequantised quantised logits of every row, 248 values a row, and
// the reference's s16 outputs. `position[i]` is row i's index within its
// recording (nullptr: one recording); a network whose second layer sees past
// rows starts each recording with zeros before it.
void run_both(const FloatNet& net, const QuantNet& q, const float* rows, size_t n, const uint32_t* position,
              std::vector<float>* float_out, std::vector<float>* quant_out, std::vector<int16_t>* quant_codes)
{
    float_out->assign(n * kOutputDim, 0.0f);
    quant_out->assign(n * kOutputDim, 0.0f);
    quant_codes->assign(n * kOutputDim, 0);
    const float in_scale = static_cast<float>(q.input_scale.value());
    const float out_scale = static_cast<float>(q.output_scale.value());
    std::vector<int16_t> xq(kInputDim);
    float_forward_rows(net, rows, n, position, float_out->data(), kOutputDim);
    QuantStream stream(q);
    for (size_t i = 0; i < n; ++i) {
        const float* x = rows + i * kInputDim;
        for (int k = 0; k < kInputDim; ++k) xq[k] = quantise_input(x[k], in_scale);
        int16_t* yq = quant_codes->data() + i * kOutputDim;
        if (position == nullptr ? i == 0 : position[i] == 0) stream.reset();
        stream.step(xq.data(), yq);
        for (int c = 0; c < kOutputDim; ++c) (*quant_out)[i * kOutputDim + c] = out_scale * yq[c];
    }
}

// The model file run through the runtime as the programs run it: the encoder
// context (one frame per input row, blocks of 128 frames, one codeflow_batch
// per recording, which starts the model's window over past rows afresh), then
// the post-processing's own frame decisions.
struct RuntimeRun {
    std::vector<float> logits;      // n x 248, as the encoder context returns them
    std::vector<int> decisions;     // the post-processing's classification
    std::vector<uint8_t> bit_exact; // n: every output equals the reference's s16 output times the port scale
};

int classify(RuntimeRun* run);

int run_runtime(const std::string& model, const QuantNet& q, const float* rows, size_t n, const uint32_t* position,
                const std::vector<int16_t>& quant_codes, RuntimeRun* out)
{
    const oru_encoder_config_t config = {model.c_str(), 1, 128, static_cast<float>(q.input_scale.value()),
                                         static_cast<float>(q.output_scale.value()), 0, 0};
    oru_encoder_ctx_t* ctx = nullptr;
    {
        QuietStdout quiet;
        ctx = oru_encoder_init(&config);
    }
    if (ctx == nullptr) {
        fprintf(stderr, "vadmodel: the runtime cannot load %s\n", model.c_str());
        return -1;
    }
    const oru_tensor_info_t& in_port = ctx->vad->input_tensors[0];
    const oru_tensor_info_t& out_port = ctx->vad->output_tensors[0];
    if (in_port.scale != static_cast<float>(q.input_scale.value()) ||
        out_port.scale != static_cast<float>(q.output_scale.value()) || in_port.zero != 0 || out_port.zero != 0) {
        fprintf(stderr,
                "vadmodel: %s does not carry the scales of these weights (input %.9g/%d, output %.9g/%d; "
                "expected %.9g/0, %.9g/0)\n",
                model.c_str(), in_port.scale, in_port.zero, out_port.scale, out_port.zero, q.input_scale.value(),
                q.output_scale.value());
    }
    out->logits.assign(n * kOutputDim, 0.0f);
    out->bit_exact.assign(n, 0);
    int rc = 0;
    for (size_t first = 0, end = 0; first < n && rc == 0; first = end) {
        // One recording: the rows up to the next whose position is 0.
        end = first + 1;
        while (end < n && (position == nullptr || position[end] != 0)) ++end;
        const int m = static_cast<int>(end - first);
        oru_encoder_result_t result = {};
        int ret;
        {
            QuietStdout quiet;
            ret = codeflow_batch(ctx, rows + first * kInputDim, m, &result);
        }
        if (ret != ORU_ENCODER_SUCCESS || result.num_frames != m || result.dims != kOutputDim) {
            fprintf(stderr, "vadmodel: runtime inference failed at frame %zu: %s\n", first,
                    oru_encoder_get_last_error(ctx));
            rc = -1;
            break;
        }
        std::copy(result.data, result.data + static_cast<size_t>(m) * kOutputDim,
                  out->logits.begin() + static_cast<ptrdiff_t>(first * kOutputDim));
        for (int i = 0; i < m; ++i) {
            const float* got = result.data + static_cast<size_t>(i) * kOutputDim;
            const int16_t* want = quant_codes.data() + (first + i) * kOutputDim;
            bool same = true;
            for (int c = 0; c < kOutputDim && same; ++c) same = got[c] == out_port.scale * static_cast<float>(want[c]);
            out->bit_exact[first + i] = same;
        }
    }
    {
        QuietStdout quiet;
        oru_encoder_destroy(ctx);
    }
    if (rc != 0) return rc;
    return classify(out);
}

// The post-processing's own frame decisions of the run's logits.
int classify(RuntimeRun* run)
{
    const size_t n = run->logits.size() / kOutputDim;
    encoder_output_t enc = {run->logits.data(), static_cast<int>(n), kOutputDim};
    vad_probs_t probs = {nullptr, nullptr, 0};
    vad_postprocess_config_t config_pp = {0.6f, 1.0f, 10, 20, 15, 15, 40, 10, 65, 16000, 1, nullptr};
    run->decisions.assign(n, 0);
    QuietStdout quiet;
    int rc = 0;
    if (extract_vad_logits(&enc, &probs) != 0 || classify_frames(&probs, &config_pp, run->decisions.data()) < 0) {
        rc = -1;
    }
    free_vad_logits(&probs);
    return rc;
}

int segments_of(std::vector<float>& logits, size_t n, std::vector<speech_segment_t>* out)
{
    vad_postprocess_config_t config = {0.6f, 1.0f, 10, 20, 15, 15, 40, 10, 65, 16000, 1, nullptr};
    encoder_output_t enc = {logits.data(), static_cast<int>(n), kOutputDim};
    speech_segment_list_t list = {nullptr, 0, 0};
    if (speech_segment_list_init(&list, 10) != 0) return -1;
    int rc;
    {
        QuietStdout quiet;
        rc = vad_postprocess_from_encoder(&enc, &config, &list);
    }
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

int run_eval(const std::string& dir, const std::string& weights, const std::string& model, const char* sa1_wav,
             const char* sa1_txt)
{
    FloatNet net;
    QuantNet q;
    if (load_float_net(weights, &net) != 0 || quantise_net(net, &q) != 0) return -1;
    if (net.hidden2 > 0 && net.past > 1) {
        printf("network 400 -> %d (ReLU), the last %d rows of it -> %d (ReLU) -> 2\n", net.hidden, net.past,
               net.hidden2);
        printf("second hidden layer: weights %.9g, activations %.9g, requantisation x%d >> %d\n",
               q.wh_scale.value(), q.hidden2_scale.value(), q.lh.scale, q.lh.shift);
    } else if (net.hidden2 > 0) {
        printf("network 400 -> %d (ReLU) -> %d (ReLU) -> 2\n", net.hidden, net.hidden2);
        printf("second hidden layer: weights %.9g, activations %.9g, requantisation x%d >> %d\n",
               q.wh_scale.value(), q.hidden2_scale.value(), q.lh.scale, q.lh.shift);
    } else {
        printf("network 400 -> %d (ReLU) -> 2\n", net.hidden);
    }
    printf("scales: input %.9g (%d/2^%d), w1 %.9g, hidden %.9g, w2 %.9g, output %.9g (%d/2^%d)\n",
           q.input_scale.value(), q.input_scale.step, q.input_scale.q, q.w1_scale.value(),
           q.hidden_scale.value(), q.w2_scale.value(), q.output_scale.value(), q.output_scale.step,
           q.output_scale.q);
    printf("requantisation: layer 1 x%d >> %d, layer 2 x%d >> %d\n", q.l1.scale, q.l1.shift, q.l2.scale, q.l2.shift);
    printf("runtime: %s through the encoder context\n", model.c_str());

    int rc = 0;
    if (!dir.empty()) {
        FeatureSet held;
        if (load_feature_set(dir + "/heldout.txt", &held) != 0) return -1;
        std::vector<float> fo, qo;
        std::vector<int16_t> codes;
        run_both(net, q, held.rows.data(), held.count(), held.position.data(), &fo, &qo, &codes);
        RuntimeRun rt;
        if (run_runtime(model, q, held.rows.data(), held.count(), held.position.data(), codes, &rt) != 0) return -1;
        Agreement a;
        std::vector<Agreement> by_noise, by_voice, by_placement;
        std::vector<std::string> noises, voices, placements;
        auto slot = [](std::vector<std::string>& names, std::vector<Agreement>& tallies, const std::string& n) -> Agreement& {
            size_t k = 0;
            while (k < names.size() && names[k] != n) ++k;
            if (k == names.size()) {
                names.push_back(n);
                tallies.emplace_back();
            }
            return tallies[k];
        };
        // Recordings without distractors (the voice and noise held out), with
        // them and speech, and distractors alone; and the frames where only a
        // distractor sounds (silence by the labels, a sound at the row's centre).
        Agreement plain, distracted, alone;
        std::vector<Agreement> by_kind(held.distractor_names.size());
        Agreement sound_frames, sound_frames_alone;
        // The same tallies against the utterance spans (every row inside an
        // utterance speech), the labels before the frame labels.
        Agreement span_all, span_plain, span_distracted, span_alone, span_sound;
        for (size_t i = 0; i < held.count(); ++i) {
            const int f = speech_decision(fo[i * kOutputDim], fo[i * kOutputDim + 1]);
            const int qd = speech_decision(qo[i * kOutputDim], qo[i * kOutputDim + 1]);
            const int r = rt.decisions[i];
            const bool exact = rt.bit_exact[i] != 0;
            a.add(held.labels[i], f, qd, r, exact);
            const std::string& g = held.group_names[held.group[i]];
            const size_t comma = g.find(", noise ");
            const size_t dis = g.find(", distractors ");
            const std::string voice = comma == std::string::npos ? g : g.substr(0, comma);
            const std::string noise =
                comma == std::string::npos ? g : g.substr(comma + 2, dis == std::string::npos ? std::string::npos : dis - comma - 2);
            slot(noises, by_noise, noise).add(held.labels[i], f, qd, r, exact);
            slot(voices, by_voice, voice).add(held.labels[i], f, qd, r, exact);
            if (dis != std::string::npos && voice != "voice none") {
                slot(placements, by_placement, "speech with distractors " + g.substr(dis + 14))
                    .add(held.labels[i], f, qd, r, exact);
            }
            const bool is_alone = dis != std::string::npos && voice == "voice none";
            Agreement& set = dis == std::string::npos ? plain : (is_alone ? alone : distracted);
            set.add(held.labels[i], f, qd, r, exact);
            if (held.labels[i] == 0 && held.distractor[i] != 0) {
                sound_frames.add(0, f, qd, r, exact);
                if (is_alone) sound_frames_alone.add(0, f, qd, r, exact);
                by_kind[held.distractor[i] - 1u].add(0, f, qd, r, exact);
            }
            const int span = held.span_labels[i];
            span_all.add(span, f, qd, r, exact);
            (dis == std::string::npos ? span_plain : (is_alone ? span_alone : span_distracted))
                .add(span, f, qd, r, exact);
            if (span == 0 && held.distractor[i] != 0) span_sound.add(0, f, qd, r, exact);
        }
        a.print("held-out set");
        for (size_t k = 0; k < voices.size(); ++k) by_voice[k].print(("  " + voices[k]).c_str());
        for (size_t k = 0; k < noises.size(); ++k) by_noise[k].print(("  " + noises[k]).c_str());
        plain.print("  recordings without distractors");
        distracted.print("  speech with distractors");
        for (size_t k = 0; k < placements.size(); ++k) by_placement[k].print(("    " + placements[k]).c_str());
        alone.print("  distractors alone");
        const double false_speech = 100.0 - Agreement::pct(sound_frames.runtime_good, sound_frames.rows);
        printf("distractor-only frames: %zu; classed as speech: float %.2f %%, quantised %.2f %%, runtime %.2f %%\n",
               sound_frames.rows, 100.0 - Agreement::pct(sound_frames.float_good, sound_frames.rows),
               100.0 - Agreement::pct(sound_frames.quant_good, sound_frames.rows), false_speech);
        printf("  %zu of them in recordings of distractors alone: runtime classes %.2f %% as speech; %zu in the "
               "pauses of speech: %.2f %%\n",
               sound_frames_alone.rows, 100.0 - Agreement::pct(sound_frames_alone.runtime_good, sound_frames_alone.rows),
               sound_frames.rows - sound_frames_alone.rows,
               Agreement::pct((sound_frames.rows - sound_frames.runtime_good) -
                                  (sound_frames_alone.rows - sound_frames_alone.runtime_good),
                              sound_frames.rows - sound_frames_alone.rows));
        for (size_t k = 0; k < by_kind.size(); ++k) {
            printf("  %-9s %6zu frames, runtime classes %.2f %% as speech\n", held.distractor_names[k].c_str(),
                   by_kind[k].rows, 100.0 - Agreement::pct(by_kind[k].runtime_good, by_kind[k].rows));
        }
        printf("against the utterance spans: runtime accuracy %.2f %% (without distractors %.2f %%, speech with "
               "distractors %.2f %%, distractors alone %.2f %%), distractor-only frames classed as speech %.2f %% "
               "(float: %.2f, %.2f, %.2f, %.2f, %.2f %%)\n",
               Agreement::pct(span_all.runtime_good, span_all.rows),
               Agreement::pct(span_plain.runtime_good, span_plain.rows),
               Agreement::pct(span_distracted.runtime_good, span_distracted.rows),
               Agreement::pct(span_alone.runtime_good, span_alone.rows),
               100.0 - Agreement::pct(span_sound.runtime_good, span_sound.rows),
               Agreement::pct(span_all.float_good, span_all.rows),
               Agreement::pct(span_plain.float_good, span_plain.rows),
               Agreement::pct(span_distracted.float_good, span_distracted.rows),
               Agreement::pct(span_alone.float_good, span_alone.rows),
               100.0 - Agreement::pct(span_sound.float_good, span_sound.rows));
        const bool pass = Agreement::pct(a.runtime_good, a.rows) >= kHeldOutAccuracy &&
                          Agreement::pct(distracted.runtime_good, distracted.rows) >= kHeldOutAccuracy &&
                          false_speech <= kDistractorSpeechShare &&
                          Agreement::pct(a.float_runtime, a.rows) >= 99.0 && a.exact == a.rows;
        printf("held-out acceptance (runtime accuracy >= %.0f %% on the whole set and on speech with distractors, "
               "distractor-only frames classed as speech <= %.0f %%, float/runtime agreement >= 99 %%, runtime "
               "bit-exact to quant_forward): %s\n",
               kHeldOutAccuracy, kDistractorSpeechShare, pass ? "met" : "NOT MET");
        if (!pass) rc = 1;
    }
    if (sa1_wav != nullptr) {
        std::vector<Stretch> truth_ms, truth;
        std::vector<float> rows;
        int n = 0;
        if (read_stretches(sa1_txt, &truth_ms) != 0 || wav_features(sa1_wav, &rows, &n) != 0) return -1;
        for (const Stretch& s : truth_ms) truth.push_back({s.start * 16, s.end * 16});
        std::vector<float> fo, qo;
        std::vector<int16_t> codes;
        run_both(net, q, rows.data(), static_cast<size_t>(n), nullptr, &fo, &qo, &codes);
        RuntimeRun rt;
        if (run_runtime(model, q, rows.data(), static_cast<size_t>(n), nullptr, codes, &rt) != 0) return -1;
        Agreement a;
        for (int i = 0; i < n; ++i) {
            a.add(row_label(truth, i), speech_decision(fo[i * kOutputDim], fo[i * kOutputDim + 1]),
                  speech_decision(qo[i * kOutputDim], qo[i * kOutputDim + 1]), rt.decisions[i], rt.bit_exact[i] != 0);
        }
        a.print(sa1_wav);
        static const char* const kPasses[] = {"float", "quantised", "runtime"};
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<speech_segment_t> segs;
            std::vector<float>& logits = pass == 0 ? fo : (pass == 1 ? qo : rt.logits);
            if (segments_of(logits, static_cast<size_t>(n), &segs) != 0) return -1;
            printf("  %s network, post-processed: %zu segments\n", kPasses[pass], segs.size());
            if (!check_segments(segs, truth_ms)) rc = 1;
        }
    }
    return rc;
}

void usage(FILE* out)
{
    fprintf(out,
            "usage: vadmodel mix DATA_DIR\n"
            "       vadmodel train DATA_DIR WEIGHTS [--hidden H] [--hidden2 H2] [--epochs E] [--sound-weight W]\n"
            "                      [--mixed-weight W] [--noisy-weight W] [--decay D] [--shift BANDS:SHARE] [--dropout P]\n"
            "                      [--past-rows K] [--chunk C] [--threads T]\n"
            "       vadmodel eval DATA_DIR|- WEIGHTS [--model MODEL_FILE] [--sa1 WAV SPEECH_TXT]\n"
            "       vadmodel model WEIGHTS MODEL_FILE [--host | --legacy]\n"
            "       vadmodel --help\n");
}

// A wrong command line: the usage on standard error, status 2.
int usage_error()
{
    usage(stderr);
    return 2;
}

// An argument that reads as an option where the command takes none or
// another: refused with a line and the usage.
int refuse(const char* arg)
{
    program_refuse_option("vadmodel", arg);
    return usage_error();
}

// A wrong option or value at `arg`: an option the command does not know is
// named, anything else gets the usage alone.
int bad_argument(const char* arg)
{
    return program_arg_is_option(arg) ? refuse(arg) : usage_error();
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (program_arg_is_help(argv[i])) {
            usage(stdout);
            return 0;
        }
    }
    if (argc > 1 && program_arg_is_option(argv[1])) return refuse(argv[1]);
    if (argc < 3) return usage_error();
    // The data folder, the weights and the model file are names: one that
    // reads as an option is a mistyped option, not a file to read or write
    // ("-" is eval's "no data folder").
    for (int i = 2; i < argc && i < 4; ++i) {
        if (program_arg_is_option(argv[i])) return refuse(argv[i]);
    }
    side_file_handle_signals();
    const std::string cmd = argv[1];
    if (cmd == "mix" && argc == 3) return run_mix(argv[2]) == 0 ? 0 : 1;
    if (cmd == "model" && (argc == 4 || (argc == 5 && (strcmp(argv[4], "--host") == 0 ||
                                                       strcmp(argv[4], "--legacy") == 0)))) {
        std::vector<uint8_t> bytes;
        const ModelKind kind = argc == 4                         ? ModelKind::kAccelerator
                               : strcmp(argv[4], "--host") == 0 ? ModelKind::kHost
                                                                : ModelKind::kLegacy;
        // The output must not be the weights it is made from (also through
        // another path, a hard link or a symbolic link): they would be lost.
        if (side_file_same(argv[3], argv[2])) {
            fprintf(stderr,
                    "vadmodel: the output %s is the weights %s (the same file): writing it would destroy the "
                    "weights; name another output\n",
                    argv[3], argv[2]);
            return 2;
        }
        app_console_off_output(argv[3]);  // a model on standard output gets no line among its bytes
        if (model_from_weights(argv[2], kind, &bytes) != 0) return 1;
        // Whole or not at all: a write that fails (a full disk, the file-size
        // limit) leaves the older model as it was (side_file.h).
        if (side_file_write(argv[3], bytes.data(), bytes.size()) != 0) {
            fprintf(stderr, "vadmodel: %s is not written\n", argv[3]);
            return 1;
        }
        fprintf(stderr, "vadmodel: wrote %s (%zu bytes)\n", argv[3], bytes.size());
        return 0;
    }
    if (cmd == "model" && argc == 5) return bad_argument(argv[4]);
    if (cmd == "train" && argc >= 4) {
        TrainOptions o;
        static const char* const kTrainOptions[] = {"--hidden", "--hidden2", "--threads", "--epochs",
                                                    "--sound-weight", "--mixed-weight", "--noisy-weight", "--decay",
                                                    "--dropout", "--past-rows", "--chunk", "--shift"};
        for (int i = 4; i < argc; i += 2) {
            const bool known = std::any_of(std::begin(kTrainOptions), std::end(kTrainOptions),
                                           [&](const char* name) { return strcmp(argv[i], name) == 0; });
            if (!known) return bad_argument(argv[i]);
            if (i + 1 >= argc) return usage_error();
            const char* v = argv[i + 1];
            if (strcmp(argv[i], "--hidden") == 0) o.hidden = atoi(v);
            else if (strcmp(argv[i], "--hidden2") == 0) o.hidden2 = atoi(v);
            else if (strcmp(argv[i], "--threads") == 0) o.threads = atoi(v);
            else if (strcmp(argv[i], "--epochs") == 0) o.epochs = atoi(v);
            else if (strcmp(argv[i], "--sound-weight") == 0) o.sound_weight = strtof(v, nullptr);
            else if (strcmp(argv[i], "--mixed-weight") == 0) o.mixed_weight = strtof(v, nullptr);
            else if (strcmp(argv[i], "--noisy-weight") == 0) o.noisy_weight = strtof(v, nullptr);
            else if (strcmp(argv[i], "--decay") == 0) o.decay = strtof(v, nullptr);
            else if (strcmp(argv[i], "--dropout") == 0) o.dropout = strtof(v, nullptr);
            else if (strcmp(argv[i], "--past-rows") == 0) o.past = atoi(v);
            else if (strcmp(argv[i], "--chunk") == 0) o.chunk = atoi(v);
            else if (strcmp(argv[i], "--shift") == 0) {
                // BANDS:SHARE, e.g. 2:0.5
                char* end = nullptr;
                o.shift_bands = static_cast<int>(strtol(v, &end, 10));
                if (end == v || *end != ':') return usage_error();
                o.shift_prob = strtof(end + 1, nullptr);
            } else return bad_argument(argv[i]);
        }
        if (o.hidden < 1 || o.hidden > kMaxHidden || o.hidden2 < 0 || o.hidden2 > kMaxHidden || o.epochs < 1 ||
            o.threads < 1 || o.threads > 64 || !(o.sound_weight > 0.0f && o.sound_weight <= 100.0f) ||
            !(o.mixed_weight > 0.0f && o.mixed_weight <= 100.0f) ||
            !(o.noisy_weight > 0.0f && o.noisy_weight <= 100.0f) ||
            !(o.decay >= 0.0f && o.decay < 1.0f) || o.shift_bands < 0 || o.shift_bands > 8 ||
            !(o.shift_prob >= 0.0f && o.shift_prob <= 1.0f) || !(o.dropout >= 0.0f && o.dropout < 0.9f) ||
            o.past < 1 || o.past > kMaxPast || o.chunk < 0 || o.chunk > 4096) {
            return usage_error();
        }
        // The window over past rows feeds the second hidden layer and trains
        // on chunks of consecutive rows (32 unless given), without dropout.
        if ((o.past > 1 || o.chunk > 0) && (o.hidden2 == 0 || o.dropout > 0.0f)) {
            fprintf(stderr, "vadmodel: --past-rows and --chunk need --hidden2 and take no --dropout\n");
            return 2;
        }
        if (o.past > 1 && o.chunk == 0) o.chunk = 32;
        return run_train(argv[2], argv[3], o) == 0 ? 0 : 1;
    }
    if (cmd == "eval" && argc >= 4) {
        const char* wav = nullptr;
        const char* txt = nullptr;
        std::string model = "models/vad_encoder_oru.oru";
        for (int i = 4; i < argc; ++i) {
            if (strcmp(argv[i], "--sa1") == 0 && i + 2 < argc) {
                wav = argv[i + 1];
                txt = argv[i + 2];
                i += 2;
            } else if (strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
                model = argv[++i];
            } else {
                return bad_argument(argv[i]);
            }
        }
        const std::string dir = strcmp(argv[2], "-") == 0 ? "" : argv[2];
        const int rc = run_eval(dir, argv[3], model, wav, txt);
        return rc < 0 ? 1 : rc;
    }
    return usage_error();
}
