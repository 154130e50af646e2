// WAV input through libsndfile.
#include "wav_input.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fail_line.h"

// 16-bit samples per read of a 16-bit PCM file: large reads instead of the
// library's small float conversion buffer.
#define WAV_SHORT_CHUNK 32768

// Reads every frame as a float in [-1, 1) and hands the samples to `sink`
// in order, a chunk at a time (sink(values, count, offset)); the sink returns
// false to stop early. A 16-bit PCM file is read as its integers and scaled
// by 2^-15 here, which gives the same floats as the library's own conversion
// (an exact power-of-two scaling) in far fewer reads; other encodings go
// through the library's float read. Samples are converted into `whole` (room
// for every frame) when it is given, else into a chunk buffer of their own.
// Returns the frames read and accepted.
template <typename Sink>
static sf_count_t wav_read_samples(SNDFILE* file, const SF_INFO* info, float* whole, Sink&& sink)
{
    if ((info->format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        const sf_count_t got = sf_readf_float(file, whole, info->frames);
        return got > 0 && !sink(whole, got, 0) ? 0 : got;
    }
    int16_t chunk[WAV_SHORT_CHUNK];
    float scaled[WAV_SHORT_CHUNK];
    sf_count_t done = 0;
    while (done < info->frames) {
        sf_count_t want = info->frames - done;
        if (want > WAV_SHORT_CHUNK) want = WAV_SHORT_CHUNK;
        const sf_count_t got = sf_readf_short(file, chunk, want);
        float* dst = whole != NULL ? whole + done : scaled;
        for (sf_count_t i = 0; i < got; ++i) {
            dst[i] = (float)chunk[i] * (1.0f / 32768.0f);
        }
        if (got > 0 && !sink(dst, got, done)) {
            break;
        }
        done += got;
        if (got != want) {
            break;
        }
    }
    return done;
}

// Index of the first sample that is NaN, infinite or beyond
// WAV_SAMPLE_MAX_MAGNITUDE, or -1.
static sf_count_t wav_first_unusable(const float* samples, sf_count_t count)
{
    for (sf_count_t i = 0; i < count; ++i) {
        if (!(std::fabs(samples[i]) <= WAV_SAMPLE_MAX_MAGNITUDE)) {
            return i;
        }
    }
    return -1;
}

static uint32_t wav_le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The frames the data chunk of a RIFF/WAVE file says it holds (its size over
// the block alignment of its format chunk), or -1 when the header does not
// say (another container, a streamed file's placeholder size, no chunks).
// The sound library trims a data chunk that runs past the end of the file
// to what is there without saying so; this is what the header claimed.
static long long wav_header_frames(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return -1;
    }
    unsigned char head[12];
    long long frames = -1;
    uint32_t block_align = 0;
    if (fread(head, 1, sizeof(head), f) == sizeof(head) && memcmp(head, "RIFF", 4) == 0 &&
        memcmp(head + 8, "WAVE", 4) == 0) {
        unsigned char chunk[8];
        // A bounded walk: a damaged header never loops for long.
        for (int i = 0; i < 64 && fread(chunk, 1, sizeof(chunk), f) == sizeof(chunk); ++i) {
            const uint32_t size = wav_le32(chunk + 4);
            if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
                unsigned char fmt[16];
                if (fread(fmt, 1, sizeof(fmt), f) != sizeof(fmt)) {
                    break;
                }
                block_align = (uint32_t)fmt[12] | (uint32_t)fmt[13] << 8;
                if (fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) {
                    break;
                }
            } else if (memcmp(chunk, "data", 4) == 0) {
                if (block_align > 0 && size != 0 && size != 0xFFFFFFFFu) {
                    frames = (long long)(size / block_align);
                }
                break;
            } else if (fseek(f, (long)size + (long)(size & 1), SEEK_CUR) != 0) {
                break;
            }
        }
    }
    fclose(f);
    return frames;
}

// One line when the file holds fewer frames than its header claims (on
// standard error too); the recording goes on with what is there.
static void wav_report_short_file(const char* path, const SF_INFO* info)
{
    if ((info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
        return;
    }
    const long long claimed = wav_header_frames(path);
    if (claimed > (long long)info->frames) {
        app_fail_line("Warning: %s is shorter than its header claims: it holds %.3f s (%lld samples), the header "
                      "says %.3f s; using what is there\n",
                      path, (double)info->frames / info->samplerate, (long long)info->frames,
                      (double)claimed / info->samplerate);
    }
}

// Why the sound library could not open `path`: its own reason, except for
// the cases it reports only as an unknown format.
static const char* wav_open_failure(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return "is a directory, not a sound file";
        }
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            return "the file is empty (0 bytes)";
        }
    }
    return sf_strerror(NULL);
}

// Opens `path` and checks it as read_wav_file does (same error lines). The
// open file and its description, or NULL.
static SNDFILE* wav_open_checked(const char* path, SF_INFO* info)
{
    memset(info, 0, sizeof(*info));
    SNDFILE* file = sf_open(path, SFM_READ, info);
    if (file == NULL) {
        app_fail_line("Error: Could not open file %s\n", path);
        app_fail_line("Error: %s: %s\n", path, wav_open_failure(path));
        return NULL;
    }
    // The buffer holds one float per frame: a file with several channels
    // would deliver frames x channels values into it.
    const char* problem = NULL;
    if (info->channels != 1) {
        app_fail_line("Error: %s has %d channels; only mono audio is supported (%s)\n", path, info->channels,
                      WAV_CONVERT_HINT);
        problem = "channels";
    } else if (info->frames <= 0 || info->frames > (sf_count_t)INT32_MAX) {
        app_fail_line("Error: %s has an unusable sample count (%lld)\n", path, (long long)info->frames);
        problem = "frames";
    } else if (info->samplerate <= 0) {
        app_fail_line("Error: %s has an invalid sample rate (%d)\n", path, info->samplerate);
        problem = "rate";
    }
    if (problem != NULL) {
        sf_close(file);
        return NULL;
    }
    return file;
}

int read_wav_file(const char* path, audio_data_t* audio)
{
    if (path == NULL || audio == NULL) {
        printf("Error: Invalid parameters for read_wav_file\n");
        return -1;
    }
    audio->samples = NULL;
    audio->num_samples = 0;
    audio->sample_rate = 0;

    SF_INFO info;
    SNDFILE* file = wav_open_checked(path, &info);
    if (file == NULL) {
        return -1;
    }
    float* samples = (float*)malloc((size_t)info.frames * sizeof(float));
    if (samples == NULL) {
        app_fail_line("Error: Out of memory for %lld samples of %s\n", (long long)info.frames, path);
        sf_close(file);
        return -1;
    }
    audio->num_samples = (int32_t)info.frames;
    const sf_count_t got =
        wav_read_samples(file, &info, samples, [](const float*, sf_count_t, sf_count_t) { return true; });
    sf_close(file);
    if (got != info.frames) {
        app_fail_line("Error: Could not read %s: %lld of %lld samples read\n", path, (long long)got,
                      (long long)info.frames);
        free(samples);
        audio->samples = NULL;
        audio->num_samples = 0;
        return -1;
    }
    wav_report_short_file(path, &info);
    audio->samples = samples;
    audio->sample_rate = info.samplerate;
    return 0;
}

int wav_file_matches(const char* path, const audio_data_t* known)
{
    if (path == NULL || known == NULL) {
        printf("Error: Invalid parameters for read_wav_file\n");
        return -1;
    }
    SF_INFO info;
    SNDFILE* file = wav_open_checked(path, &info);
    if (file == NULL) {
        return -1;
    }
    if (known->samples == NULL || info.frames != (sf_count_t)known->num_samples ||
        info.samplerate != known->sample_rate) {
        sf_close(file);
        return 0;
    }
    // Other encodings are read whole into a buffer of their own.
    float* whole = NULL;
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        whole = (float*)malloc((size_t)info.frames * sizeof(float));
        if (whole == NULL) {
            app_fail_line("Error: Out of memory for %lld samples of %s\n", (long long)info.frames, path);
            sf_close(file);
            return -1;
        }
    }
    bool same = true;
    const float* expect = known->samples;
    const sf_count_t got =
        wav_read_samples(file, &info, whole, [&same, expect](const float* v, sf_count_t n, sf_count_t at) {
            // Bit patterns, so that a NaN sample compares equal to itself.
            same = memcmp(v, expect + at, (size_t)n * sizeof(float)) == 0;
            return same;
        });
    sf_close(file);
    free(whole);
    if (!same) {
        return 0;
    }
    if (got != info.frames) {
        app_fail_line("Error: Could not read %s: %lld of %lld samples read\n", path, (long long)got,
                      (long long)info.frames);
        return -1;
    }
    return 1;
}

// Sample `index` of the 64-bit float file `path` as stored, or `fallback`
// when the file is not one or the sample cannot be read.
static double wav_stored_double(const char* path, sf_count_t index, double fallback)
{
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == NULL) {
        return fallback;
    }
    double value = fallback;
    double frame[1];
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE && info.channels == 1 &&
        sf_seek(file, index, SEEK_SET) == index && sf_readf_double(file, frame, 1) == 1) {
        value = frame[0];
    }
    sf_close(file);
    return value;
}

int wav_check_finite(const char* path, const audio_data_t* audio)
{
    if (audio == NULL || audio->samples == NULL || audio->num_samples <= 0) {
        return 0;
    }
    const sf_count_t bad = wav_first_unusable(audio->samples, audio->num_samples);
    if (bad < 0) {
        return 0;
    }
    const double seconds = audio->sample_rate > 0 ? (double)bad / audio->sample_rate : 0.0;
    double v = audio->samples[bad];
    if (!std::isfinite(v) && path != NULL) {
        // A 64-bit float file's samples reach here narrowed to 32 bits: one
        // finite in the file but beyond the 32-bit range reads as infinite.
        v = wav_stored_double(path, bad, v);
    }
    if (std::isfinite(v)) {
        app_fail_line("Error: %s holds a sample far beyond full scale at sample %lld (%.3f s): %g, where full scale "
                      "is 1 and at most %g can be analysed (its features would not be finite numbers); the recording "
                      "cannot be analysed\n",
                      path != NULL ? path : "(recording)", (long long)bad, seconds, v,
                      WAV_SAMPLE_MAX_MAGNITUDE);
        return -1;
    }
    app_fail_line("Error: %s holds a sample that is not a finite number (NaN or infinity) at sample %lld "
                  "(%.3f s); the recording cannot be analysed\n",
                  path != NULL ? path : "(recording)", (long long)bad, seconds);
    return -1;
}

void free_audio_data(audio_data_t* audio)
{
    if (audio == NULL) {
        return;
    }
    if (audio->samples != NULL) {
        free(audio->samples);
        audio->samples = NULL;
        audio->num_samples = 0;
    }
}
