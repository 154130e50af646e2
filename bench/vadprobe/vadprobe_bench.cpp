// Speed of vadprobe as a user runs it: the whole process (start-up, frontend
// test with its files, encoder, post-processing, console text to a file),
// timed as a process per run and reported as the median of repeated runs,
// with the real-time factor and the process's own CPU time. Beside it the
// in-process figures of its stages on the same audio: the frontend
// (extract_fbank), the encoder (codeflow_batch over the features) and the
// post-processing (vad_postprocess_from_encoder).
//
// The recordings: testsrc/sa1.wav and a 60-second recording of it joined
// end to end, written into a scratch folder laid out as the project (the
// program reads testsrc/, models/ and writes build/ and its files there).
// Each figure is taken with the host model (models/vad_encoder_host.oru) and
// with the accelerator model (models/vad_encoder_oru.oru, run on the
// simulated cores; while it holds the host twin's bytes the two agree).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend.h"
#include "oru_encoder.h"
#include "postprocess.h"
#include "postprocess_settings.h"
#include "program_memory.h"
#include "quiet_stdout.h"

namespace {

const int kRate = 16000;
const int kLongSeconds = 60;

struct Recording {
    const char* name;   // file name below testsrc/
    double seconds;     // its length
};

// The scratch project folder, made once per run of the benchmark program.
class Workspace {
public:
    static Workspace& get()
    {
        static Workspace w;
        return w;
    }
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    double seconds(const char* name) const { return std::string(name) == "sa1.wav" ? sa1_seconds_ : kLongSeconds; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    Workspace()
    {
        char tmpl[] = "/tmp/vadprobe_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = tmpl;
        const std::string src = ORU_SOURCE_DIR;
        ok_ = mkdir(path("testsrc").c_str(), 0755) == 0 && mkdir(path("build").c_str(), 0755) == 0 &&
              symlink((src + "/models").c_str(), path("models").c_str()) == 0 &&
              symlink((src + "/python").c_str(), path("python").c_str()) == 0 &&
              symlink((src + "/testsrc/sa1.wav").c_str(), path("testsrc/sa1.wav").c_str()) == 0 &&
              write_long_recording(src + "/testsrc/sa1.wav", path("testsrc/long60.wav"));
    }
    ~Workspace()
    {
        if (!dir_.empty()) {
            const std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "could not remove %s\n", dir_.c_str());
            }
        }
    }

    // The bundled recording joined end to end until 60 seconds, 16-bit PCM.
    bool write_long_recording(const std::string& from, const std::string& to)
    {
        audio_data_t wav = {nullptr, 0, 0};
        if (read_wav_file(from.c_str(), &wav) != 0) {
            return false;
        }
        sa1_seconds_ = static_cast<double>(wav.num_samples) / kRate;
        std::vector<float> out(static_cast<size_t>(kRate) * kLongSeconds);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = wav.samples[i % static_cast<size_t>(wav.num_samples)];
        }
        free_audio_data(&wav);
        SF_INFO info = {};
        info.samplerate = kRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(to.c_str(), SFM_WRITE, &info);
        if (f == nullptr) {
            return false;
        }
        const sf_count_t n = sf_writef_float(f, out.data(), static_cast<sf_count_t>(out.size()));
        sf_close(f);
        return n == static_cast<sf_count_t>(out.size());
    }

    bool ok_ = false;
    std::string dir_;
    double sa1_seconds_ = 0.0;
};

// One vadprobe run in the workspace, console text to a file. Returns the
// wall seconds and adds the child's CPU seconds; negative on failure.
double run_vadprobe(const Workspace& w, const char* recording, const char* model, double* cpu)
{
    const std::string wav = std::string("testsrc/") + recording;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        return -1.0;
    }
    if (pid == 0) {
        if (chdir(w.dir().c_str()) != 0) {
            _exit(127);
        }
        const int fd = open("build/vadprobe_console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            _exit(127);
        }
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        execl(VADPROBE_BIN, "vadprobe", wav.c_str(), model, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    if (wait4(pid, &status, 0, &ru) != pid) {
        return -1.0;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    *cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    return wall;
}

// Each repetition is one process run; the aggregates give the median.
void BM_VadprobeProcess(benchmark::State& state, const char* recording, const char* model)
{
    Workspace& w = Workspace::get();
    if (!w.ok()) {
        state.SkipWithError("no scratch project folder");
        return;
    }
    double cpu = 0.0;
    for (auto _ : state) {
        const double wall = run_vadprobe(w, recording, model, &cpu);
        if (wall < 0.0) {
            state.SkipWithError("vadprobe failed (see build/vadprobe_console.txt in the scratch folder)");
            return;
        }
        state.SetIterationTime(wall);
    }
    const double audio = w.seconds(recording) * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["cpu_ms"] = benchmark::Counter(1e3 * cpu / static_cast<double>(state.iterations()));
}

// The features of one recording as vadprobe makes them (default frontend,
// models/am.mvn found from the workspace).
struct Features {
    audio_data_t audio = {nullptr, 0, 0};
    feature_matrix_t rows = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
    bool ok = false;
    ~Features()
    {
        free(rows.data);
        free_audio_data(&audio);
    }
};

bool make_features(const Workspace& w, const char* recording, Features* f)
{
    if (chdir(w.dir().c_str()) != 0 || read_wav_file((std::string("testsrc/") + recording).c_str(), &f->audio) != 0) {
        return false;
    }
    frontend_config_t* channel = frontend_channel_init(nullptr);
    if (channel == nullptr) {
        return false;
    }
    QuietStdout quiet;
    f->ok = extract_fbank(channel, &f->audio, &f->rows) == 0;
    frontend_channel_free(channel);
    return f->ok;
}

void set_realtime(benchmark::State& state, double seconds)
{
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Frontend(benchmark::State& state, const char* recording)
{
    Workspace& w = Workspace::get();
    Features f;
    if (!w.ok() || !make_features(w, recording, &f)) {
        state.SkipWithError("no features");
        return;
    }
    frontend_config_t* channel = frontend_channel_init(nullptr);
    {
        QuietStdout quiet;
        for (auto _ : state) {
            feature_matrix_t out = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
            if (extract_fbank(channel, &f.audio, &out) != 0) {
                state.SkipWithError("extract_fbank failed");
                break;
            }
            benchmark::DoNotOptimize(out.data);
            free(out.data);
        }
    }
    frontend_channel_free(channel);
    set_realtime(state, w.seconds(recording));
}

oru_encoder_ctx_t* make_encoder(const char* model)
{
    // The encoder context exactly as vadprobe configures it.
    oru_encoder_config_t config = {model, 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 1, 1};
    QuietStdout quiet;
    return oru_encoder_init(&config);
}

// Features of the recording and an encoder context for the model, or false
// after the benchmark has been marked skipped.
bool encoder_setup(benchmark::State& state, const char* recording, const char* model, Features* f,
                   oru_encoder_ctx_t** encoder)
{
    Workspace& w = Workspace::get();
    if (!w.ok() || !make_features(w, recording, f)) {
        state.SkipWithError("no features");
        return false;
    }
    *encoder = make_encoder(model);
    if (*encoder == nullptr) {
        state.SkipWithError("encoder did not initialise");
        return false;
    }
    return true;
}

void BM_Encoder(benchmark::State& state, const char* recording, const char* model)
{
    Features f;
    oru_encoder_ctx_t* encoder = nullptr;
    if (!encoder_setup(state, recording, model, &f, &encoder)) {
        return;
    }
    {
        QuietStdout quiet;
        for (auto _ : state) {
            oru_encoder_result_t out = {};
            if (codeflow_batch(encoder, f.rows.data, f.rows.rows, &out) != 0) {
                state.SkipWithError("codeflow_batch failed");
                break;
            }
            benchmark::DoNotOptimize(out.data);
        }
        oru_encoder_destroy(encoder);
    }
    set_realtime(state, Workspace::get().seconds(recording));
}

void BM_Postprocess(benchmark::State& state, const char* recording, const char* model)
{
    Features f;
    oru_encoder_ctx_t* encoder = nullptr;
    if (!encoder_setup(state, recording, model, &f, &encoder)) {
        return;
    }
    {
        QuietStdout quiet;
        oru_encoder_result_t out = {};
        if (codeflow_batch(encoder, f.rows.data, f.rows.rows, &out) != 0) {
            state.SkipWithError("codeflow_batch failed");
        } else {
            const encoder_output_t encoded = {out.data, out.num_frames, ORU_ENCODER_OUTPUT_DIM};
            const vad_postprocess_config_t pp = program_postprocess_config("build/vad_segments_bench.txt");
            for (auto _ : state) {
                speech_segment_list_t segments = {};
                if (speech_segment_list_init(&segments, 10) != 0 ||
                    vad_postprocess_from_encoder(&encoded, &pp, &segments) != 0) {
                    state.SkipWithError("post-processing failed");
                    break;
                }
                speech_segment_list_free(&segments);
            }
        }
        oru_encoder_destroy(encoder);
    }
    set_realtime(state, Workspace::get().seconds(recording));
}

const int kProcessRuns = 11;
const int kAcceleratorRuns = 5;
const char* const kHostModel = "models/vad_encoder_host.oru";
const char* const kAcceleratorModel = "models/vad_encoder_oru.oru";

}  // namespace

BENCHMARK_CAPTURE(BM_VadprobeProcess, sa1_host, "sa1.wav", kHostModel)
    ->UseManualTime()->Iterations(1)->Repetitions(kProcessRuns)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VadprobeProcess, long60s_host, "long60.wav", kHostModel)
    ->UseManualTime()->Iterations(1)->Repetitions(kProcessRuns)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VadprobeProcess, sa1_accelerator, "sa1.wav", kAcceleratorModel)
    ->UseManualTime()->Iterations(1)->Repetitions(kAcceleratorRuns)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VadprobeProcess, long60s_accelerator, "long60.wav", kAcceleratorModel)
    ->UseManualTime()->Iterations(1)->Repetitions(kAcceleratorRuns)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Frontend, sa1, "sa1.wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frontend, long60s, "long60.wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encoder, sa1_host, "sa1.wav", kHostModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encoder, long60s_host, "long60.wav", kHostModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encoder, sa1_accelerator, "sa1.wav", kAcceleratorModel)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encoder, long60s_accelerator, "long60.wav", kAcceleratorModel)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Postprocess, sa1, "sa1.wav", kHostModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Postprocess, long60s, "long60.wav", kHostModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The programs' heap set-up, so that the stages see memory as vadprobe does.
int main(int argc, char** argv)
{
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
