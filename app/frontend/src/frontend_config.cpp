// Frontend configuration records: defaults and override rules.
#include "frontend_config.h"

#include <cstdlib>
#include <cstring>

// Builds heap-allocated settings records that the caller owns and releases with the matching free
// function. One allocator starts from fixed defaults and takes over the override fields that pass
// their own test; the other copies a source record whole, or falls back to the same defaults when
// there is none. Both return NULL when memory runs out.
static void frontend_config_set_defaults(frontend_config_t* c)
{
    memset(c, 0, sizeof(*c));
    c->sample_rate = 16000;
    c->frame_length = 400;
    c->frame_shift = 160;
    c->n_mels = 80;
    c->n_fft = 400;
    strcpy(c->window_type, "hamming");
    c->lfr_m = 5;
    c->lfr_n = 1;
    c->low_freq = 0.0f;
    c->high_freq = 8000.0f;
    c->dither = 1.0f;
    c->extra_flag = 1;
}

// Copies a window name of at most 32 bytes and keeps it NUL-terminated even
// when the source fills all 32 bytes.
static void frontend_copy_window_type(char* dst, const char* src)
{
    // Reads the full field length whatever the name's length, so `src` must have that many
    // readable bytes.
    memcpy(dst, src, FRONTEND_WINDOW_TYPE_LEN);
    dst[FRONTEND_WINDOW_TYPE_LEN - 1] = '\0';
}

frontend_config_t* frontend_config_init(const frontend_config_t* overrides)
{
    frontend_config_t* c = (frontend_config_t*)malloc(sizeof(frontend_config_t));
    if (c == NULL) {
        return NULL;
    }
    frontend_config_set_defaults(c);
    if (overrides == NULL) {
        return c;
    }
    const frontend_config_t* o = overrides;
    // Zero or negative means "not set" for these counts and keeps the default.
    if (o->sample_rate > 0) c->sample_rate = o->sample_rate;
    if (o->frame_length > 0) c->frame_length = o->frame_length;
    if (o->frame_shift > 0) c->frame_shift = o->frame_shift;
    if (o->n_mels > 0) c->n_mels = o->n_mels;
    if (o->n_fft > 0) c->n_fft = o->n_fft;
    if (o->lfr_m > 0) c->lfr_m = o->lfr_m;
    if (o->lfr_n > 0) c->lfr_n = o->lfr_n;
    if (o->window_type[0] != '\0') frontend_copy_window_type(c->window_type, o->window_type);
    // Zero is a real value here and for dither: a zero-filled override turns dither from 1.0 to 0,
    // and only a negative (or NaN) keeps the default.
    if (o->low_freq >= 0.0f) c->low_freq = o->low_freq;
    if (o->dither >= 0.0f) c->dither = o->dither;
    // With no upper edge given, it follows an overridden rate: 8000 Hz gives 4000. With neither
    // given it stays at 8000.
    if (o->high_freq > 0.0f) {
        c->high_freq = o->high_freq;
    } else if (o->sample_rate > 0) {
        c->high_freq = (float)o->sample_rate * 0.5f;
    }
    // Taken without a test, so a zero-filled override changes the default 1 to 0.
    c->extra_flag = o->extra_flag;
    return c;
}

void frontend_config_free(frontend_config_t* config)
{
    free(config);
}

frontend_config_t* frontend_channel_init(const frontend_config_t* source)
{
    frontend_config_t* c = (frontend_config_t*)malloc(sizeof(frontend_config_t));
    if (c == NULL) {
        return NULL;
    }
    if (source == NULL) {
        frontend_config_set_defaults(c);
    } else {
        // Values are copied unchecked, unlike the merge above; only the name's terminator is
        // enforced.
        memcpy(c, source, sizeof(*c));
        c->window_type[FRONTEND_WINDOW_TYPE_LEN - 1] = '\0';
    }
    return c;
}

void frontend_channel_free(frontend_config_t* channel)
{
    free(channel);
}
