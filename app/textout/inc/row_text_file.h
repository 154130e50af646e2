// A text file of float rows, one line per row, values as printf's "%.Nf"
// with one separator between two: the same bytes as text_out_fixed_row plus a
// newline per row, but produced off the caller's thread. The caller hands in
// rows as they are made; worker threads format blocks of rows while one of
// them opens the file and writes the blocks in order. An existing file ends
// up holding only the rows, as after fopen "w" (a regular file is rewritten
// in place and cut to length at the close, which is far cheaper than
// emptying it first). Opening a large existing file, formatting and
// writing thus overlap with each other and with the caller's own work.
#pragma once

#include <cstddef>

typedef struct row_text_file_t row_text_file_t;

// Results of row_text_file_close.
#define ROW_TEXT_FILE_OK 0
#define ROW_TEXT_FILE_OPEN_FAILED (-1)   // the file could not be opened
#define ROW_TEXT_FILE_WRITE_FAILED (-2)  // opened, but not every byte was written

// Starts the file at `path`: values at `precision` (0..TEXT_FIXED_MAX_PRECISION),
// `sep` between two. `workers` threads format (0: one, the first also opens
// and writes; at most 4); where threads cannot be had, the file is opened,
// formatted and written on the caller's thread instead, with the same bytes.
// NULL only when not even the record can be had (or a bad argument).
row_text_file_t* row_text_file_open(const char* path, int precision, char sep, int workers);

// The same over the open descriptor `fd`, which the file takes over (closed
// at row_text_file_close, or at once when NULL is returned): the rows are
// written from the descriptor's position as they come and nothing is cut (it
// may be shared with other writers). A descriptor of -1 gives
// ROW_TEXT_FILE_OPEN_FAILED at the close.
row_text_file_t* row_text_file_open_fd(int fd, int precision, char sep, int workers);

// Adds one row of `count` values (count may be 0: an empty line). The values
// are copied; the call returns before they are written.
void row_text_file_row(row_text_file_t* file, const float* values, size_t count);

// Adds `nrows` rows of `cols` values each, back to back at `values`, after
// the rows added before. They are not copied: the memory must stay unchanged
// until row_text_file_close returns. The workers format them all at once.
void row_text_file_rows(row_text_file_t* file, const float* values, size_t nrows, size_t cols);

// Waits until every row is written and the file is closed, frees the record
// and returns ROW_TEXT_FILE_OK or one of the failures above.
int row_text_file_close(row_text_file_t* file);
