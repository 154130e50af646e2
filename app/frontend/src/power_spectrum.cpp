// Power spectrum of windowed frames through one FFTW real-to-complex plan.
#include <pthread.h>

#include <cstring>

#include "fbank_internal.h"

// The FFT library's planner is not thread-safe (running a plan is): plans
// are made under one lock. The first plan of a process costs milliseconds
// (the planner sets itself up), later ones little; a plan runs on any arrays
// aligned as fftwf_malloc aligns them, from any thread at once. So each FFT
// length gets one plan, made once and kept for the process, which every
// extraction on every thread runs on its own arrays.
static pthread_mutex_t g_planner_lock = PTHREAD_MUTEX_INITIALIZER;
#define FBANK_FFT_PLANS 4
static fftwf_plan g_plans[FBANK_FFT_PLANS];
static int g_plan_sizes[FBANK_FFT_PLANS];
static int g_nplans;

// The kept plan of n_fft points (made now when there is none), or NULL.
static fftwf_plan fbank_fft_plan(int n_fft)
{
    pthread_mutex_lock(&g_planner_lock);
    fftwf_plan plan = NULL;
    for (int i = 0; i < g_nplans && plan == NULL; ++i) {
        plan = g_plan_sizes[i] == n_fft ? g_plans[i] : NULL;
    }
    if (plan == NULL) {
        float* in = (float*)fftwf_malloc(sizeof(float) * (size_t)n_fft);
        fftwf_complex* out = (fftwf_complex*)fftwf_malloc(sizeof(fftwf_complex) * (size_t)(n_fft / 2 + 1));
        if (in != NULL && out != NULL) {
            plan = fftwf_plan_dft_r2c_1d(n_fft, in, out, FFTW_ESTIMATE);
        }
        fftwf_free(in);
        fftwf_free(out);
        // With no room to keep it, the plan is the caller's own
        // (fbank_fft_free lets it go).
        if (plan != NULL && g_nplans < FBANK_FFT_PLANS) {
            g_plans[g_nplans] = plan;
            g_plan_sizes[g_nplans] = n_fft;
            g_nplans++;
        }
    }
    pthread_mutex_unlock(&g_planner_lock);
    return plan;
}

// Whether `plan` is one of the kept ones. Under the lock.
static bool fbank_fft_plan_kept(fftwf_plan plan)
{
    for (int i = 0; i < g_nplans; ++i) {
        if (g_plans[i] == plan) {
            return true;
        }
    }
    return false;
}

int fbank_fft_init(fbank_fft_t* fft, int n_fft)
{
    fft->n_fft = n_fft;
    fft->in = (float*)fftwf_malloc(sizeof(float) * (size_t)n_fft);
    fft->out = (fftwf_complex*)fftwf_malloc(sizeof(fftwf_complex) * (size_t)(n_fft / 2 + 1));
    fft->plan = NULL;
    if (fft->in == NULL || fft->out == NULL) {
        fbank_fft_free(fft);
        return -1;
    }
    fft->plan = fbank_fft_plan(n_fft);
    if (fft->plan == NULL) {
        fbank_fft_free(fft);
        return -1;
    }
    return 0;
}

void fbank_fft_free(fbank_fft_t* fft)
{
    if (fft->plan != NULL) {
        pthread_mutex_lock(&g_planner_lock);
        if (!fbank_fft_plan_kept(fft->plan)) {
            fftwf_destroy_plan(fft->plan);
        }
        pthread_mutex_unlock(&g_planner_lock);
    }
    fftwf_free(fft->in);
    fftwf_free(fft->out);
    fft->plan = NULL;
    fft->in = NULL;
    fft->out = NULL;
}

void fbank_fft_power(fbank_fft_t* fft, const float* frames, int num_frames, int frame_length,
                     float* output)
{
    const int bins = fft->n_fft / 2;
    for (int i = 0; i < num_frames; ++i) {
        // The input is zero padded after the frame; the transform leaves its
        // input unchanged, but the padding is written every time regardless.
        memcpy(fft->in, frames + (size_t)i * (size_t)frame_length,
               sizeof(float) * (size_t)frame_length);
        memset(fft->in + frame_length, 0, sizeof(float) * (size_t)(fft->n_fft - frame_length));
        fftwf_execute_dft_r2c(fft->plan, fft->in, fft->out);
        float* p = output + (size_t)i * (size_t)bins;
        const fftwf_complex* o = fft->out;
        for (int j = 0; j < bins; ++j) {
            float re = o[j][0];
            float im = o[j][1];
            float v = re * re + im * im;
            p[j] = v < FBANK_POWER_FLOOR ? FBANK_POWER_FLOOR : v;
        }
    }
}

int compute_power_spectrum(const float* frames, int num_frames, int frame_length, int n_fft,
                           float* output)
{
    if (frames == NULL || output == NULL || num_frames <= 0 || frame_length <= 0 ||
        n_fft < frame_length || n_fft < 2) {
        return -1;
    }
    fbank_fft_t fft;
    if (fbank_fft_init(&fft, n_fft) != 0) {
        return -1;
    }
    fbank_fft_power(&fft, frames, num_frames, frame_length, output);
    fbank_fft_free(&fft);
    return 0;
}
