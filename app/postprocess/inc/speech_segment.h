// Speech segments in milliseconds: the growable segment list, the merging of
// nearby segments and the result printout.
#pragma once

typedef struct {
    int start_ms;
    int end_ms;
} speech_segment_t;

// A growable array owned by the caller's record.
typedef struct {
    speech_segment_t* items;
    int count;
    int capacity;
} speech_segment_list_t;

// The segment the printout compares the result with, and its tolerances.
constexpr int VAD_EXPECTED_START_MS = 780;
constexpr int VAD_EXPECTED_END_MS = 4470;
constexpr int VAD_START_TOLERANCE_MS = 10;
constexpr int VAD_END_TOLERANCE_MS = 20;

// Allocates `capacity` (> 0) segments; count 0. 0 or -1.
int speech_segment_list_init(speech_segment_list_t* list, int capacity);

// Appends [start_ms, end_ms]; refuses start >= end or start < 0. Doubles the
// capacity when full. 0 or -1 (the list unchanged).
int speech_segment_list_add(speech_segment_list_t* list, int start_ms, int end_ms);

// Frees the items and zeroes count and capacity; NULL is accepted.
void speech_segment_list_free(speech_segment_list_t* list);

// Writes the segment list and its comparison with the expected segment to
// `output_path` (replaced), or to standard output when the path is NULL or
// does not open. 0; -1 for a NULL list, or when `output_path` could not be
// opened or written (the list then went to standard output, or the file is
// incomplete), after an error line naming the file.
int speech_segment_list_print(const speech_segment_list_t* list, const char* output_path);

// Merges segments whose gap to the previous (merged) segment is at most
// `gap_ms`. Returns the new segment count (0 for a NULL list).
int merge_nearby_segments(speech_segment_list_t* list, int gap_ms);
