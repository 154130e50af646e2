// Fixed-point number formatting and block-buffered text output for the
// programs' large result files: the bytes are those of printf's "%.Nf" forms,
// produced without printf's per-call cost and written in large blocks.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest text fixed_format writes: sign, 309 integer digits of the largest
// double, the point and TEXT_FIXED_MAX_PRECISION fraction digits.
#define TEXT_FIXED_MAX_PRECISION 40
#define TEXT_FIXED_MAX_CHARS (1 + 309 + 1 + TEXT_FIXED_MAX_PRECISION)

// Writes `value` as printf("%.*f", precision, value) does in the C locale
// (exact decimal value of the double, ties to even, "-" for every negative
// sign bit, "inf"/"nan" forms) into `out`, which must hold
// TEXT_FIXED_MAX_CHARS bytes; no terminating NUL. Returns the length, or 0
// for a precision outside 0..TEXT_FIXED_MAX_PRECISION.
size_t fixed_format(char* out, double value, int precision);

// The same for a float, as printf prints it after the promotion to double.
size_t fixed_format_float(char* out, float value, int precision);

// Longest text fixed_format_float writes at `precision`: sign, the 39 integer
// digits of the largest float, the point and the fraction digits.
#define TEXT_FIXED_FLOAT_MAX_CHARS(precision) (1 + 39 + 1 + (precision))

// `count` floats as fixed_format_float writes them, `sep` between two (none
// before the first or after the last), into `out`, which must hold
// count x (TEXT_FIXED_FLOAT_MAX_CHARS(precision) + 1) bytes; bytes of it past
// the returned length may be overwritten. Returns the length (a precision
// outside 0..TEXT_FIXED_MAX_PRECISION leaves only the separators).
size_t fixed_format_float_row(char* out, const float* values, size_t count, int precision, char sep);

// A text sink over an open FILE: bytes collect in one buffer and go to the
// file in blocks of its size. Write failures are remembered, not reported,
// until text_out_finish.
typedef struct text_out_t {
    FILE* file;
    char* buf;
    size_t len;
    size_t cap;
    int failed;
} text_out_t;

// A buffer of `cap` bytes (at least 4 KiB is taken) over `file`. 0, or -1
// when the buffer cannot be had.
int text_out_begin(text_out_t* out, FILE* file, size_t cap);

// Sends what is buffered to the file (and flushes the FILE); frees the
// buffer. 0, or -1 when any write failed.
int text_out_finish(text_out_t* out);

void text_out_bytes(text_out_t* out, const char* bytes, size_t n);
void text_out_char(text_out_t* out, char c);
void text_out_fixed(text_out_t* out, double value, int precision);
void text_out_fixed_float(text_out_t* out, float value, int precision);
// `count` values, each as text_out_fixed_float writes it, `sep` between two
// (none before the first or after the last).
void text_out_fixed_row(text_out_t* out, const float* values, size_t count, int precision, char sep);
