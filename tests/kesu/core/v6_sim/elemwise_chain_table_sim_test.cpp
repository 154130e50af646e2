// Chains of two element-wise layers built through the online HAL's own calls
// (no adaptor) and run on the simulated cores: a writer computes the middle
// tensor T from X and Y, a reader combines T with Z into R. T lies at a row
// stride wider than its rows (plain), or at the room a compressed row needs
// (compressed); it stands as the reader's first operand or its second; the
// other operand of each layer is the full matrix or a broadcast row; the
// chain runs linked on one handle or as two ops run one after the other.
// Every row of the table names its outcome: R holds the bytes of an integer
// reference written here from the operations' definitions, or the chain is
// refused while it is built, with its line. Every tensor's bytes end its
// buffer's last 16-byte unit, a no-access page behind it; nothing past a
// caller's tensor changes, no input changes, and nothing accepted fails when
// it runs.
#include <algorithm>
#include <string>
#include <vector>

#include "../../../support/stream_encoders.h"
#include "guard_page.h"
#include "kesu_hw_rows.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

constexpr uint8_t kOutFill = 0x5A;

// The operation on two values of `bits`-bit elements, saturated to them (a
// product is taken without a shift).
int64_t apply(KESU_HAL_LAYER_TYPE type, int64_t a, int64_t b, uint32_t bits, bool s) {
    int64_t v = 0;
    switch (type) {
    case KESU_HAL_ADD_SUPER: v = a + b; break;
    case KESU_HAL_SUB_SUPER: v = a - b; break;
    case KESU_HAL_MUL_SUPER: v = a * b; break;
    case KESU_HAL_MIN_SUPER: v = std::min(a, b); break;
    default: v = std::max(a, b); break;
    }
    const int64_t lo = s ? -(int64_t(1) << (bits - 1)) : 0;
    const int64_t hi = s ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
    return std::clamp(v, lo, hi);
}

const char *type_name(KESU_HAL_LAYER_TYPE t) {
    switch (t) {
    case KESU_HAL_ADD_SUPER: return "ADD";
    case KESU_HAL_SUB_SUPER: return "SUB";
    case KESU_HAL_MUL_SUPER: return "MUL";
    case KESU_HAL_MIN_SUPER: return "MIN";
    default: return "MAX";
    }
}

// A tensor of `rows` x `cols` elements, row r's element k at r * stride + k * bytes.
struct Operand {
    uint32_t rows = 0, cols = 0, stride = 0, size = 0;
    bool per_row = false;  // one value per row, packed: no row stride of the record's
    std::unique_ptr<Guarded> buf;
    kesu_hal_tensor_t t{};
    // The bytes from the tensor's end to its 16-byte unit, and from there to
    // the no-access page, still hold `fill`.
    bool past_end_holds(uint8_t fill) const {
        const uint32_t unit = (size + 15) / 16 * 16;
        for (uint32_t i = size; i < unit; i++)
            if (buf->data()[i] != fill) return false;
        return buf->tail_holds(fill);
    }
    int64_t at(uint32_t r, uint32_t k, uint32_t bytes, bool s) const {
        if (per_row) return load(buf->data() + (size_t)r * bytes, bytes, s);
        return load(buf->data() + (size_t)(rows == 1 ? 0 : r) * stride + (size_t)k * bytes, bytes, s);
    }
};

// A tensor's buffer of `size` bytes ending on the 16-byte unit, a no-access
// page behind it: the cores fetch whole units of what they read, and a
// chain's middle tensor is read by the next layer.
std::unique_ptr<Guarded> unit_buffer(uint32_t size, uint8_t fill) {
    return std::make_unique<Guarded>((size + 15) / 16 * 16, fill);
}

// One layer: its description, requirements and memory.
struct Layer {
    KESU_HAL_LAYER_TYPE type = KESU_HAL_ADD_SUPER;
    kesu_hal_super_op op{};
    kesu_hal_op_req req{};
    std::unique_ptr<LowBuf> mem, scratch;
    kesu_hal_t h = nullptr;
    void describe(Operand &a, Operand &b, Operand &out) {
        op.layer.in_tensor = &a.t;
        op.layer.weight_tensor = &b.t;
        op.layer.out_tensor = &out.t;
        op.roi.row_stride_in = a.per_row ? 0 : a.stride;
        op.roi.row_stride_wgt = b.per_row ? 0 : b.stride;
        op.roi.row_stride_out = out.stride;
    }
    // Sizing, init and completion; the call that refused, or "".
    std::string configure(kesu_ptr drv, kesu_hal_ctx_t ctx) {
        if (kesu_hal_get_req(&op, type, &req, drv, nullptr) != HAL_SUCCESS) return "get_req";
        mem = std::make_unique<LowBuf>(req.static_mem_size);
        if (kesu_hal_op_init_legacy(&h, &op, type, mem->p, &req, nullptr, drv) != HAL_SUCCESS) return "init";
        scratch = std::make_unique<LowBuf>(req.process_scratch_size);
        if (kesu_hal_op_init_complete(h, &op, type, &req, scratch->p, 0) != HAL_SUCCESS) return "init_complete";
        if (ctx != nullptr && kesu_hal_set_hal_ctx(h, ctx) != HAL_SUCCESS) return "set_hal_ctx";
        return "";
    }
};

struct Shape {
    const char *name;
    uint8_t dt;
    uint32_t N, K;
};

enum Form { kFull, kRow, kPerRow };

struct Row {
    KESU_HAL_LAYER_TYPE type;
    Form form;
    bool compressed, t_second, linked;
    const Shape *shape;
    std::string name() const {
        return std::string(type_name(type)) + " " + shape->name +
               (form == kFull ? " full" : form == kRow ? " broadcast row" : " one value per row") +
               (compressed ? ", T compressed" : ", T plain") + (t_second ? " second" : " first") +
               (linked ? ", linked" : ", unlinked");
    }
};

// The line a refused row prints, or nullptr for a row that gives the
// reference. The cores decode only a node's first operand, and the HAL puts
// a compressed T first wherever the operation commutes; a SUB beside a full
// second operand is taken by the node with its operands exchanged (it
// subtracts its first from its second), so a compressed T that is a SUB's
// first operand would stand second. A broadcast row beside one row has the
// full matrix's shape and is taken as it.
//
// A column of one value per row beside rows of one column has the rows'
// shape: the HAL takes it as the full matrix, whose rows (no stride given)
// lie a 16-byte unit apart, past the column's bytes. (A SUB's node takes
// its operands exchanged: there the column is the node's input, and the
// writer X - Y is refused first.)
const char *refusal(const Row &r) {
    if (r.form == kPerRow && r.shape->K == 1)
        return r.type == KESU_HAL_SUB_SUPER ? "reaches its input to byte" : "reaches its second operand to byte";
    const bool full = r.form == kFull || (r.form == kRow && r.shape->N == 1);
    if (r.compressed && r.type == KESU_HAL_SUB_SUPER && full && !r.t_second)
        return "would read a compressed tensor as the node's second operand";
    return nullptr;
}

// The HAL context a linked chain shares (none for an unlinked one), ended
// with its scope.
struct LinkCtx {
    std::unique_ptr<LowBuf> mem;
    kesu_hal_ctx_t ctx = nullptr;
    bool ok = true;
    explicit LinkCtx(bool linked) {
        if (!linked) return;
        mem = std::make_unique<LowBuf>(kesu_hal_get_ctx_mem_size(0));
        ctx = reinterpret_cast<kesu_hal_ctx_t>(mem->p);
        ok = kesu_hal_ctx_init(0, ctx) == HAL_SUCCESS;
        if (!ok) ctx = nullptr;
    }
    ~LinkCtx() {
        if (ctx != nullptr) kesu_hal_ctx_deinit(ctx);
    }
};

class ElemwiseChainTableSim : public SimDriver {
protected:
    void run_row(const Row &row) {
        SCOPED_TRACE(row.name());
        const Shape &sh = *row.shape;
        const uint32_t eb = get_data_type_size_legacy(sh.dt), bits = 8 * eb;
        const bool s = sh.dt < 8;
        const uint32_t N = sh.N, K = sh.K, rowb = K * eb;
        // T's stride: a row and 16 bytes more, or the room of a compressed row.
        const uint32_t t_stride = row.compressed ? (uint32_t)kesu_hw_bfmc_bound(rowb) : (rowb + 15) / 16 * 16 + 16;

        std::mt19937 g(N * 977 + K * 31 + sh.dt);
        // X, Y (writer), T, Z (reader), R. A broadcast row is 1 x K.
        Operand X, Y, T, Z, R;
        auto shape_of = [&](Operand &o, uint32_t rows, uint32_t stride, uint32_t size) {
            o.rows = rows, o.cols = K, o.stride = stride, o.size = size;
        };
        // The other tensors' rows lie on 16-byte units, the last row's bytes
        // ending the tensor.
        const uint32_t r16 = (rowb + 15) / 16 * 16, b_rows = row.form == kRow ? 1 : N;
        shape_of(X, N, r16, (N - 1) * r16 + rowb);
        shape_of(Y, b_rows, r16, (b_rows - 1) * r16 + rowb);
        shape_of(Z, b_rows, r16, (b_rows - 1) * r16 + rowb);
        if (row.form == kPerRow)
            for (Operand *o : {&Y, &Z}) o->cols = 1, o->stride = eb, o->size = N * eb, o->per_row = true;
        shape_of(R, N, r16, (N - 1) * r16 + rowb);
        shape_of(T, N, t_stride, row.compressed ? N * t_stride : (N - 1) * t_stride + rowb);
        for (Operand *o : {&X, &Y, &Z}) {
            o->buf = unit_buffer(o->size, 0);
            for (uint32_t i = 0; i < o->size; i++) o->buf->data()[i] = (uint8_t)g();
        }
        for (Operand *o : {&T, &R}) o->buf = unit_buffer(o->size, kOutFill);
        for (Operand *o : {&X, &Y, &T, &Z, &R}) {
            o->t = tensor(sh.dt, {o->rows, o->per_row ? 1u : K}, o->buf->data());
            o->t.data_size = o->size;
        }
        T.t.flags.compression_en = row.compressed;
        const std::vector<uint8_t> x0(X.buf->data(), X.buf->data() + X.size), y0(Y.buf->data(), Y.buf->data() + Y.size),
            z0(Z.buf->data(), Z.buf->data() + Z.size);

        Layer w, r;
        w.type = r.type = row.type;
        w.describe(X, Y, T);
        if (row.t_second) r.describe(Z, T, R);
        else r.describe(T, Z, R);

        const LinkCtx link(row.linked);
        ASSERT_TRUE(link.ok);
        const kesu_hal_ctx_t ctx = link.ctx;
        testing::internal::CaptureStdout();
        std::string refused = w.configure(drv_, ctx);
        if (refused.empty()) refused = r.configure(drv_, ctx);
        kesu_hal_link_info info{};
        if (refused.empty() && row.linked && kesu_hal_link_legacy(w.h, r.h, kesu_hal_link_flags{}, &info) != HAL_SUCCESS)
            refused = "link";
        for (Layer *l : {&w, &r})
            if (refused.empty() && (l == &w || !row.linked) && kesu_hal_op_register(l->h) != HAL_SUCCESS)
                refused = "register";
        std::string printed = testing::internal::GetCapturedStdout();
        const char *want_line = refusal(row);
        if (want_line != nullptr) {
            EXPECT_EQ(refused, "get_req") << "refused with \"" << want_line << "\" expected";
            EXPECT_NE(printed.find(want_line), std::string::npos) << printed;
        } else {
            ASSERT_EQ(refused, "") << printed;
            for (Layer *l : {&w, &r}) {
                if (l == &r && row.linked) break;
                testing::internal::CaptureStdout();
                const HAL_RESULT res = kesu_hal_process_legacy(l->h, nullptr);
                printed = testing::internal::GetCapturedStdout();
                ASSERT_EQ(res, HAL_SUCCESS) << "accepted at init, failed when run: " << printed;
            }
        }
        // Inputs as they were; every buffer's bytes past its end (to its
        // 16-byte unit) as they were.
        EXPECT_EQ(std::vector<uint8_t>(X.buf->data(), X.buf->data() + X.size), x0);
        EXPECT_EQ(std::vector<uint8_t>(Y.buf->data(), Y.buf->data() + Y.size), y0);
        EXPECT_EQ(std::vector<uint8_t>(Z.buf->data(), Z.buf->data() + Z.size), z0);
        EXPECT_TRUE(X.buf->tail_holds(0) && Y.buf->tail_holds(0) && Z.buf->tail_holds(0));
        EXPECT_TRUE(T.past_end_holds(kOutFill) && R.past_end_holds(kOutFill));
        if (want_line != nullptr) return;

        // The reference: T = X op Y, R = T op Z (or Z op T).
        std::vector<int64_t> t_ref((size_t)N * K);
        size_t wrong = 0, wrong_t = 0;
        for (uint32_t i = 0; i < N; i++)
            for (uint32_t k = 0; k < K; k++) {
                const int64_t t = apply(row.type, X.at(i, k, eb, s), Y.at(i, k, eb, s), bits, s);
                t_ref[(size_t)i * K + k] = t;
                const int64_t z = Z.at(i, k, eb, s);
                const int64_t want = row.t_second ? apply(row.type, z, t, bits, s) : apply(row.type, t, z, bits, s);
                const int64_t got = R.at(i, k, eb, s);
                if (got != want && wrong++ < 3)
                    ADD_FAILURE() << "R[" << i << "," << k << "] = " << got << ", the reference " << want;
            }
        EXPECT_EQ(wrong, 0u);
        // The middle of an unlinked chain is the caller's: its rows hold the
        // writer's values, plain at their stride (the gaps keep the fill) or
        // as one stream per row decoding to them.
        if (row.linked) return;
        for (uint32_t i = 0; i < N; i++) {
            const uint8_t *at = T.buf->data() + (size_t)i * t_stride;
            std::vector<uint8_t> plain(at, at + rowb);
            if (row.compressed) {
                std::vector<uint8_t> dec;
                bool ok = false;
                for (size_t len = 1; len <= t_stride && !ok; len++)
                    ok = streamenc::bfmc_decode_all(at, len, dec) && dec.size() >= rowb;
                ASSERT_TRUE(ok) << "T row " << i << " holds no stream of its " << rowb << " bytes";
                plain.assign(dec.begin(), dec.begin() + rowb);
            } else if (i + 1 < N) {
                for (uint32_t b = rowb; b < t_stride; b++)
                    if (at[b] != kOutFill && wrong_t++ < 3) ADD_FAILURE() << "T row " << i << " gap byte " << b;
            }
            for (uint32_t k = 0; k < K; k++) {
                const int64_t got = load(plain.data() + (size_t)k * eb, eb, s);
                if (got != t_ref[(size_t)i * K + k] && wrong_t++ < 3)
                    ADD_FAILURE() << "T[" << i << "," << k << "] = " << got << ", the reference "
                                  << t_ref[(size_t)i * K + k];
            }
        }
        EXPECT_EQ(wrong_t, 0u);
    }
};

const Shape kShapes[] = {
    {"s8 4x32", NPU_HAL_DATATYPE_INT8, 4, 32},
    {"s16 3x24", NPU_HAL_DATATYPE_INT16, 3, 24},
    {"u8 2x48", NPU_HAL_DATATYPE_UINT8, 2, 48},
    {"s16 3x20", NPU_HAL_DATATYPE_INT16, 3, 20},  // rows of 40 bytes, off the 16-byte unit
    // One row: its node steps to no next row, but a compressed T's stream
    // may take its whole stride, past the row's 16-byte units.
    {"u8 1x15", NPU_HAL_DATATYPE_UINT8, 1, 15},
    {"s16 1x20", NPU_HAL_DATATYPE_INT16, 1, 20},
};

TEST_F(ElemwiseChainTableSim, MiddleTensorAtARowStrideGivesTheReferenceOrIsRefusedAtInit) {
    const KESU_HAL_LAYER_TYPE types[] = {KESU_HAL_ADD_SUPER, KESU_HAL_SUB_SUPER, KESU_HAL_MUL_SUPER,
                                         KESU_HAL_MIN_SUPER, KESU_HAL_MAX_SUPER};
    for (const Shape &sh : kShapes)
        for (KESU_HAL_LAYER_TYPE type : types)
            for (Form form : {kFull, kRow})
                for (bool compressed : {false, true})
                    for (bool t_second : {false, true})
                        for (bool linked : {false, true})
                            run_row(Row{type, form, compressed, t_second, linked, &sh});
}

// A second operand of one value per row (N x 1), packed, beside rows at a
// stride: of one column it is read as the full matrix at the HAL's own
// stride and refused; of more columns each row takes its one value.
const Shape kPerRowShapes[] = {
    {"s8 16x1", NPU_HAL_DATATYPE_INT8, 16, 1},
    {"u8 19x1", NPU_HAL_DATATYPE_UINT8, 19, 1},
    {"s8 17x1", NPU_HAL_DATATYPE_INT8, 17, 1},
    {"s8 4x32", NPU_HAL_DATATYPE_INT8, 4, 32},
    {"s16 3x24", NPU_HAL_DATATYPE_INT16, 3, 24},
};

TEST_F(ElemwiseChainTableSim, SecondOperandOfOneValuePerRowGivesTheReferenceOrIsRefusedAtInit) {
    const KESU_HAL_LAYER_TYPE types[] = {KESU_HAL_ADD_SUPER, KESU_HAL_SUB_SUPER, KESU_HAL_MUL_SUPER,
                                         KESU_HAL_MIN_SUPER, KESU_HAL_MAX_SUPER};
    for (const Shape &sh : kPerRowShapes)
        for (KESU_HAL_LAYER_TYPE type : types)
            for (bool t_second : {false, true})
                for (bool linked : {false, true})
                    run_row(Row{type, kPerRow, false, t_second, linked, &sh});
}

// Two ADDs of 1 x 60 signed 16-bit values run one after the other, no region
// of interest, the middle tensor compressed (163 bytes for its 120 plain
// ones), the second ADD's other operand recorded at 168 bytes and its output
// at 121. Read as the second ADD's second operand the stream was once taken
// for plain elements (element 0 = 0x4101 where the sum is 4): the cores
// decode only a node's first operand. Wherever it stands in the layer, the
// stream now decodes to the sums.
TEST_F(ElemwiseChainTableSim, CompressedMiddleOfAnUnlinkedAddChainWithoutRegionOfInterest) {
    constexpr uint32_t K = 60, kRow = 2 * K;
    for (const bool t_second : {false, true}) {
        SCOPED_TRACE(t_second ? "T second" : "T first");
        Operand X, Y, T, Z, R;
        const uint32_t sizes[] = {kRow, kRow, 163, 168, 121};
        Operand *all[] = {&X, &Y, &T, &Z, &R};
        std::mt19937 g(60);
        for (int i = 0; i < 5; i++) {
            Operand &o = *all[i];
            o.rows = 1, o.cols = K, o.stride = 0, o.size = sizes[i];
            const bool out = &o == &T || &o == &R;
            o.buf = unit_buffer(o.size, out ? kOutFill : 0);
            if (!out)
                for (uint32_t b = 0; b < o.size; b++) o.buf->data()[b] = (uint8_t)(g() % 7);
            o.t = tensor(NPU_HAL_DATATYPE_INT16, {1, K}, o.buf->data());
            o.t.data_size = o.size;
        }
        T.t.flags.compression_en = 1;
        Layer w, r;
        w.describe(X, Y, T);
        if (t_second) r.describe(Z, T, R);
        else r.describe(T, Z, R);
        testing::internal::CaptureStdout();
        std::string refused = w.configure(drv_, nullptr);
        EXPECT_EQ(refused, "");
        if (refused.empty()) refused = r.configure(drv_, nullptr);
        for (Layer *l : {&w, &r})
            if (refused.empty() && kesu_hal_op_register(l->h) != HAL_SUCCESS) refused = "register";
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(refused, "") << printed;
        for (Layer *l : {&w, &r}) ASSERT_EQ(kesu_hal_process_legacy(l->h, nullptr), HAL_SUCCESS);
        for (uint32_t k = 0; k < K; k++) {
            const int64_t want = X.at(0, k, 2, true) + Y.at(0, k, 2, true) + Z.at(0, k, 2, true);
            EXPECT_EQ(R.at(0, k, 2, true), want) << "element " << k;
        }
        // The output's bytes past its 120 bytes of elements are not written.
        for (uint32_t b = kRow; b < 128; b++) EXPECT_EQ(R.buf->data()[b], kOutFill) << "output byte " << b;
        EXPECT_TRUE(T.past_end_holds(kOutFill) && R.past_end_holds(kOutFill));

        // The reader bound anew, in the layer's operand order, to a copy of
        // the stream, another Z and another output; the old ones cleared.
        auto T2 = unit_buffer(T.size, 0), Z2 = unit_buffer(Z.size, 0), R2 = unit_buffer(R.size, kOutFill);
        std::memcpy(T2->data(), T.buf->data(), T.size);
        for (uint32_t b = 0; b < Z.size; b++) Z2->data()[b] = (uint8_t)(g() % 7);
        std::vector<int64_t> t_values(K);
        for (uint32_t k = 0; k < K; k++) t_values[k] = X.at(0, k, 2, true) + Y.at(0, k, 2, true);
        std::memset(T.buf->data(), 0, T.size);
        std::memset(Z.buf->data(), 0, Z.size);
        void *first[1] = {t_second ? Z2->data() : T2->data()}, *second[1] = {t_second ? T2->data() : Z2->data()};
        void *out[1] = {R2->data()};
        kesu_hal_update_in_out_buffers u{};
        u.num_in_bufs = 1, u.in_tensor_data_buf = first;
        u.num_wgt_bufs = 1, u.wgt_tensor_data_buf = second;
        u.num_out_bufs = 1, u.out_tensor_data_buf = out;
        ASSERT_EQ(kesu_hal_op_reinit(r.h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(r.h, nullptr), HAL_SUCCESS);
        for (uint32_t k = 0; k < K; k++)
            EXPECT_EQ(load(R2->data() + 2 * k, 2, true), t_values[k] + load(Z2->data() + 2 * k, 2, true))
                << "rebound, element " << k;
        for (uint32_t b = kRow; b < 128; b++) EXPECT_EQ(R2->data()[b], kOutFill) << "rebound output byte " << b;
    }
}

// A compressed operand that cannot stand first in the node: beside another
// compressed operand, as a broadcast row (the node broadcasts only its
// second), or as a SUB's first operand beside a full second (the node takes
// those exchanged). Each layer is refused when it is sized, with its line.
TEST_F(ElemwiseChainTableSim, CompressedOperandThatCannotStandFirstIsRefusedAtInit) {
    constexpr uint32_t N = 2, K = 32;
    const uint32_t room = (uint32_t)kesu_hw_bfmc_bound(K);
    struct Case {
        const char *name;
        KESU_HAL_LAYER_TYPE type;
        bool in_compressed, wgt_compressed, wgt_row;
    } cases[] = {
        {"ADD of two compressed operands", KESU_HAL_ADD_SUPER, true, true, false},
        {"SUB of two compressed operands", KESU_HAL_SUB_SUPER, true, true, false},
        {"MAX of two compressed operands", KESU_HAL_MAX_SUPER, true, true, false},
        {"ADD of a compressed broadcast row", KESU_HAL_ADD_SUPER, false, true, true},
        {"SUB of a compressed broadcast row", KESU_HAL_SUB_SUPER, false, true, true},
        {"MUL of a compressed broadcast row", KESU_HAL_MUL_SUPER, false, true, true},
        {"SUB of a compressed first operand", KESU_HAL_SUB_SUPER, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Operand A, B, O;
        const uint32_t b_rows = c.wgt_row ? 1 : N;
        A.rows = N, A.stride = c.in_compressed ? room : K, A.size = N * A.stride;
        B.rows = b_rows, B.stride = c.wgt_compressed ? room : K, B.size = b_rows * B.stride;
        O.rows = N, O.stride = K, O.size = N * K;
        for (Operand *o : {&A, &B, &O}) {
            o->buf = unit_buffer(o->size, o == &O ? kOutFill : 0);
            o->t = tensor(NPU_HAL_DATATYPE_INT8, {o->rows, K}, o->buf->data());
            o->t.data_size = o->size;
        }
        A.t.flags.compression_en = c.in_compressed;
        B.t.flags.compression_en = c.wgt_compressed;
        Layer l;
        l.type = c.type;
        l.describe(A, B, O);
        testing::internal::CaptureStdout();
        const std::string refused = l.configure(drv_, nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(refused, "get_req");
        EXPECT_NE(printed.find("would read a compressed tensor as the node's second operand"), std::string::npos)
            << printed;
        EXPECT_TRUE(O.past_end_holds(kOutFill));
    }
}

// Skips are given in bytes but the nodes skip whole elements: a skip that
// ends inside an element of its operand (one byte of 16-bit data) once
// counted as the whole elements below it, so the layer read and wrote its
// rows a byte early and left an output element's last byte unwritten.
// Each such layer is refused when it is sized, with its line; skips of whole
// elements give the sums of a reference worked here.
TEST_F(ElemwiseChainTableSim, SkipsThatEndInsideAnElementAreRefusedAtInit) {
    constexpr uint32_t N = 2, K = 64, kStride = 160;
    struct Case {
        const char *name;
        uint8_t front[3], back[3];  // input, second operand, output
        bool refused;
    } cases[] = {
        {"one byte before the input", {1, 0, 0}, {0, 0, 0}, true},
        {"one byte before the output", {0, 0, 1}, {0, 0, 0}, true},
        {"one byte before every operand", {1, 1, 1}, {0, 0, 0}, true},
        {"three bytes before every operand", {3, 3, 3}, {0, 0, 0}, true},
        {"one byte after every operand", {0, 0, 0}, {1, 1, 1}, true},
        {"one element before and after every operand", {2, 2, 2}, {2, 2, 2}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Operand A, B, O;
        for (Operand *o : {&A, &B, &O}) {
            o->rows = N, o->cols = K, o->stride = kStride, o->size = (N - 1) * kStride + 2 + K * 2 + 2;
            o->buf = unit_buffer(o->size, o == &O ? kOutFill : 0);
            o->t = tensor(NPU_HAL_DATATYPE_UINT16, {N, K}, o->buf->data());
            o->t.data_size = o->size;
        }
        // Input r * 1000 + k, second operand 65000 - k: every sum of row 0
        // is 65000, every sum of row 1 66000, saturated to 65535.
        auto put = [](Operand &o, uint32_t front, uint32_t r, uint32_t k, uint32_t v) {
            uint8_t *p = o.buf->data() + r * kStride + front + k * 2;
            p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
        };
        for (uint32_t r = 0; r < N; r++)
            for (uint32_t k = 0; k < K; k++) {
                put(A, c.front[0], r, k, r * 1000 + k);
                put(B, c.front[1], r, k, 65000 - k);
            }
        Layer l;
        l.type = KESU_HAL_ADD_SUPER;
        l.describe(A, B, O);
        l.op.roi.front_skip_in_bytes = c.front[0], l.op.roi.front_skip_wgt_bytes = c.front[1];
        l.op.roi.front_skip_out_bytes = c.front[2];
        l.op.roi.back_skip_in_bytes = c.back[0], l.op.roi.back_skip_wgt_bytes = c.back[1];
        l.op.roi.back_skip_out_bytes = c.back[2];
        testing::internal::CaptureStdout();
        std::string refused = l.configure(drv_, nullptr);
        if (refused.empty() && kesu_hal_op_register(l.h) != HAL_SUCCESS) refused = "register";
        const std::string printed = testing::internal::GetCapturedStdout();
        if (c.refused) {
            EXPECT_EQ(refused, "get_req");
            EXPECT_NE(printed.find("does not end on an element"), std::string::npos) << printed;
            EXPECT_TRUE(O.past_end_holds(kOutFill));
            continue;
        }
        ASSERT_EQ(refused, "") << printed;
        ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
        for (uint32_t r = 0; r < N; r++)
            for (uint32_t k = 0; k < K; k++) {
                const uint8_t *p = O.buf->data() + r * kStride + c.front[2] + k * 2;
                EXPECT_EQ(p[0] | p[1] << 8, std::min<uint32_t>(65000 + r * 1000, 65535)) << r << "," << k;
            }
        EXPECT_EQ(O.buf->data()[0], kOutFill);
        EXPECT_EQ(O.buf->data()[1], kOutFill);
        EXPECT_TRUE(O.past_end_holds(kOutFill));
    }
}

// Operands a node would reach past, under a region of interest: a caller's
// row stride under its row (the cores read such rows back to back, rows x
// row bytes), and a tensor recording no size (it holds its elements' bytes)
// laid out at a stride wider than its rows, as an operand or as the output.
// Each buffer holds exactly the bytes its rows span, a no-access page
// behind its last 16-byte unit. Every layer is refused when it is sized,
// alone or as the first of a linked chain, with the line naming the
// operand and its reach worked by hand; a stride at the row runs.
TEST_F(ElemwiseChainTableSim, OperandsReachedPastTheirTensorAreRefusedAtInit) {
    struct Case {
        const char *name;
        KESU_HAL_LAYER_TYPE type;
        uint8_t dt;
        uint32_t N, K;
        uint32_t stride[3];     // input, second operand, output
        bool size0[3];          // records no size
        const char *line;       // nullptr: runs and gives the reference
    };
    const Case cases[] = {
        // 16 rows of 128 bytes, the second operand's 96 apart: 1568 bytes,
        // read to 16 x 128.
        {"ADD u16 16x64, second operand stride 96", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_UINT16, 16, 64,
         {128, 96, 128}, {false, false, false},
         "reaches its second operand to byte 2048, past the 1568 bytes the tensor holds"},
        // Rows of 64 bytes 80 apart span 144 bytes; no size: 128.
        {"MAX u8 2x64, input of no size", KESU_HAL_MAX_SUPER, NPU_HAL_DATATYPE_UINT8, 2, 64, {80, 64, 64},
         {true, false, false}, "reaches its input to byte 144, past the 128 bytes the tensor holds"},
        // 14 rows of 96 bytes 112 apart span 1552 bytes; no size: 1344.
        {"ADD s16 14x48, second operand of no size", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT16, 14, 48,
         {112, 112, 112}, {false, true, false},
         "reaches its second operand to byte 1552, past the 1344 bytes the tensor holds"},
        {"SUB s16 14x48, output of no size", KESU_HAL_SUB_SUPER, NPU_HAL_DATATYPE_INT16, 14, 48, {112, 112, 112},
         {false, false, true}, "reaches its output to byte 1552, past the 1344 bytes the tensor holds"},
        {"ADD u16 16x64, strides at the row", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_UINT16, 16, 64, {128, 128, 128},
         {false, false, false}, nullptr},
    };
    for (const Case &c : cases)
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (linked ? ", linked" : ", alone"));
            const uint32_t eb = get_data_type_size_legacy(c.dt), rowb = c.K * eb;
            const bool s = c.dt < 8;
            Operand ops[3];
            std::mt19937 g(c.N * 7 + c.K);
            for (int i = 0; i < 3; i++) {
                Operand &o = ops[i];
                o.rows = c.N, o.cols = c.K, o.stride = c.stride[i];
                o.size = (c.N - 1) * c.stride[i] + rowb;
                o.buf = unit_buffer(o.size, i == 2 ? kOutFill : 0);
                if (i < 2)
                    for (uint32_t b = 0; b < o.size; b++) o.buf->data()[b] = (uint8_t)g();
                o.t = tensor(c.dt, {c.N, c.K}, o.buf->data());
                o.t.data_size = c.size0[i] ? 0 : o.size;
            }
            // The linked reader: the output by the next ADD of a constant row.
            Operand Z, R;
            for (Operand *o : {&Z, &R}) {
                o->rows = c.N, o->cols = c.K, o->stride = (rowb + 15) / 16 * 16;
                o->size = (c.N - 1) * o->stride + rowb;
                o->buf = unit_buffer(o->size, o == &R ? kOutFill : 0);
                o->t = tensor(c.dt, {c.N, c.K}, o->buf->data());
                o->t.data_size = o->size;
            }
            const std::vector<uint8_t> in0(ops[0].buf->data(), ops[0].buf->data() + ops[0].size),
                w0(ops[1].buf->data(), ops[1].buf->data() + ops[1].size);
            Layer w, r;
            w.type = c.type;
            w.describe(ops[0], ops[1], ops[2]);
            r.describe(ops[2], Z, R);
            const LinkCtx link(linked);
            ASSERT_TRUE(link.ok);
            const kesu_hal_ctx_t ctx = link.ctx;
            testing::internal::CaptureStdout();
            std::string refused = w.configure(drv_, ctx);
            if (refused.empty() && linked) refused = r.configure(drv_, ctx);
            kesu_hal_link_info info{};
            if (refused.empty() && linked && kesu_hal_link_legacy(w.h, r.h, kesu_hal_link_flags{}, &info) != HAL_SUCCESS)
                refused = "link";
            if (refused.empty() && kesu_hal_op_register(w.h) != HAL_SUCCESS) refused = "register";
            const std::string printed = testing::internal::GetCapturedStdout();
            if (c.line != nullptr) {
                EXPECT_EQ(refused, "get_req");
                EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
                continue;
            }
            ASSERT_EQ(refused, "") << printed;
            ASSERT_EQ(kesu_hal_process_legacy(w.h, nullptr), HAL_SUCCESS);
            EXPECT_EQ(std::vector<uint8_t>(ops[0].buf->data(), ops[0].buf->data() + ops[0].size), in0);
            EXPECT_EQ(std::vector<uint8_t>(ops[1].buf->data(), ops[1].buf->data() + ops[1].size), w0);
            const Operand &out = linked ? R : ops[2];
            EXPECT_TRUE(out.past_end_holds(kOutFill));
            size_t wrong = 0;
            for (uint32_t i = 0; i < c.N; i++)
                for (uint32_t k = 0; k < c.K; k++) {
                    int64_t want = apply(c.type, ops[0].at(i, k, eb, s), ops[1].at(i, k, eb, s), 8 * eb, s);
                    if (linked) want = apply(KESU_HAL_ADD_SUPER, want, Z.at(i, k, eb, s), 8 * eb, s);
                    if (out.at(i, k, eb, s) != want && wrong++ < 3)
                        ADD_FAILURE() << "[" << i << "," << k << "] = " << out.at(i, k, eb, s) << ", the reference "
                                      << want;
                }
            EXPECT_EQ(wrong, 0u);
        }
}

}  // namespace
}  // namespace hal_legacy::v6_sim
