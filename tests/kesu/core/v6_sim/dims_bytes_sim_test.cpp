// Tensors that record no size (data_size 0) are judged by the bytes of their
// dims wherever a bound tensor's bytes are judged, exactly as tensors that
// record those bytes: every row of an element-wise table runs to the sums of
// its operands or is refused at init with its line the same way under both
// sizes, and no byte past a caller's output changes: each output holds
// exactly its dims' bytes, a no-access page at most 15 bytes behind it and
// the bytes between poisoned for the address sanitizer (a node that read or
// put back the rest of its 16-byte unit fails that build).
#include <string>
#include <vector>

#include "guard_page.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

class DimsBytesSim : public SimDriver {};

TEST_F(DimsBytesSim, ElementwiseTensorsOfSizeZeroAreJudgedByTheirDims) {
    enum Second { kFull, kScalar };
    struct Case {
        const char *name;
        uint8_t dt;
        uint32_t N, K;
        Second second;
        bool compressed_out;
        const char *refused;  // nullptr: runs to the sums
    } cases[] = {
        {"s8 3x1", NPU_HAL_DATATYPE_INT8, 3, 1, kFull, false, nullptr},
        {"s8 3x1 compressed output", NPU_HAL_DATATYPE_INT8, 3, 1, kFull, true,
         "compressed output streams may take 16 bytes of the output, which holds 3"},
        {"s16 5x3", NPU_HAL_DATATYPE_INT16, 5, 3, kFull, false, nullptr},
        {"u8 4x16", NPU_HAL_DATATYPE_UINT8, 4, 16, kFull, false, nullptr},
        {"s8 3x1 scalar", NPU_HAL_DATATYPE_INT8, 3, 1, kScalar, false, nullptr},
        {"s16 2x9 scalar", NPU_HAL_DATATYPE_INT16, 2, 9, kScalar, false, nullptr},
    };
    for (const Case &c : cases)
        for (const bool zero : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (zero ? ", data_size 0" : ", data_size of its dims"));
            const uint32_t esize = get_data_type_size_legacy(c.dt), n = c.N * c.K, bytes = n * esize;
            const uint32_t w_bytes = c.second == kScalar ? esize : bytes;
            // The inputs end on the 16-byte unit the cores fetch whole; the
            // output holds exactly its bytes, those past it keep their fill.
            Guarded in((bytes + 15) / 16 * 16, 0), w((w_bytes + 15) / 16 * 16, 0), out(bytes, 0x5A);
            for (uint32_t i = 0; i < bytes; i++) in.data()[i] = (uint8_t)(i * 7 % 23);
            for (uint32_t i = 0; i < w_bytes; i++) w.data()[i] = (uint8_t)(i * 5 % 19 + 1);
            std::vector<uint32_t> dims{c.N, c.K};
            kesu_hal_tensor_t tin = tensor(c.dt, dims, in.data()), tout = tensor(c.dt, dims, out.data());
            kesu_hal_tensor_t tw = tensor(c.dt, c.second == kScalar ? std::vector<uint32_t>{1} : dims, w.data());
            tout.flags.compression_en = c.compressed_out;
            if (zero) tin.data_size = tw.data_size = tout.data_size = 0;
            if (!run_elemwise_row(tin, tw, tout, KESU_HAL_ADD_SUPER, out, 0x5A, c.refused)) continue;
            // The sums, worked apart from the cores (no sample saturates).
            for (uint32_t i = 0; i < n; i++) {
                int64_t a = 0, b = 0, got = 0;
                std::memcpy(&a, in.data() + (size_t)i * esize, esize);
                std::memcpy(&b, w.data() + (c.second == kScalar ? 0 : (size_t)i * esize), esize);
                std::memcpy(&got, out.data() + (size_t)i * esize, esize);
                EXPECT_EQ(got, a + b) << "element " << i;
            }
        }
}

}  // namespace
}  // namespace hal_legacy::v6_sim
