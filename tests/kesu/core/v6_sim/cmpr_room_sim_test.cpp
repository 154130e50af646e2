// Element-wise outputs flagged compressed through the online HAL's own calls
// (no staged copies): each row's stream may take the stream bound of the row,
// worked here by hand. An output whose tensor cannot hold the largest streams
// its rows may need is refused when it is bound, and rows that leave a stream
// less room than it may need are refused when the op is built, whatever the
// data; one that holds them runs, writes nothing past the caller's tensor
// (exactly its size, a no-access page behind it) and its streams decode to
// the plain sums.
#include <algorithm>
#include <random>
#include <string>

#include "../../../support/stream_encoders.h"
#include "guard_page.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

// The largest stream of `n` plain bytes: 33 bytes per whole 32, a partial
// block a stage-1 byte, four masks and its bytes (at most 33).
uint32_t stream_bound(uint32_t n) {
    const uint32_t r = n % 32;
    return 33 * (n / 32) + (r == 0 ? 0 : std::min(r + 5, 33u));
}

class CmprRoomSim : public SimDriver {};

// An ADD of `dt` over N x K on three caller buffers, its output flagged
// compressed and held to `room` bytes.
struct CompressedAdd {
    kesu_hal_tensor_t tin, tw, tout;
    kesu_hal_super_op op{};
    CompressedAdd(uint8_t dt, uint32_t N, uint32_t K, void *in, void *w, void *out, uint32_t room)
        : tin(tensor(dt, {N, K}, in)), tw(tensor(dt, {N, K}, w)), tout(tensor(dt, {N, K}, out)) {
        tout.flags.compression_en = 1;
        tout.data_size = room;
        op.layer.in_tensor = &tin;
        op.layer.weight_tensor = &tw;
        op.layer.out_tensor = &tout;
    }
    CompressedAdd(const CompressedAdd &) = delete;
    CompressedAdd &operator=(const CompressedAdd &) = delete;
};

// Sizing and init of a layer of `type` (an ADD unless given); completion
// when init succeeded. The line printed, and the
// call that refused, in `printed` and `where`.
HAL_RESULT bind_add(void *layer, kesu_ptr drv, std::unique_ptr<LowBuf> &mem, std::unique_ptr<LowBuf> &scratch,
                kesu_hal_t *h, std::string *printed, std::string *where,
                KESU_HAL_LAYER_TYPE type = KESU_HAL_ADD_SUPER) {
    kesu_hal_op_req req{};
    testing::internal::CaptureStdout();
    HAL_RESULT r = kesu_hal_get_req(layer, type, &req, drv, nullptr);
    *where = "get_req";
    if (r == HAL_SUCCESS) {
        mem = std::make_unique<LowBuf>(req.static_mem_size);
        r = kesu_hal_op_init_legacy(h, layer, type, mem->p, &req, nullptr, drv);
        *where = "init";
    }
    if (r == HAL_SUCCESS) {
        scratch = std::make_unique<LowBuf>(req.process_scratch_size);
        r = kesu_hal_op_init_complete(*h, layer, type, &req, scratch->p, 0);
        *where = "init_complete";
    }
    *printed = testing::internal::GetCapturedStdout();
    return r;
}

// Outputs of the element-wise layer's own shape, flagged compressed, no
// region of interest: the HAL lays a layer of rows that are no multiple of 16
// bytes out as one row of all its elements, a row stride of those bytes
// rounded up to 16. The caller's tensor holds the dims' bytes; the largest
// stream needs more. A tensor whose data_size is 0 is judged by its dims.
TEST_F(CmprRoomSim, OutputsWithoutRoomForTheirStreamsAreRefusedWhenBound) {
    struct Case {
        const char *name;
        uint8_t dt;
        uint32_t N, K;
        const char *where;
        std::string line;
        bool size_zero = false;  // the output tensor's data_size 0: judged by its dims
    } cases[] = {
        // One byte; its stream (a stage-1 byte, a mask, the byte) and padding
        // take W(1) = 6 bytes, and the core moves the row's whole stride of 16
        // (the output size rule: the plain bytes rounded up to 16).
        {"s8 1x1", NPU_HAL_DATATYPE_INT8, 1, 1, "init_complete",
         "compressed output streams may take 16 bytes of the output, which holds 1"},
        {"s8 1x1 of data_size 0", NPU_HAL_DATATYPE_INT8, 1, 1, "init_complete",
         "compressed output streams may take 16 bytes of the output, which holds 1", true},
        {"u8 3x33 of data_size 0", NPU_HAL_DATATYPE_UINT8, 3, 33, "init_complete",
         "compressed output streams may take 112 bytes of the output, which holds 99", true},
        {"s8 1x100", NPU_HAL_DATATYPE_INT8, 1, 100, "init_complete",
         "compressed output streams may take 112 bytes of the output, which holds 100"},
        // 3 x 33 is one row of 99 bytes.
        {"u8 3x33", NPU_HAL_DATATYPE_UINT8, 3, 33, "init_complete",
         "compressed output streams may take 112 bytes of the output, which holds 99"},
        // 40 x 1 of 16 bits: one row of 80 bytes, 80 bytes apart: W(80) = 87 does not fit.
        {"s16 40x1", NPU_HAL_DATATYPE_INT16, 40, 1, "init",
         "writes compressed rows of 80 bytes 80 bytes apart; a row's stream may need 87 bytes, more than its room"},
        // Rows of 32 bytes back to back in their stride of 32: W(32) = 33.
        {"s8 4x32", NPU_HAL_DATATYPE_INT8, 4, 32, "init",
         "writes compressed rows of 32 bytes 32 bytes apart; a row's stream may need 33 bytes, more than its room"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t bytes = c.N * c.K * get_data_type_size_legacy(c.dt);
        // The cores fetch whole 16-byte units of what they read: the inputs
        // end on one; the output is held to its bytes exactly.
        Guarded in((bytes + 15) / 16 * 16, 0x11), w((bytes + 15) / 16 * 16, 0x22), out(bytes, 0x5A);
        CompressedAdd add(c.dt, c.N, c.K, in.data(), w.data(), out.data(), c.size_zero ? 0 : bytes);
        kesu_hal_super_op &op = add.op;
        std::unique_ptr<LowBuf> mem, scratch;
        kesu_hal_t h = nullptr;
        std::string printed, where;
        EXPECT_NE(bind_add(&op, drv_, mem, scratch, &h, &printed, &where), HAL_SUCCESS);
        EXPECT_EQ(where, c.where);
        EXPECT_NE(printed.find(c.line), std::string::npos) << c.line << "\n" << printed;
        EXPECT_TRUE(out.tail_holds(0x5A));
    }
}

// The same layer given an output that holds its streams' room: a single row
// of 20 bytes (its largest stream 25 bytes, in the row's stride of 32 that
// the core moves), and 4 rows of 32 bytes 48 bytes apart (a region of
// interest: every row's stride, 4 x 48 = 192 bytes, holding the largest
// streams' 3 x 48 + 33). Each runs inside the caller's tensor and every
// row's stream, read from the row's place, decodes to the plain sums.
TEST_F(CmprRoomSim, OutputsHoldingTheirStreamsRunInsideThemAndDecode) {
    struct Case {
        const char *name;
        uint32_t N, K, s_out;  // s_out 0: no region of interest
        uint32_t room;
    } cases[] = {
        {"one row of 20", 1, 20, 0, 32},
        {"4 rows of 32, 48 apart", 4, 32, 48, 4 * 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t plain = c.N * c.K;
        Guarded in((plain + 15) / 16 * 16, 0), w((plain + 15) / 16 * 16, 0), out(c.room, 0x5A);
        std::mt19937 g(c.N * 977 + c.K);
        for (uint32_t i = 0; i < plain; i++) {
            // Small values, no saturation; some zeros so that masks appear.
            in.data()[i] = (uint8_t)(g() % 3 == 0 ? 0 : g() % 50);
            w.data()[i] = (uint8_t)(g() % 50);
        }
        CompressedAdd add(NPU_HAL_DATATYPE_INT8, c.N, c.K, in.data(), w.data(), out.data(), c.room);
        kesu_hal_super_op &op = add.op;
        if (c.s_out != 0) {
            op.roi.row_stride_in = op.roi.row_stride_wgt = c.K;
            op.roi.row_stride_out = c.s_out;
        }
        std::unique_ptr<LowBuf> mem, scratch;
        kesu_hal_t h = nullptr;
        std::string printed, where;
        ASSERT_EQ(bind_add(&op, drv_, mem, scratch, &h, &printed, &where), HAL_SUCCESS) << where << "\n" << printed;
        ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(h, nullptr), HAL_SUCCESS);
        EXPECT_TRUE(out.tail_holds(0x5A));
        const uint32_t stride = c.s_out != 0 ? c.s_out : (c.K + 15) / 16 * 16;  // the HAL pads a row to 16
        for (uint32_t r = 0; r < c.N; r++) {
            SCOPED_TRACE("row " + std::to_string(r));
            const uint8_t *at = out.data() + (size_t)r * stride;
            const size_t avail = c.room - (size_t)r * stride;
            std::vector<uint8_t> row;
            size_t len = 1;
            while (len <= avail && !(streamenc::bfmc_decode_all(at, len, row) && row.size() >= c.K)) ++len;
            ASSERT_LE(len, (size_t)stream_bound(c.K));
            ASSERT_LE(stream_bound(c.K), stride);
            for (uint32_t k = 0; k < c.K; k++) {
                const size_t i = (size_t)r * c.K + k;
                EXPECT_EQ(row[k], (uint8_t)(in.data()[i] + w.data()[i])) << "sample " << k;
            }
        }
    }
}

// Re-binding moves the nodes as a whole and holds the output to the same
// room: 4 rows of 32 bytes 48 bytes apart take 192 bytes of streams' room,
// 16 more than their plain rows (176). An output moved so that its plain
// rows end exactly at 4 GB leaves the streams' room past it: both re-binding
// entries refuse it with the 4 GB line and the op keeps its output, which the
// next run still fills with decodable streams. (Nothing is read or written at
// the refused address.)
TEST_F(CmprRoomSim, RebindingHoldsTheOutputToItsStreamsRoom) {
    const uint32_t N = 4, K = 32, s_out = 48, room = N * s_out;
    Guarded in(N * K, 0), w(N * K, 0), out(room, 0x5A);
    for (uint32_t i = 0; i < N * K; i++) in.data()[i] = (uint8_t)(i % 7), w.data()[i] = (uint8_t)(i % 5);
    std::vector<uint32_t> dims{N, K};
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, dims, in.data());
    kesu_hal_tensor_t tw = tensor(NPU_HAL_DATATYPE_INT8, dims, w.data());
    kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_INT8, dims, out.data());
    tout.flags.compression_en = 1;
    tout.data_size = room;
    kesu_hal_super_op op{};
    op.layer.in_tensor = &tin;
    op.layer.weight_tensor = &tw;
    op.layer.out_tensor = &tout;
    op.roi.row_stride_in = op.roi.row_stride_wgt = K;
    op.roi.row_stride_out = s_out;
    std::unique_ptr<LowBuf> mem, scratch;
    kesu_hal_t h = nullptr;
    std::string printed, where;
    ASSERT_EQ(bind_add(&op, drv_, mem, scratch, &h, &printed, &where), HAL_SUCCESS) << where << "\n" << printed;
    ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
    const uint64_t plain_rows = (N - 1) * s_out + K;
    void *high = reinterpret_cast<void *>((uintptr_t)((uint64_t{1} << 32) - plain_rows));
    for (bool through_update : {true, false}) {
        SCOPED_TRACE(through_update ? "update" : "reinit");
        void *outs[1] = {high};
        kesu_hal_update_in_out_buffers u{};
        u.num_out_bufs = 1;
        u.out_tensor_data_buf = outs;
        testing::internal::CaptureStdout();
        const HAL_RESULT r = through_update ? kesu_hal_op_update_io_bufs(h, &u)
                                            : kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_NE(r, HAL_SUCCESS);
        EXPECT_NE(line.find("past the 4 GB the cores address"), std::string::npos) << line;
    }
    ASSERT_EQ(kesu_hal_process_legacy(h, nullptr), HAL_SUCCESS);
    EXPECT_TRUE(out.tail_holds(0x5A));
    for (uint32_t r = 0; r < N; r++) {
        std::vector<uint8_t> row;
        size_t len = 1;
        while (len <= stream_bound(K) && !(streamenc::bfmc_decode_all(out.data() + r * s_out, len, row) && row.size() >= K))
            ++len;
        ASSERT_LE(len, (size_t)stream_bound(K)) << "row " << r;
        for (uint32_t k = 0; k < K; k++) EXPECT_EQ(row[k], (uint8_t)(in.data()[r * K + k] + w.data()[r * K + k]));
    }
}

// A front skip: the cores encode each row from its start, the skipped front
// samples as zeros, up to its last kept sample. s16 rows of 1 skipped and 224
// kept samples are 450 bytes from their start; with incompressible data their
// stream takes up to 14 x 33 + 7 = 469 bytes. An output of 464 bytes (the
// kept bytes' room would fit in it) is refused when the op is built; one of
// 480 runs inside the caller's tensor and its stream decodes to the zeros
// and the sums.
TEST_F(CmprRoomSim, FrontSkipsAreJudgedOnTheRowTheEncoderWrites) {
    struct Case {
        uint32_t room;
        const char *line;  // nullptr: runs
    } cases[] = {
        {464, "writes compressed rows of 450 bytes"},
        {480, nullptr},
    };
    const uint32_t K = 224, fs = 1, row = (fs + K) * 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        Guarded in(480, 0), w(480, 0), out(c.room, 0x5A);
        std::mt19937 g(4242);
        // Values whose sums use every bit: no stream block can drop a byte.
        for (uint32_t i = 0; i < 480; i++) in.data()[i] = (uint8_t)(g() | 0x81), w.data()[i] = (uint8_t)(g() & 0x3F);
        CompressedAdd add(NPU_HAL_DATATYPE_INT16, 1, K, in.data(), w.data(), out.data(), c.room);
        kesu_hal_super_op &op = add.op;
        op.roi.front_skip_in_bytes = op.roi.front_skip_wgt_bytes = op.roi.front_skip_out_bytes = 2 * fs;
        op.roi.row_stride_in = op.roi.row_stride_wgt = 464;
        op.roi.row_stride_out = c.room;
        std::unique_ptr<LowBuf> mem, scratch;
        kesu_hal_t h = nullptr;
        std::string printed, where;
        const HAL_RESULT r = bind_add(&op, drv_, mem, scratch, &h, &printed, &where);
        if (c.line != nullptr) {
            EXPECT_NE(r, HAL_SUCCESS);
            EXPECT_TRUE(where == "init" || where == "init_complete") << where;
            EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
            EXPECT_TRUE(out.tail_holds(0x5A));
            continue;
        }
        ASSERT_EQ(r, HAL_SUCCESS) << where << "\n" << printed;
        ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(h, nullptr), HAL_SUCCESS);
        EXPECT_TRUE(out.tail_holds(0x5A));
        std::vector<uint8_t> plain;
        size_t len = 1;
        while (len <= c.room && !(streamenc::bfmc_decode_all(out.data(), len, plain) && plain.size() >= row)) ++len;
        ASSERT_LE(len, (size_t)c.room);
        EXPECT_EQ(plain[0], 0);
        EXPECT_EQ(plain[1], 0);
        for (uint32_t k = fs; k < fs + K; k++) {
            const int16_t a = (int16_t)(in.data()[2 * k] | in.data()[2 * k + 1] << 8);
            const int16_t b = (int16_t)(w.data()[2 * k] | w.data()[2 * k + 1] << 8);
            const int32_t sum = std::clamp<int32_t>(a + b, INT16_MIN, INT16_MAX);
            EXPECT_EQ((int16_t)(plain[2 * k] | plain[2 * k + 1] << 8), sum) << "sample " << k;
        }
    }
}

// Every element-wise layer and element type with its output compressed
// behind a front skip (a region of interest on every operand: 3 rows of 37
// elements, 2 skipped in front and 1 behind, rows 16-byte units apart, the
// output's holding a row's largest stream), beside a full second operand or
// a broadcast row, the row standing second or first. Each row's stream lies
// at the row's start, not at its first element: it decodes to the skipped
// bytes as zeros, then the row's results, worked here from the operations'
// definitions (saturated to the element type, a product unshifted). A
// multiply of 32-bit operands, which the cores do not run, is refused while
// it is built, with its line.
TEST_F(CmprRoomSim, CompressedRowsBehindAFrontSkipDecodeFromTheRowsStart) {
    struct Type {
        const char *name;
        uint8_t dt;
        uint32_t bytes;
        bool is_signed;
    } types[] = {{"s8", NPU_HAL_DATATYPE_INT8, 1, true},     {"u8", NPU_HAL_DATATYPE_UINT8, 1, false},
                 {"s16", NPU_HAL_DATATYPE_INT16, 2, true},   {"u16", NPU_HAL_DATATYPE_UINT16, 2, false},
                 {"s32", NPU_HAL_DATATYPE_INT32, 4, true},   {"u32", NPU_HAL_DATATYPE_UINT32, 4, false}};
    struct Layer {
        const char *name;
        KESU_HAL_LAYER_TYPE type;
    } layers[] = {{"add", KESU_HAL_ADD_SUPER}, {"sub", KESU_HAL_SUB_SUPER}, {"mul", KESU_HAL_MUL_SUPER},
                  {"min", KESU_HAL_MIN_SUPER}, {"max", KESU_HAL_MAX_SUPER}};
    enum Second { kFull, kRow, kRowFirst };
    const uint32_t N = 3, K = 37, front = 2, back = 1;
    for (const Layer &l : layers)
        for (const Type &t : types)
            for (Second second : {kFull, kRow, kRowFirst}) {
                SCOPED_TRACE(testing::Message() << l.name << " " << t.name << " second operand "
                                                << (second == kFull ? "full" : second == kRow ? "row" : "row, first"));
                const uint32_t b = t.bytes, fb = front * b, row = (front + K + back) * b;
                const uint32_t s_in = (row + 15) / 16 * 16, s_out = (stream_bound(fb + K * b) + 15) / 16 * 16;
                const uint32_t in_bytes = (N - 1) * s_in + row, w_rows = second == kFull ? N : 1;
                const uint32_t w_bytes = (w_rows - 1) * s_in + row, room = N * s_out;
                // The cores fetch whole 16-byte units of what they read: the
                // inputs end on one; the output is held to its bytes exactly.
                Guarded in((in_bytes + 15) / 16 * 16, 0), w((w_bytes + 15) / 16 * 16, 0), out(room, 0x5A);
                std::mt19937 g(l.type * 131 + t.dt * 7 + second);
                for (uint32_t i = 0; i < in_bytes; i++) in.data()[i] = (uint8_t)g();
                for (uint32_t i = 0; i < w_bytes; i++) w.data()[i] = (uint8_t)g();
                kesu_hal_tensor_t tin = tensor(t.dt, {N, K}, in.data());
                kesu_hal_tensor_t tw = second == kFull ? tensor(t.dt, {N, K}, w.data()) : tensor(t.dt, {1, K}, w.data());
                kesu_hal_tensor_t tout = tensor(t.dt, {N, K}, out.data());
                tin.data_size = in_bytes, tw.data_size = w_bytes, tout.data_size = room;
                tout.flags.compression_en = 1;
                kesu_hal_super_op op{};
                const bool row_first = second == kRowFirst;
                op.layer.in_tensor = row_first ? &tw : &tin;
                op.layer.weight_tensor = row_first ? &tin : &tw;
                op.layer.out_tensor = &tout;
                op.roi.row_stride_in = op.roi.row_stride_wgt = s_in;
                op.roi.row_stride_out = s_out;
                op.roi.front_skip_in_bytes = op.roi.front_skip_wgt_bytes = op.roi.front_skip_out_bytes = (uint8_t)fb;
                op.roi.back_skip_in_bytes = op.roi.back_skip_wgt_bytes = op.roi.back_skip_out_bytes = (uint8_t)(back * b);
                std::unique_ptr<LowBuf> mem, scratch;
                kesu_hal_t h = nullptr;
                std::string printed, where;
                const HAL_RESULT r = bind_add(&op, drv_, mem, scratch, &h, &printed, &where, l.type);
                if (l.type == KESU_HAL_MUL_SUPER && b == 4) {
                    EXPECT_NE(r, HAL_SUCCESS);
                    EXPECT_NE(printed.find("takes a 32-bit input with a 32-bit second operand, a pair of operand "
                                           "widths the cores do not run"),
                              std::string::npos)
                        << where << "\n" << printed;
                    continue;
                }
                ASSERT_EQ(r, HAL_SUCCESS) << where << "\n" << printed;
                ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
                ASSERT_EQ(kesu_hal_process_legacy(h, nullptr), HAL_SUCCESS);
                EXPECT_TRUE(out.tail_holds(0x5A));
                const int64_t lo = t.is_signed ? -(int64_t(1) << (8 * b - 1)) : 0;
                const int64_t hi = t.is_signed ? (int64_t(1) << (8 * b - 1)) - 1 : (int64_t(1) << (8 * b)) - 1;
                for (uint32_t n = 0; n < N; n++) {
                    SCOPED_TRACE("row " + std::to_string(n));
                    const uint8_t *at = out.data() + (size_t)n * s_out;
                    std::vector<uint8_t> plain;
                    size_t len = 1;
                    while (len <= room - (size_t)n * s_out &&
                           !(streamenc::bfmc_decode_all(at, len, plain) && plain.size() >= fb + K * b))
                        ++len;
                    ASSERT_LE(len, (size_t)stream_bound(fb + K * b));
                    for (uint32_t i = 0; i < fb; i++) EXPECT_EQ(plain[i], 0) << "skipped byte " << i;
                    for (uint32_t k = 0; k < K; k++) {
                        const int64_t x = load(in.data() + (size_t)n * s_in + fb + k * b, b, t.is_signed);
                        const int64_t y = load(w.data() + (second == kFull ? (size_t)n * s_in : 0) + fb + k * b, b, t.is_signed);
                        const int64_t p = row_first ? y : x, q = row_first ? x : y;
                        int64_t v = l.type == KESU_HAL_ADD_SUPER   ? p + q
                                    : l.type == KESU_HAL_SUB_SUPER ? p - q
                                    : l.type == KESU_HAL_MUL_SUPER ? p * q
                                    : l.type == KESU_HAL_MIN_SUPER ? std::min(p, q)
                                                                   : std::max(p, q);
                        v = std::clamp(v, lo, hi);
                        EXPECT_EQ(load(plain.data() + fb + k * b, b, t.is_signed), v) << "element " << k;
                    }
                }
            }
}

}  // namespace
}  // namespace hal_legacy::v6_sim
