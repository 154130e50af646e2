// Element-wise layers whose output is wider (or narrower) than their
// operands: every node reads and writes inside the caller's tensors, each of
// exactly its dims' bytes before a no-access page, and the layer runs to the
// plain integer results or is refused at init with its line. Rows are not a multiple of 16
// bytes, so the nodes' rows padded to a block lie past the tensors' ends.
#include <algorithm>
#include <string>
#include <vector>

#include "guard_page.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

class WideOutSim : public SimDriver {};

struct Width {
    const char *name;
    uint8_t in, out;  // the input and second operand share `in`
};

int64_t load(const uint8_t *p, uint8_t dt) {
    switch (dt) {
    case NPU_HAL_DATATYPE_INT8: return (int8_t)p[0];
    case NPU_HAL_DATATYPE_UINT8: return p[0];
    case NPU_HAL_DATATYPE_INT16: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

// The layer's result worked apart from the cores: the exact value, which
// every output width of the table holds.
int64_t reference(KESU_HAL_LAYER_TYPE type, int64_t a, int64_t b) {
    switch (type) {
    case KESU_HAL_ADD_SUPER: return a + b;
    case KESU_HAL_SUB_SUPER: return a - b;
    case KESU_HAL_MUL_SUPER: return a * b;
    case KESU_HAL_MIN_SUPER: return std::min(a, b);
    default: return std::max(a, b);
    }
}

TEST_F(WideOutSim, NodesStayInsideTensorsOfExactlyTheirBytes) {
    const struct {
        KESU_HAL_LAYER_TYPE type;
        const char *name;
    } types[] = {{KESU_HAL_ADD_SUPER, "ADD"},
                 {KESU_HAL_SUB_SUPER, "SUB"},
                 {KESU_HAL_MUL_SUPER, "MUL"},
                 {KESU_HAL_MIN_SUPER, "MIN"},
                 {KESU_HAL_MAX_SUPER, "MAX"}};
    // Each row: the widths, the shape, and the output reach of a refused
    // layer (none: it runs). A row of L columns, L not a multiple of 16, is run
    // flattened into one row of N x L columns; the nodes pad it to whole
    // units of 128 / (input bits) columns, which reach that many output
    // samples from the output's start.
    const Width s8_16{"s8 to s16", NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT16},
        s8_32{"s8 to s32", NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT32},
        s16_32{"s16 to s32", NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT32},
        u8_32{"u8 to s32", NPU_HAL_DATATYPE_UINT8, NPU_HAL_DATATYPE_INT32},
        s16_8{"s16 to s8", NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT8};
    const struct {
        Width w;
        uint32_t N, K;
        const char *refused;  // nullptr: runs to the exact results
    } cases[] = {
        {s8_16, 5, 4, "reaching 64 bytes into a row of the output, which holds 40"},
        {s8_16, 3, 7, "reaching 64 bytes into a row of the output, which holds 42"},
        {s8_16, 2, 9, "reaching 64 bytes into a row of the output, which holds 36"},
        {s8_16, 4, 24, nullptr},
        {s8_32, 5, 4, "reaching 128 bytes into a row of the output, which holds 80"},
        {s8_32, 3, 7, "reaching 128 bytes into a row of the output, which holds 84"},
        {s8_32, 1, 20, "reaching 128 bytes into a row of the output, which holds 80"},
        {s8_32, 4, 24, nullptr},
        {s8_32, 2, 16, nullptr},
        {s16_32, 5, 4, "reaching 96 bytes into a row of the output, which holds 80"},
        {s16_32, 3, 7, nullptr},  // padded to 24 samples: inside the output's last unit
        {s16_32, 2, 9, "reaching 96 bytes into a row of the output, which holds 72"},
        {s16_32, 4, 24, nullptr},
        {u8_32, 5, 4, "reaching 128 bytes into a row of the output, which holds 80"},
        {u8_32, 2, 9, "reaching 128 bytes into a row of the output, which holds 72"},
        {u8_32, 4, 24, nullptr},
        // The same padding, in units of the narrower output, takes a wider
        // input past its last unit.
        {s16_8, 5, 4, "reaching 64 bytes into a row of the input, which holds 40"},
        {s16_8, 2, 9, "reaching 64 bytes into a row of the input, which holds 36"},
    };
    for (const auto &t : types)
        for (const auto &s : cases) {
            const Width &w = s.w;
            {
                SCOPED_TRACE(std::string(t.name) + " " + w.name + " " + std::to_string(s.N) + "x" +
                             std::to_string(s.K));
                const uint32_t n = s.N * s.K, ein = get_data_type_size_legacy(w.in),
                               eout = get_data_type_size_legacy(w.out);
                const uint32_t in_bytes = n * ein, out_bytes = n * eout;
                Guarded in(in_bytes, 0), wgt(in_bytes, 0), out(out_bytes, 0x5A);
                // The cores fetch an operand's last 16-byte unit whole; of
                // the output they move only the bytes the nodes store.
                const uint32_t unit_tail = (in_bytes + 15) / 16 * 16 - in_bytes;
                ASAN_UNPOISON_MEMORY_REGION(in.data() + in_bytes, unit_tail);
                ASAN_UNPOISON_MEMORY_REGION(wgt.data() + in_bytes, unit_tail);
                for (uint32_t i = 0; i < in_bytes; i++) {
                    in.data()[i] = (uint8_t)(i * 7 % 23 + 100);
                    wgt.data()[i] = (uint8_t)(i * 5 % 19 + 1);
                }
                std::vector<uint32_t> dims{s.N, s.K};
                kesu_hal_tensor_t tin = tensor(w.in, dims, in.data()), tw = tensor(w.in, dims, wgt.data());
                kesu_hal_tensor_t tout = tensor(w.out, dims, out.data());
                if (!run_elemwise_row(tin, tw, tout, t.type, out, 0x5A, s.refused)) continue;
                for (uint32_t i = 0; i < n; i++) {
                    const int64_t a = load(in.data() + (size_t)i * ein, w.in);
                    const int64_t b = load(wgt.data() + (size_t)i * ein, w.in);
                    EXPECT_EQ(load(out.data() + (size_t)i * eout, w.out), reference(t.type, a, b)) << "element " << i;
                }
            }
        }
}

}  // namespace
}  // namespace hal_legacy::v6_sim
