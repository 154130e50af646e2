// The speech segment list, merging of nearby segments and the result printout.
#include "speech_segment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "side_file.h"

// Keeps a growable array of speech segments, each a start and end in milliseconds, joins
// neighbours that lie close together and prints the outcome. The list struct owns its heap buffer:
// init allocates it, add extends it and free releases it, with count as the number of valid
// entries and capacity as the room allocated. Merging rewrites the same buffer in place and lowers
// count, so it belongs after the last add and before printing. Printing only reads the list,
// sending the report to the console or to a side file, and ends with a comparison against one
// expected segment.
int speech_segment_list_init(speech_segment_list_t* list, int capacity) {
    if (list == nullptr || capacity <= 0) {
        fprintf(stderr, "[ERROR] Speech segment list initialization: invalid parameters\n");
        return -1;
    }
    // The old items pointer is overwritten unread, so the struct may be uninitialised here, but a
    // list that still owns a buffer must be freed first.
    list->items = static_cast<speech_segment_t*>(malloc(sizeof(speech_segment_t) * static_cast<size_t>(capacity)));
    if (list->items == nullptr) {
        fprintf(stderr, "[ERROR] Failed to allocate speech segment list memory\n");
        // With items null and both numbers zero, the failed list can still be passed to add or
        // free.
        list->count = 0;
        list->capacity = 0;
        return -1;
    }
    list->count = 0;
    list->capacity = capacity;
    return 0;
}

int speech_segment_list_add(speech_segment_list_t* list, int start_ms, int end_ms) {
    // A segment of zero length (start equal to end) is refused as well, so every stored entry has
    // a positive duration.
    if (list == nullptr || start_ms >= end_ms || start_ms < 0) {
        fprintf(stderr, "[ERROR] Add speech segment: invalid parameters (start=%d, end=%d)\n", start_ms, end_ms);
        return -1;
    }
    if (list->count >= list->capacity) {
        // A freed (or zeroed) list has capacity 0: grow it to one entry.
        int new_capacity = list->capacity > 0 ? list->capacity * 2 : 1;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; the list then stays intact and still owns it.
        void* grown = realloc(list->items, sizeof(speech_segment_t) * static_cast<size_t>(new_capacity));
        if (grown == nullptr) {
            fprintf(stderr, "[ERROR] Failed to expand speech segment list\n");
            return -1;
        }
        list->items = static_cast<speech_segment_t*>(grown);
        list->capacity = new_capacity;
    }
    list->items[list->count].start_ms = start_ms;
    list->items[list->count].end_ms = end_ms;
    list->count++;
    return 0;
}

void speech_segment_list_free(speech_segment_list_t* list) {
    if (list == nullptr) {
        return;
    }
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Single pass that compares each segment only with the last one kept, so entries must be ordered
// by start; a merge never lowers the start. With gap_ms 100, [0,500] [550,900] [1200,1500] becomes
// [0,900] [1200,1500]: the gap of 50 merges, the gap of 300 does not. Returns the new count.
int merge_nearby_segments(speech_segment_list_t* list, int gap_ms) {
    if (list == nullptr) {
        return 0;
    }
    if (list->count < 2) {
        return list->count;
    }
    printf("🔄 合并相近语音段 (阈值: %dms):\n", gap_ms);
    int original = list->count;
    int last = 0;  // index of the last segment of the compacted list
    for (int i = 1; i < list->count; ++i) {
        speech_segment_t* cur = &list->items[last];
        const speech_segment_t next = list->items[i];
        // Negative when the two overlap; a gap exactly equal to gap_ms still merges.
        int gap = next.start_ms - cur->end_ms;
        if (gap <= gap_ms) {
            // A segment lying inside the current one must not shorten it.
            int merged_end = next.end_ms > cur->end_ms ? next.end_ms : cur->end_ms;
            printf("  合并段: [%d,%d] + [%d,%d] -> [%d,%d] (间隔%dms)\n", cur->start_ms, cur->end_ms, next.start_ms,
                   next.end_ms, cur->start_ms, merged_end, gap);
            cur->end_ms = merged_end;
        } else {
            ++last;
            // last never exceeds i, so this write cannot overwrite a segment not yet read.
            list->items[last] = next;
        }
    }
    list->count = last + 1;
    printf("  过滤合并后段: %d 个 (原来%d个)\n", list->count, original);
    return list->count;
}

int speech_segment_list_print(const speech_segment_list_t* list, const char* output_path) {
    if (list == nullptr) {
        fprintf(stderr, "[ERROR] Print speech segment list: invalid parameters\n");
        return -1;
    }
    FILE* out = stdout;
    int result = 0;
    // The file is written whole or not at all (side_file.h): a run that fails
    // on the way leaves the previous list as it was.
    side_file_t side = {};
    if (output_path != nullptr) {
        FILE* f = side_file_begin(&side, output_path) == 0 ? side_file_fopen(&side) : nullptr;
        if (f == nullptr) {
            // The list still reaches the console below, but the file does not
            // hold it (what was there stays).
            fprintf(stderr, "[ERROR] Cannot open output file: %s\n", output_path);
            result = -1;
        } else {
            out = f;
        }
    }

    fprintf(out, "=== VAD后处理结果 ===\n");
    fprintf(out, "检测到语音段: %d 个\n", list->count);
    if (list->count == 0) {
        fprintf(out, "未检测到语音段\n");
    }
    for (int i = 0; i < list->count; ++i) {
        const speech_segment_t* s = &list->items[i];
        fprintf(out, "    段%d: %dms - %dms (时长: %dms)\n", i + 1, s->start_ms, s->end_ms, s->end_ms - s->start_ms);
    }

    fprintf(out, "\n=== 与Python基准对比 ===\n");
    fprintf(out, "期望结果: 1个语音段 [%dms, %dms]\n", VAD_EXPECTED_START_MS, VAD_EXPECTED_END_MS);
    // The verdict below is report text only: a mismatch does not change the return value.
    if (list->count == 1) {
        int start = list->items[0].start_ms;
        int end = list->items[0].end_ms;
        fprintf(out, "实际结果: 1个语音段 [%dms, %dms]\n", start, end);
        fprintf(out, "开始时间差异: %dms\n", start - VAD_EXPECTED_START_MS);
        fprintf(out, "结束时间差异: %dms\n", end - VAD_EXPECTED_END_MS);
        bool start_ok = start >= VAD_EXPECTED_START_MS - VAD_START_TOLERANCE_MS &&
                        start <= VAD_EXPECTED_START_MS + VAD_START_TOLERANCE_MS;
        bool end_ok =
            end >= VAD_EXPECTED_END_MS - VAD_END_TOLERANCE_MS && end <= VAD_EXPECTED_END_MS + VAD_END_TOLERANCE_MS;
        if (start_ok && end_ok) {
            fprintf(out, "[INFO] Accuracy verification passed\n");
        } else {
            fprintf(out, "[ERROR] Accuracy verification failed\n");
        }
    } else {
        fprintf(out, "实际结果: %d个语音段\n", list->count);
        fprintf(out, "[ERROR] Segment count mismatch\n");
    }

    // out differs from stdout only when the side file was opened, so result is still 0 on this
    // path.
    if (out != stdout) {
        // A full disk shows only at the flush: the older file then stays.
        if (side_file_fclose(&side, out) != 0) {
            fprintf(stderr, "[ERROR] Cannot write output file: %s\n", output_path);
            return -1;
        }
        printf("[INFO] Results written to file: %s\n", output_path);
    } else {
        fflush(stdout);
    }
    return result;
}
