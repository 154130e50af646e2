// Precompiled path: the clock and bandwidth votes from the model's
// VOTING_CYCLES table and the bytes the ops move.
//
// The table is outside input: every part of it is read only after it is known
// to lie inside the section, and every float is checked before it becomes an
// integer (non-finite, negative or too-large values are refused).
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesu_client_interface.h"
#include "oru_adaptor.h"
#include "oru_adaptor_paths.h"
#include "oru_log.h"

namespace {

// Builds one clock and bandwidth vote from the bytes moved and a table of cycle counts, then hands
// it to the vote sender. The table has a row per bus-utilisation step and a column per MAC count.
// The commit function parses it, matches up to two cores to columns by their MAC count, and has
// the fill step convert the figures. Parsing must come first, since the later reads rely on its
// bounds checks. A failure at any of these stages returns before anything is sent.
constexpr const char *kFillFailed = "Failed at filling voting data\n";

// A view into the caller's section: it owns nothing and is valid only as long as that section. The
// cycles array holds steps rows of columns floats, one row after another.
struct VotingTable {
    uint32_t columns;  // M
    uint32_t steps;    // B
    const uint8_t *mac_counts;
    const uint8_t *bus_util;
    const uint8_t *cycles;
};

// Assembles the value lowest byte first, so neither the host's byte order nor the alignment of p
// matters. The bytes 00 10 00 00 give 4096.
uint32_t read_u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Copies the bit pattern rather than converting the number: the bytes 00 00 80 3F give 1.0. The
// result may be NaN or infinite, which is left to the converters to refuse.
float read_f32(const uint8_t *p)
{
    const uint32_t bits = read_u32(p);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// An array of `count` 4-byte values at `offset` must lie inside the section.
bool array_inside(uint32_t offset, uint64_t count, uint32_t size)
{
    // The sum is done in 64 bits because it could wrap in 32. Offset 0xFFFFFFFC with two values
    // would wrap to 4 and pass, whereas here it is 4294967300 and fails.
    return static_cast<uint64_t>(offset) + count * 4u <= size;
}

// The 16-byte header holds the two counts in bytes 0 and 1 and three array offsets at 4, 8 and 12,
// measured from the section start. On failure the table's pointers are not set, so it must not be
// used.
bool parse_table(const uint8_t *section, uint32_t size, VotingTable *t)
{
    if (size < 16) {
        printf("VOTING_CYCLES section of %u bytes is too small\n", size);
        return false;
    }
    t->columns = section[0];
    t->steps = section[1];
    const uint32_t mac_off = read_u32(section + 4);
    const uint32_t bu_off = read_u32(section + 8);
    const uint32_t cyc_off = read_u32(section + 12);
    // The step number later indexes the vote's per-step arrays, so the count is capped before
    // anything is written there.
    if (t->steps > KESU_BU_STEPS) {
        printf("cycles offline tables has too many bu steps: %d\n", static_cast<int>(t->steps));
        return false;
    }
    if (!array_inside(mac_off, t->columns, size) || !array_inside(bu_off, t->steps, size) ||
        !array_inside(cyc_off, static_cast<uint64_t>(t->steps) * t->columns, size)) {
        printf("cycles offline tables lie outside the VOTING_CYCLES section\n");
        return false;
    }
    t->mac_counts = section + mac_off;
    t->bus_util = section + bu_off;
    t->cycles = section + cyc_off;
    return true;
}

// Fills the vote data; false after printing why.
bool fill_votes(adaptor_ctx_t *handle, uint64_t total_bytes, const VotingTable &t, const int32_t column[2],
                int hard_core, offline_vote_data_t *vote)
{
    // Steps the table does not supply keep this marker. With a table of zero steps, all of them
    // do.
    memset(vote->bus_util_steps, KESU_BU_STEP_UNUSED, sizeof(vote->bus_util_steps));
    if (!oru_adaptor_bytes_to_kbps(total_bytes, &vote->bw_kbps)) {
        return false;
    }
    for (uint32_t b = 0; b < t.steps; ++b) {
        if (!oru_adaptor_fraction_to_percent(read_f32(t.bus_util + 4u * b), &vote->bus_util_steps[b])) {
            return false;
        }
        for (int c = 0; c < 2; ++c) {
            // A core without a matching column, or one ruled out by hard affinity, keeps the zero
            // cycles from calloc. A negative hard_core means both cores are considered.
            if (column[c] < 0 || (hard_core >= 0 && hard_core != c)) {
                continue;
            }
            // Row-major lookup: with 3 columns, step 2 and column 1 give entry 7, which is byte 28
            // of the array.
            const float cycles = read_f32(t.cycles + 4u * (static_cast<uint64_t>(b) * t.columns + column[c]));
            if (!oru_adaptor_count_to_kilo(cycles, &vote->cycles_khz[b][c])) {
                return false;
            }
        }
        // Checked per step, once both cores' cycles for that step are in place. A result of zero
        // abandons the whole vote.
        if (check_vote_data_is_valid(vote, static_cast<int>(b), hard_core) == 0) {
            return false;
        }
    }
    (void)handle;
    vote->mem_type = 0;  // DDR
    return true;
}

}  // namespace

ORU_RESULT oru_adaptor_offload_manager_commit_cycles_bw_new(adaptor_ctx_t *handle, uint64_t total_bytes,
                                                            const uint8_t *voting_cycles, uint32_t voting_size)
{
    ORU_ENSURE(handle != nullptr && handle->ctx_common.driver_handle != nullptr && voting_cycles != nullptr, ORU_FAIL,
               "Invalid adaptor handle, driver handle or offline table\n");
    int hard_core = -1;
    ORU_RESULT ret = oru_adaptor_hard_affinity_core(handle, &hard_core);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    uint32_t count = 0;
    ret = oru_adaptor_offload_manager_get_property(handle, OFFLOAD_PROPERTY_CORE_COUNT, &count);
    if (ret != ORU_SUCCESS) {
        printf("Cannot get number of cores\n");
        printf("Cannot match core info\n");
        return ret;
    }
    VotingTable table;
    if (!parse_table(voting_cycles, voting_size, &table)) {
        printf("%s", kFillFailed);
        return ORU_FAIL;
    }
    // -1 marks a core with no column, either because it is absent or because its MAC count is not
    // in the table. That alone is not an error here.
    int32_t column[2] = {-1, -1};
    for (uint32_t c = 0; c < count && c < 2; ++c) {
        oru_mla_core_info_ext_t info;
        memset(&info, 0, sizeof(info));
        info.id = c;
        ret = oru_adaptor_offload_manager_get_property(handle, OFFLOAD_PROPERTY_CORE_INFO, &info);
        if (ret != ORU_SUCCESS) {
            printf("Cannot get core info\n");
            printf("Cannot match core info\n");
            return ret;
        }
        // The first match wins if a MAC count is repeated. With 1024, 2048 and 4096 listed, a core
        // reporting 2048 gets column 1.
        for (uint32_t m = 0; m < table.columns; ++m) {
            if (read_u32(table.mac_counts + 4u * m) == info.mac_count) {
                column[c] = static_cast<int32_t>(m);
                break;
            }
        }
    }
    // Zeroed, because the fill step writes only the cores and steps it has figures for. If filling
    // fails the block is freed here; otherwise the pointer goes to oru_adaptor_send_vote_data and
    // is not touched again in this function.
    auto *vote = static_cast<offline_vote_data_t *>(calloc(1, sizeof(offline_vote_data_t)));
    ORU_ENSURE(vote != nullptr, ORU_FAIL, "Failed at allocating offline_vote_data_t\n");
    if (!fill_votes(handle, total_bytes, table, column, hard_core, vote)) {
        printf("%s", kFillFailed);
        free(vote);
        return ORU_FAIL;
    }
    return oru_adaptor_send_vote_data(handle, vote);
}
