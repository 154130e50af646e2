// WAV input through libsndfile, with a direct read of plain 16-bit files.
#include "wav_input.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// 16-bit samples per read of a 16-bit PCM file: large reads instead of the
// library's small float conversion buffer.
#define WAV_SHORT_CHUNK 32768

// The library's entry points, loaded when a file first needs them. Loading it
// maps and relocates the library and every codec library it depends on, a
// large part of a short program's run; the plain files read directly below
// never need it.
typedef struct sndfile_api_t {
    decltype(&sf_open) open;
    decltype(&sf_close) close;
    decltype(&sf_readf_short) readf_short;
    decltype(&sf_readf_float) readf_float;
} sndfile_api_t;

static bool sndfile_load(sndfile_api_t* api)
{
    void* lib = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        lib = dlopen("libsndfile.so", RTLD_NOW | RTLD_LOCAL);
    }
    if (lib == NULL) {
        return false;
    }
    api->open = (decltype(&sf_open))dlsym(lib, "sf_open");
    api->close = (decltype(&sf_close))dlsym(lib, "sf_close");
    api->readf_short = (decltype(&sf_readf_short))dlsym(lib, "sf_readf_short");
    api->readf_float = (decltype(&sf_readf_float))dlsym(lib, "sf_readf_float");
    return api->open != NULL && api->close != NULL && api->readf_short != NULL && api->readf_float != NULL;
}

// The loaded library, or NULL (then every file it would read fails to open).
static const sndfile_api_t* sndfile(void)
{
    static sndfile_api_t api;
    static const bool loaded = sndfile_load(&api);
    return loaded ? &api : NULL;
}

static uint32_t le32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint16_t le16(const unsigned char* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// A plain WAV file: a regular file that is exactly the 44-byte header of
// one mono 16-bit PCM stream (RIFF and data sizes matching the file size,
// rate, byte rate and block size consistent) and its samples. Only such a
// file is read directly; for it the library's reading gives the same frames,
// rate and 16-bit values, so either way the samples are the same. Any other
// file (other encodings, extra chunks, sizes that disagree, pipes) goes
// through the library. Returns the open descriptor positioned at the
// samples, with the frame count and rate, or -1.
#define WAV_PLAIN_HEADER 44
static int wav_plain_open(const char* path, int64_t* frames, int32_t* rate)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    unsigned char h[WAV_PLAIN_HEADER];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < WAV_PLAIN_HEADER + 2 ||
        st.st_size > (off_t)UINT32_MAX || read(fd, h, sizeof(h)) != (ssize_t)sizeof(h)) {
        close(fd);
        return -1;
    }
    const uint64_t size = (uint64_t)st.st_size;
    const uint32_t sample_rate = le32(h + 24);
    const bool plain = memcmp(h, "RIFF", 4) == 0 && le32(h + 4) == size - 8 && memcmp(h + 8, "WAVE", 4) == 0 &&
                       memcmp(h + 12, "fmt ", 4) == 0 && le32(h + 16) == 16 && le16(h + 20) == 1 &&
                       le16(h + 22) == 1 && sample_rate >= 1 && sample_rate <= 1000000 &&
                       le32(h + 28) == sample_rate * 2 && le16(h + 32) == 2 && le16(h + 34) == 16 &&
                       memcmp(h + 36, "data", 4) == 0 && le32(h + 40) == size - WAV_PLAIN_HEADER &&
                       (size - WAV_PLAIN_HEADER) % 2 == 0;
    if (!plain) {
        close(fd);
        return -1;
    }
    *frames = (int64_t)((size - WAV_PLAIN_HEADER) / 2);
    *rate = (int32_t)sample_rate;
    return fd;
}

// 16-bit frames as floats in [-1, 1): read_shorts(chunk, want) delivers up
// to `want` values (fewer only at the end) and returns how many; each chunk is
// scaled by 2^-15 into `whole` (room for every frame) when it is given, else
// into a chunk buffer, and handed to sink(values, count, offset), which
// returns false to stop early. Returns the frames read and accepted.
template <typename ReadShorts, typename Sink>
static sf_count_t wav_read_pcm16(sf_count_t frames, float* whole, ReadShorts&& read_shorts, Sink&& sink)
{
    int16_t* chunk = (int16_t*)malloc(sizeof(int16_t) * WAV_SHORT_CHUNK);
    float* scaled = whole == NULL ? (float*)malloc(sizeof(float) * WAV_SHORT_CHUNK) : NULL;
    sf_count_t done = 0;
    while (chunk != NULL && (whole != NULL || scaled != NULL) && done < frames) {
        const sf_count_t want = frames - done < WAV_SHORT_CHUNK ? frames - done : WAV_SHORT_CHUNK;
        const sf_count_t got = read_shorts(chunk, want);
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
    free(chunk);
    free(scaled);
    return done;
}

// Reads every frame of a file the library opened as a float in [-1, 1) and
// hands the samples to `sink` as wav_read_pcm16 does. A 16-bit PCM file is
// read as its integers and scaled by 2^-15 here, which gives the same floats
// as the library's own conversion (an exact power-of-two scaling) in far
// fewer reads; other encodings go through the library's float read into
// `whole`. Returns the frames read and accepted.
template <typename Sink>
static sf_count_t wav_read_samples(const sndfile_api_t* sf, SNDFILE* file, const SF_INFO* info, float* whole,
                                   Sink&& sink)
{
    if ((info->format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        const sf_count_t got = sf->readf_float(file, whole, info->frames);
        return got > 0 && !sink(whole, got, 0) ? 0 : got;
    }
    return wav_read_pcm16(
        info->frames, whole, [sf, file](int16_t* chunk, sf_count_t want) { return sf->readf_short(file, chunk, want); },
        sink);
}

// The samples of a plain file (wav_plain_open) straight from its descriptor.
static sf_count_t wav_plain_shorts(int fd, int16_t* chunk, sf_count_t want)
{
    const size_t bytes = (size_t)want * sizeof(int16_t);
    size_t have = 0;
    while (have < bytes) {
        const ssize_t n = read(fd, (char*)chunk + have, bytes - have);
        if (n <= 0) {
            break;
        }
        have += (size_t)n;
    }
    const sf_count_t got = (sf_count_t)(have / sizeof(int16_t));
    for (sf_count_t i = 0; i < got; ++i) {
        chunk[i] = (int16_t)le16((const unsigned char*)(chunk + i));  // the file is little-endian
    }
    return got;
}

// An open recording: a plain file read directly (fd), or one the library reads.
typedef struct wav_source_t {
    int fd;                   // the plain file, or -1
    const sndfile_api_t* sf;  // the library and its file otherwise
    SNDFILE* file;
    SF_INFO info;             // frames, rate, channels and format either way
} wav_source_t;

static void wav_close(wav_source_t* src)
{
    if (src->fd >= 0) {
        close(src->fd);
    } else if (src->file != NULL) {
        src->sf->close(src->file);
    }
    src->fd = -1;
    src->file = NULL;
}

// Every frame as a float, as wav_read_samples hands them to `sink`.
template <typename Sink>
static sf_count_t wav_read(const wav_source_t* src, float* whole, Sink&& sink)
{
    if (src->fd >= 0) {
        const int fd = src->fd;
        return wav_read_pcm16(
            src->info.frames, whole, [fd](int16_t* chunk, sf_count_t want) { return wav_plain_shorts(fd, chunk, want); },
            sink);
    }
    return wav_read_samples(src->sf, src->file, &src->info, whole, sink);
}

// Opens `path` and checks it as read_wav_file does (same error lines). 0 with
// the open recording in `src`, or -1.
static int wav_open_checked(const char* path, wav_source_t* src)
{
    memset(src, 0, sizeof(*src));
    src->fd = -1;
    SF_INFO* info = &src->info;
    int64_t frames = 0;
    int32_t rate = 0;
    src->fd = wav_plain_open(path, &frames, &rate);
    if (src->fd >= 0) {
        info->frames = frames;
        info->samplerate = rate;
        info->channels = 1;
        info->format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    } else {
        src->sf = sndfile();
        src->file = src->sf != NULL ? src->sf->open(path, SFM_READ, info) : NULL;
        if (src->file == NULL) {
            printf("Error: Could not open file %s\n", path);
            return -1;
        }
    }
    // The buffer holds one float per frame: a file with several channels
    // would deliver frames x channels values into it.
    const char* problem = NULL;
    if (info->channels != 1) {
        printf("Error: %s has %d channels; only mono audio is supported\n", path, info->channels);
        problem = "channels";
    } else if (info->frames <= 0 || info->frames > (sf_count_t)INT32_MAX) {
        printf("Error: %s has an unusable sample count (%lld)\n", path, (long long)info->frames);
        problem = "frames";
    } else if (info->samplerate <= 0) {
        printf("Error: %s has an invalid sample rate (%d)\n", path, info->samplerate);
        problem = "rate";
    }
    if (problem != NULL) {
        wav_close(src);
        return -1;
    }
    return 0;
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

    wav_source_t src;
    if (wav_open_checked(path, &src) != 0) {
        return -1;
    }
    const SF_INFO info = src.info;
    float* samples = (float*)malloc((size_t)info.frames * sizeof(float));
    if (samples == NULL) {
        printf("Error: Out of memory for %lld samples of %s\n", (long long)info.frames, path);
        wav_close(&src);
        return -1;
    }
    audio->num_samples = (int32_t)info.frames;
    const sf_count_t got = wav_read(&src, samples, [](const float*, sf_count_t, sf_count_t) { return true; });
    wav_close(&src);
    if (got != info.frames) {
        printf("Error: Could not read %s: %lld of %lld samples read\n", path, (long long)got,
               (long long)info.frames);
        free(samples);
        audio->samples = NULL;
        audio->num_samples = 0;
        return -1;
    }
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
    wav_source_t src;
    if (wav_open_checked(path, &src) != 0) {
        return -1;
    }
    const SF_INFO info = src.info;
    if (known->samples == NULL || info.frames != (sf_count_t)known->num_samples ||
        info.samplerate != known->sample_rate) {
        wav_close(&src);
        return 0;
    }
    // Other encodings are read whole into a buffer of their own.
    float* whole = NULL;
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        whole = (float*)malloc((size_t)info.frames * sizeof(float));
        if (whole == NULL) {
            printf("Error: Out of memory for %lld samples of %s\n", (long long)info.frames, path);
            wav_close(&src);
            return -1;
        }
    }
    bool same = true;
    const float* expect = known->samples;
    const sf_count_t got = wav_read(&src, whole, [&same, expect](const float* v, sf_count_t n, sf_count_t at) {
        // Bit patterns, so that a NaN sample compares equal to itself.
        same = memcmp(v, expect + at, (size_t)n * sizeof(float)) == 0;
        return same;
    });
    wav_close(&src);
    free(whole);
    if (!same) {
        return 0;
    }
    if (got != info.frames) {
        printf("Error: Could not read %s: %lld of %lld samples read\n", path, (long long)got,
               (long long)info.frames);
        return -1;
    }
    return 1;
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
