// LSTM and GRU layers configured by the online HAL and run on the simulated
// cores: one step and several steps (the host loop over the step chain,
// forward and reverse, with and without initial states, runs that carry the
// state over), against the cell reference that the host operator tests pin
// bit-exactly to the host LSTM and GRU. The outputs must be the same bytes.
#include "core_space_top.h"
#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_rnn.h"
#include "random_calls.h"
#include "recurrent_ref.h"
#include "refused_rebind.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

struct RnnCase {
    const char *name;
    uint32_t S, B, H, I;
    uint8_t direction;
    uint8_t in_type;   // NPU_HAL_DATATYPE_INT8 or INT4
    uint8_t wgt_type;  // the same for W and R
    bool initial_state;
    int runs;  // later runs continue from the stored state
    int32_t y_zero;
};

bool is4(uint8_t t) { return t == NPU_HAL_DATATYPE_INT4; }

// Values in the range of the type, stored one per byte for the reference.
std::vector<int8_t> random_values(std::mt19937 &rng, size_t n, uint8_t type, int lim8) {
    const int lim = is4(type) ? 7 : lim8;
    std::uniform_int_distribution<int> d(-lim - (is4(type) ? 1 : 0), lim);
    std::vector<int8_t> v(n);
    for (auto &e : v) e = (int8_t)d(rng);
    return v;
}

// Packs the values into `dst` as the type stores them (4-bit: low nibble first).
void pack(uint8_t *dst, const std::vector<int8_t> &v, uint8_t type) {
    if (!is4(type)) {
        std::memcpy(dst, v.data(), v.size());
        return;
    }
    for (size_t i = 0; i < v.size(); i += 2)
        dst[i / 2] = (uint8_t)((v[i] & 0xF) | ((i + 1 < v.size() ? v[i + 1] & 0xF : 0) << 4));
}

// 4-bit weights as the cores read them: in groups of 16 rows, 4-byte chunks
// of each row in turn (chunk k of rows 0..15, then chunk k + 1).
void interleave4(uint8_t *dst, const uint8_t *src, uint32_t rows, uint32_t columns) {
    const uint32_t row_bytes = columns / 2, chunk = 4;
    for (uint32_t g = 0; g < rows / 16; g++)
        for (uint32_t k = 0; k < row_bytes / chunk; k++)
            for (uint32_t j = 0; j < 16; j++, dst += chunk)
                std::memcpy(dst, src + (size_t)(g * 16 + j) * row_bytes + k * chunk, chunk);
}

// 4-bit weight rows are stored padded to a multiple of 32 values: the
// configurator gives the cores whole 16-byte row units.
uint32_t stored_columns(uint8_t type, uint32_t columns) { return is4(type) ? (columns + 31) / 32 * 32 : columns; }

// Weights [rows, columns] into `dst` in the layout of their type.
void pack_weights(uint8_t *dst, const std::vector<int8_t> &v, uint8_t type, uint32_t rows, uint32_t columns) {
    if (!is4(type)) {
        pack(dst, v, type);
        return;
    }
    const uint32_t padded = stored_columns(type, columns);
    std::vector<int8_t> rows_padded((size_t)rows * padded, 0);
    for (uint32_t r = 0; r < rows; r++)
        std::memcpy(&rows_padded[(size_t)r * padded], &v[(size_t)r * columns], columns);
    std::vector<uint8_t> plain(rows_padded.size() / 2);
    pack(plain.data(), rows_padded, type);
    interleave4(dst, plain.data(), rows, padded);
}

size_t bytes_of(size_t n, uint8_t type) { return is4(type) ? (n + 1) / 2 : n; }

recref::Params params_of(const RnnCase &c) {
    recref::Params p;
    p.seq = (int32_t)c.S;
    p.batch = (int32_t)c.B;
    p.hidden = (int32_t)c.H;
    p.in = (int32_t)c.I;
    p.forward = c.direction == DIR_FORWARD;
    p.reverse = !p.forward;
    p.q_accurate = 20;
    p.q_nonlinear = 15;
    // Pre-activations of about one in Q 20; h about +-96 in the 8-bit output.
    const bool small = is4(c.in_type) || is4(c.wgt_type);
    p.scale_w = small ? 2000 : 300;
    p.shift_w = 0;
    p.scale_r = 300;
    p.shift_r = 0;
    p.scale = 3;
    p.shift = 15;
    p.scale_init_h = 8192;
    p.shift_init_h = 0;
    p.y_zero = c.y_zero;
    return p;
}

// The buffers of one layer in low memory and the reference's view of them.
struct Layer {
    recref::Params p;
    recref::Weights wt;
    std::vector<int8_t> x, h0;
    std::vector<int32_t> c0;
    std::unique_ptr<LowBuf> xb, wb, rb, bwb, brb, outb, h0b, c0b;
    kesu_hal_tensor_t tin{}, tw{}, tr{}, tout{}, th0{}, tc0{};

    Layer(const RnnCase &c, int gates, std::mt19937 &rng) : p(params_of(c)) {
        const uint32_t G = (uint32_t)gates * c.H;
        x = random_values(rng, (size_t)c.S * c.B * c.I, c.in_type, 60);
        wt.w = random_values(rng, (size_t)G * c.I, c.wgt_type, 40);
        wt.r = random_values(rng, (size_t)G * c.H, c.wgt_type, 40);
        std::uniform_int_distribution<int> bias(-3000, 3000);
        for (uint32_t i = 0; i < G; i++) {
            wt.bias_w.push_back(bias(rng));
            wt.bias_r.push_back(bias(rng));
        }
        xb = std::make_unique<LowBuf>(bytes_of(x.size(), c.in_type));
        wb = std::make_unique<LowBuf>(bytes_of((size_t)G * stored_columns(c.wgt_type, c.I), c.wgt_type));
        rb = std::make_unique<LowBuf>(bytes_of((size_t)G * stored_columns(c.wgt_type, c.H), c.wgt_type));
        bwb = std::make_unique<LowBuf>(4 * G);
        brb = std::make_unique<LowBuf>(4 * G);
        outb = std::make_unique<LowBuf>((size_t)c.S * c.B * c.H, 0x55);
        pack(xb->p, x, c.in_type);
        pack_weights(wb->p, wt.w, c.wgt_type, G, c.I);
        pack_weights(rb->p, wt.r, c.wgt_type, G, c.H);
        std::memcpy(bwb->p, wt.bias_w.data(), 4 * G);
        std::memcpy(brb->p, wt.bias_r.data(), 4 * G);
        tin = tensor(c.in_type, {c.S, c.B, c.I}, xb->p);
        tw = tensor(c.wgt_type, {G, c.I}, wb->p);
        tr = tensor(c.wgt_type, {G, c.H}, rb->p);
        if (is4(c.wgt_type)) tw.flags.format = tr.flags.format = KESU_WGT_FMT_INTRLV;
        tout = tensor(NPU_HAL_DATATYPE_INT8, {c.S, 1, c.B, c.H}, outb->p);
        tout.zero = (int16_t)c.y_zero;
        const size_t n = (size_t)c.B * c.H;
        if (c.initial_state) {
            h0 = random_values(rng, n, NPU_HAL_DATATYPE_INT8, 50);
            std::uniform_int_distribution<int32_t> cs(-(1 << 19), 1 << 19);
            for (size_t i = 0; i < n; i++) c0.push_back(cs(rng));
            h0b = std::make_unique<LowBuf>(n);
            c0b = std::make_unique<LowBuf>(4 * n);
            std::memcpy(h0b->p, h0.data(), n);
            std::memcpy(c0b->p, c0.data(), 4 * n);
            th0 = tensor(NPU_HAL_DATATYPE_INT8, {1, c.B, c.H}, h0b->p);
            tc0 = tensor(NPU_HAL_DATATYPE_INT32, {1, c.B, c.H}, c0b->p);
        } else {
            h0.assign(n, (int8_t)c.y_zero);
            c0.assign(n, 0);
        }
    }

    // The fields the LSTM and GRU descriptions share.
    template <typename D>
    void describe(D &d) const {
        d.layer.in_tensor = const_cast<kesu_hal_tensor_t *>(&tin);
        d.layer.weight_tensor = const_cast<kesu_hal_tensor_t *>(&tw);
        d.layer.out_tensor = const_cast<kesu_hal_tensor_t *>(&tout);
        d.bias_W = reinterpret_cast<int32_t *>(bwb->p);
        d.bias_R = reinterpret_cast<int32_t *>(brb->p);
        d.weight_R = const_cast<kesu_hal_tensor_t *>(&tr);
        d.requant_scale_w = (uint16_t)p.scale_w;
        d.requant_shift_w = (uint8_t)p.shift_w;
        d.requant_scale_r = (uint16_t)p.scale_r;
        d.requant_shift_r = (uint8_t)p.shift_r;
        d.requant_scale = (uint16_t)p.scale;
        d.requant_shift = (uint8_t)p.shift;
        d.q_accurate = (uint8_t)p.q_accurate;
        d.q_nonlinear = (uint8_t)p.q_nonlinear;
        d.direction = p.forward ? DIR_FORWARD : DIR_REVERSE;
    }

    std::vector<int32_t> got(const RnnCase &c) const {
        std::vector<int32_t> v((size_t)c.S * c.B * c.H);
        for (size_t i = 0; i < v.size(); i++) v[i] = (int8_t)outb->p[i];
        return v;
    }
};

// The reference's state before the first step: the initial state given, or
// none.
template <int G>
recref::State initial_state(const RnnCase &c, const Layer &l) {
    recref::State st;
    const size_t n = (size_t)c.B * c.H;
    st.h_q.assign(l.h0.begin(), l.h0.end());
    st.s32.assign(G == 4 ? 2 * n : n, 0);
    for (size_t b = 0; b < c.B; b++)
        for (size_t k = 0; k < c.H; k++) {
            const size_t i = b * c.H + k;
            if (G == 4) {
                st.s32[b * 2 * c.H + k] = l.c0[i];
            } else if (c.initial_state) {
                // The GRU's 32-bit state starts from initial_h requantised.
                st.s32[i] = recref::sat32(
                    recref::round_shift((int64_t)(l.h0[i] - c.y_zero) * l.p.scale_init_h, l.p.shift_init_h));
            }
        }
    return st;
}

// Runs every run of the case on the reference and compares each run's output.
template <int G, typename Cell>
void expect_runs(SimDriver &, const RnnCase &c, Layer &l, kesu_hal_t op, Cell cell) {
    recref::State st = initial_state<G>(c, l);
    for (int run = 0; run < c.runs; run++) {
        if (run > 0) {
            ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS);
        }
        const std::vector<int32_t> want = recref::run<G>(l.p, l.wt, l.x, st, cell);
        const std::vector<int32_t> got = l.got(c);
        ASSERT_EQ(got.size(), want.size());
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); i++)
            if (got[i] != want[i] && bad++ < 8)
                ADD_FAILURE() << c.name << " run " << run << " element " << i << ": got " << got[i] << " want "
                              << want[i];
        EXPECT_EQ(bad, 0u) << c.name << " run " << run;
    }
}

const RnnCase kCases[] = {
    {"one_step", 1, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"one_step_batch2_initial_state", 1, 2, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, true,
     1, 3},
    {"five_forward", 5, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"five_reverse_initial_state", 5, 1, 16, 16, DIR_REVERSE, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, true, 1,
     -2},
    {"five_forward_stateful", 5, 1, 16, 32, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 2, 0},
    {"five_reverse_stateful_batch2", 5, 2, 16, 16, DIR_REVERSE, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false,
     2, 0},
    {"five_forward_4bit_input", 5, 1, 16, 32, DIR_FORWARD, NPU_HAL_DATATYPE_INT4, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"one_step_4bit_input48", 1, 1, 16, 48, DIR_FORWARD, NPU_HAL_DATATYPE_INT4, NPU_HAL_DATATYPE_INT8, true, 1, 0},
    {"300_forward", 300, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"300_reverse", 300, 1, 16, 16, DIR_REVERSE, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, true, 1, 0},
};

// 4-bit weights of an input size that is not a whole number of 16-byte row
// units: rows stored padded, several groups of 16 interleaved rows.
const RnnCase k4BitWeights[] = {
    {"five_forward_4bit_weights_input48", 5, 1, 16, 48, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT4,
     false, 1, 0},
    {"one_step_4bit_input_4bit_weights_input48", 1, 1, 16, 48, DIR_FORWARD, NPU_HAL_DATATYPE_INT4,
     NPU_HAL_DATATYPE_INT4, false, 1, 0},
};

std::string case_name(const testing::TestParamInfo<RnnCase> &i) { return std::string(i.param.name); }

class LstmSim : public SimDriver, public testing::WithParamInterface<RnnCase> {
protected:
    void check(const RnnCase &c);
};
class LstmSim4BitWeights : public LstmSim {};

TEST_P(LstmSim, MatchesTheHostCellBitExact) { check(GetParam()); }
TEST_P(LstmSim4BitWeights, MatchesTheHostCellBitExact) { check(GetParam()); }

// The LSTM's own buffers (step buffers of 4H values, the cell) and its description.
struct LstmBufs {
    LowBuf ow, orr, cell;
    kesu_hal_tensor_t tow, tor, tc;
    kesu_hal_lstm d{};
    LstmBufs(const RnnCase &c, Layer &l)
        : ow((size_t)c.B * 4 * c.H * 4), orr((size_t)c.B * 4 * c.H * 4), cell((size_t)c.B * c.H * 4),
          tow(tensor(NPU_HAL_DATATYPE_INT32, {c.B, 4 * c.H}, ow.p)), tor(tensor(NPU_HAL_DATATYPE_INT32, {c.B, 4 * c.H}, orr.p)),
          tc(tensor(NPU_HAL_DATATYPE_INT32, {1, c.B, c.H}, cell.p)) {
        l.describe(d);
        d.output_R = &tor;
        d.output_W = &tow;
        d.cell = &tc;
        if (c.initial_state) {
            d.initial_h = &l.th0;
            d.initial_c = &l.tc0;
        }
    }
};

void LstmSim::check(const RnnCase &c) {
    std::mt19937 rng(c.S * 7 + c.direction + c.I);
    Layer l(c, 4, rng);
    LstmBufs b(c, l);
    ASSERT_EQ(run(&b.d, KESU_HAL_LSTM), HAL_SUCCESS) << c.name;
    expect_runs<4>(*this, c, l, op_, recref::LstmCell{});
}

INSTANTIATE_TEST_SUITE_P(Shapes, LstmSim, testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Shapes, LstmSim4BitWeights, testing::ValuesIn(k4BitWeights), case_name);

// The input products of every step live in the process scratch: after the
// scratch moves the layer computes the same sequence from the new one and
// leaves the old one alone.
class LstmScratchMove : public LstmSim {};
TEST_P(LstmScratchMove, RunsFromTheMovedScratch) {
    const RnnCase &c = GetParam();
    std::mt19937 rng(c.S * 7 + c.direction + c.I);
    Layer l(c, 4, rng);
    LstmBufs b(c, l);
    ASSERT_EQ(run(&b.d, KESU_HAL_LSTM), HAL_SUCCESS) << c.name;
    const auto *ctx = static_cast<const kesu_hal_lstm_ctx_t *>(op_->op_list->op_info);
    ASSERT_EQ(ctx->is_using_multi_seq_gemm_opt, 1u);
    const std::vector<int32_t> first = l.got(c);
    const uint32_t size = op_->process_scratch_mem_size;
    LowBuf moved(size, 0x33);
    kesu_hal_update_scratch u{moved.p, size};
    // The move alone takes effect on the next run: the registered chain is
    // brought up to date by the re-binding itself.
    ASSERT_EQ(kesu_hal_reinit_scratch_mem(op_, &u, op_->op_list), HAL_SUCCESS);
    std::memset(scratch_->p, 0x5a, size);
    std::memset(l.outb->p, 0x55, (size_t)c.S * c.B * c.H);
    kesu_hal_reset_op reset{};
    reset.op_idx = -1;
    ASSERT_EQ(kesu_hal_op_reset_legacy(op_, &reset), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
    EXPECT_EQ(l.got(c), first);
    size_t touched = 0;
    for (uint32_t i = 0; i < size; i++) touched += scratch_->p[i] != 0x5a;
    EXPECT_EQ(touched, 0u);
    // A scratch too small for every step's products is refused.
    kesu_hal_update_scratch small{moved.p, size - 16};
    EXPECT_NE(kesu_hal_reinit_scratch_mem(op_, &small, op_->op_list), HAL_SUCCESS);
}
const RnnCase kScratchCases[] = {
    {"five_forward", 5, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Shapes, LstmScratchMove, testing::ValuesIn(kScratchCases), case_name);

class GruSim : public SimDriver, public testing::WithParamInterface<RnnCase> {
protected:
    void check(const RnnCase &c);
};
class GruSim4BitWeights : public GruSim {};

TEST_P(GruSim, MatchesTheHostCellBitExact) { check(GetParam()); }
TEST_P(GruSim4BitWeights, MatchesTheHostCellBitExact) { check(GetParam()); }

// The GRU's own buffers (gate products and the 32-bit state of every step) and its description.
struct GruBufs {
    LowBuf gx, gh, ht;
    kesu_hal_tensor_t tgx, tgh, tht;
    kesu_hal_gru d{};
    GruBufs(const RnnCase &c, Layer &l)
        : gx((size_t)c.B * 3 * c.H * 4), gh((size_t)c.B * 3 * c.H * 4), ht((size_t)c.S * c.B * c.H * 4),
          tgx(tensor(NPU_HAL_DATATYPE_INT32, {c.B, 3 * c.H}, gx.p)),
          tgh(tensor(NPU_HAL_DATATYPE_INT32, {c.B, 3 * c.H}, gh.p)),
          tht(tensor(NPU_HAL_DATATYPE_INT32, {c.S, 1, c.B, c.H}, ht.p)) {
        l.describe(d);
        d.g_x = &tgx;
        d.g_h = &tgh;
        d.Ht = &tht;
        if (c.initial_state) d.initial_h = &l.th0;
        d.requant_scale_init_h = (uint16_t)l.p.scale_init_h;
        d.requant_shift_init_h = (uint8_t)l.p.shift_init_h;
    }
};

void GruSim::check(const RnnCase &c) {
    std::mt19937 rng(c.S * 11 + c.direction + c.I);
    Layer l(c, 3, rng);
    GruBufs b(c, l);
    ASSERT_EQ(run(&b.d, KESU_HAL_GRU), HAL_SUCCESS) << c.name;
    expect_runs<3>(*this, c, l, op_, recref::GruCell{});
}

INSTANTIATE_TEST_SUITE_P(Shapes, GruSim, testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Shapes, GruSim4BitWeights, testing::ValuesIn(k4BitWeights), case_name);

// ---- Weights in one tile past an offset ----------------------------------------------------

// The weights of a tensor laid out again as one tile that lies `offset` bytes
// past the tensor's data; the gap holds bytes that would change every output.
struct OneTile {
    std::unique_ptr<LowBuf> buf;
    std::vector<uint8_t> meta;
    OneTile(kesu_hal_tensor_t &t, const LowBuf &plain, uint32_t offset) {
        const uint32_t rows = t.dims[0], cols = t.dims[1];
        buf = std::make_unique<LowBuf>(offset + plain.n, 0x7F);
        std::memcpy(buf->p + offset, plain.p, plain.n);
        meta.assign(sizeof(kesu_hal_gemm_wgt_metadata) + sizeof(kesu_hal_tiler_info_t), 0);
        auto *m = reinterpret_cast<kesu_hal_gemm_wgt_metadata *>(meta.data());
        m->num_weight_tiles = 1;
        kesu_hal_tiler_info_t tile{(uint16_t)rows, (uint16_t)cols, 0, tile_bits(offset, 1, 0, 0, 0)};
        std::memcpy(meta.data() + sizeof(*m), &tile, sizeof(tile));
        t.data = buf->p;
        t.data_size = (uint32_t)buf->n;
        t.meta_info = meta.data();
        t.flags.format = KESU_WGT_FMT_FROM_TILER_INFO;
    }
};

struct TileCase {
    RnnCase c;
    uint8_t w_offset, r_offset;
};

void PrintTo(const TileCase &c, std::ostream *os) {
    *os << c.c.name << " W offset " << (int)c.w_offset << " R offset " << (int)c.r_offset;
}

std::string tile_case_name(const testing::TestParamInfo<TileCase> &i) {
    return std::string(i.param.c.name) + "_W" + std::to_string(i.param.w_offset) + "_R" +
           std::to_string(i.param.r_offset);
}

// Every form of the two layers: one step, the forward repeat lists of the LSTM
// (with the all-steps input product at 5 steps, without it at 200), the host
// loops of the reverse direction and of the GRU.
const RnnCase kTileShapes[] = {
    {"one_step", 1, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"five_forward", 5, 1, 16, 32, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 2, 0},
    {"five_reverse", 5, 2, 16, 16, DIR_REVERSE, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, true, 1, 0},
    {"200_forward", 200, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
};
const uint8_t kTileOffsets[][2] = {{0, 0}, {16, 0}, {0, 16}, {32, 0}, {0, 32}, {16, 32}, {32, 16}};

std::vector<TileCase> tile_cases() {
    std::vector<TileCase> v;
    for (const RnnCase &c : kTileShapes)
        for (const auto &o : kTileOffsets) v.push_back({c, o[0], o[1]});
    return v;
}

class RnnTiledWeightsSim : public SimDriver, public testing::WithParamInterface<TileCase> {
protected:
    // The layer of `G` gates (its buffers `Bufs`) with W and R each in one
    // tile past the case's offsets, against the cell reference.
    template <int G, typename Bufs, typename Cell>
    void check(KESU_HAL_LAYER_TYPE type, uint32_t seed_step, Cell cell) {
        const RnnCase &c = GetParam().c;
        std::mt19937 rng(c.S * seed_step + c.direction + c.I);
        Layer l(c, G, rng);
        OneTile w(l.tw, *l.wb, GetParam().w_offset), r(l.tr, *l.rb, GetParam().r_offset);
        Bufs b(c, l);
        ASSERT_EQ(run(&b.d, type), HAL_SUCCESS) << c.name;
        expect_runs<G>(*this, c, l, op_, cell);
    }
};

// W and R each in one tile past an offset from its data: every step reads the
// tiles, not the gaps before them.
TEST_P(RnnTiledWeightsSim, LstmMatchesTheHostCellBitExact) {
    check<4, LstmBufs>(KESU_HAL_LSTM, 7, recref::LstmCell{});
}
TEST_P(RnnTiledWeightsSim, GruMatchesTheHostCellBitExact) {
    check<3, GruBufs>(KESU_HAL_GRU, 11, recref::GruCell{});
}

INSTANTIATE_TEST_SUITE_P(Tiles, RnnTiledWeightsSim, testing::ValuesIn(tile_cases()), tile_case_name);


// ---- Refused re-bindings --------------------------------------------------------------------

// A refused re-binding of an LSTM or GRU leaves it on its buffers: after the
// refusal (an output ending past 4 GB, or starting 16 bytes below it, or the
// update made to refuse after its real work) the state is reset and the next
// run gives the bytes of the first. The full buffer set names the step
// products' buffer (LSTM output_W, GRU g_x) near the top, whose row offsets
// would lie past 4 GB.
using refused_rebind::At;
using refused_rebind::Entry;

class RnnRefusedRebindSim : public SimDriver,
                            public testing::WithParamInterface<std::tuple<RnnCase, bool, At, Entry>> {
protected:
    void TearDown() override { kesu_hal_legacy_set_dispatch(nullptr); }
};

TEST_P(RnnRefusedRebindSim, NextRunOnTheOldBuffersGivesTheSameBytes) {
    const auto [c, lstm, at, entry] = GetParam();
    std::mt19937 rng(c.S * 13 + c.direction + c.I);
    Layer l(c, lstm ? 4 : 3, rng);
    std::unique_ptr<LstmBufs> lb;
    std::unique_ptr<GruBufs> gb;
    if (lstm) {
        lb = std::make_unique<LstmBufs>(c, l);
        ASSERT_EQ(run(&lb->d, KESU_HAL_LSTM), HAL_SUCCESS) << c.name;
    } else {
        gb = std::make_unique<GruBufs>(c, l);
        ASSERT_EQ(run(&gb->d, KESU_HAL_GRU), HAL_SUCCESS) << c.name;
    }
    const std::vector<int32_t> first = l.got(c);
    const size_t out_bytes = (size_t)c.S * c.B * c.H;
    LowBuf moved_in(l.xb->n), moved_out(out_bytes);
    std::memcpy(moved_in.p, l.xb->p, l.xb->n);
    refused_rebind::Call call{op_, 0, lstm ? KESU_HAL_LSTM : KESU_HAL_GRU, moved_in.p, moved_out.p};
    uint64_t bytes = out_bytes;
    if (entry == Entry::ReinitFullSet && at != At::AfterTheNodesMoved) {
        call.full_set_slot = 1;
        bytes = lstm ? lb->ow.n : gb->gx.n;
    }
    ASSERT_NO_FATAL_FAILURE(refused_rebind::refuse(call, at, entry, bytes));

    std::memset(l.outb->p, 0x55, out_bytes);
    std::memset(moved_in.p, 0x11, moved_in.n);
    std::memset(moved_out.p, 0xEE, out_bytes);
    kesu_hal_reset_op reset{};
    reset.op_idx = -1;
    ASSERT_EQ(kesu_hal_op_reset_legacy(op_, &reset), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
    const std::vector<int32_t> again = l.got(c);
    size_t wrong = 0;
    for (size_t i = 0; i < first.size(); i++) wrong += again[i] != first[i];
    EXPECT_EQ(wrong, 0u) << "values of the run on the old buffers that differ from the first run";
}

// One step, the forward repeat lists with the all-steps input product, the
// host loop of the reverse direction.
const RnnCase kRefusalShapes[] = {
    {"one_step_batch2", 1, 2, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"five_forward", 5, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 1, 0},
    {"five_reverse_batch2", 5, 2, 16, 16, DIR_REVERSE, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, true, 1, 0},
};

std::string refusal_name(const testing::TestParamInfo<std::tuple<RnnCase, bool, At, Entry>> &i) {
    return std::string(std::get<1>(i.param) ? "lstm_" : "gru_") + std::get<0>(i.param).name + "_" +
           refused_rebind::name_of(std::get<2>(i.param)) + "_" + refused_rebind::name_of(std::get<3>(i.param));
}

INSTANTIATE_TEST_SUITE_P(Recurrent, RnnRefusedRebindSim,
                         testing::Combine(testing::ValuesIn(kRefusalShapes), testing::Bool(),
                                          testing::Values(At::NearTop, At::StartsJustBelowTop,
                                                          At::AfterTheNodesMoved),
                                          testing::Values(Entry::UpdateIoBufs, Entry::Reinit,
                                                          Entry::ReinitFullSet)),
                         refusal_name);

// ---- Random call sequences -------------------------------------------------------------------

// An LSTM or GRU of the case, or an addition of a fixed weight to the values
// the op before wrote (the first op's input when it comes first).
enum class Step { Lstm, Gru, Add };

struct RnnStep {
    Step kind;
    RnnCase c;  // an addition: S x B rows of I values
};

struct RnnForm {
    const char *name;
    std::vector<RnnStep> steps;
    bool link;  // false: each op runs as a chain of its own, one after the other
};

// The ops of a form, each reading the output of the one before.
struct RnnChainOps {
    std::vector<std::unique_ptr<Layer>> layers;
    std::vector<std::unique_ptr<LstmBufs>> lstms;
    std::vector<std::unique_ptr<GruBufs>> grus;
    std::vector<std::unique_ptr<LowBuf>> bufs;  // inputs, weights and outputs of the additions
    std::vector<kesu_hal_tensor_t> add_t;
    std::vector<std::unique_ptr<kesu_hal_super_op>> adds;
    std::vector<const int8_t *> add_w;
    std::vector<random_calls::OpAt> ops;
    std::vector<kesu_hal_t> hs;
    uint8_t *in = nullptr, *out = nullptr;
    size_t in_bytes = 0;

    void build(const RnnForm &f, std::mt19937 &rng, kesu_ptr drv) {
        add_t.reserve(3 * f.steps.size());
        uint8_t *data = nullptr;
        for (const RnnStep &st : f.steps) {
            const RnnCase &c = st.c;
            void *desc = nullptr;
            KESU_HAL_LAYER_TYPE type = KESU_HAL_ADD_SUPER;
            size_t out_n = (size_t)c.S * c.B * (st.kind == Step::Add ? c.I : c.H);
            if (st.kind == Step::Add) {
                const size_t n = (size_t)c.S * c.B * c.I;
                if (data == nullptr) {
                    bufs.push_back(std::make_unique<LowBuf>(n));
                    for (size_t i = 0; i < n; i++) bufs.back()->p[i] = (uint8_t)(int8_t)((int)(rng() % 81) - 40);
                    data = in = bufs.back()->p, in_bytes = n;
                }
                bufs.push_back(std::make_unique<LowBuf>(n));
                for (size_t i = 0; i < n; i++) bufs.back()->p[i] = (uint8_t)(int8_t)((int)(rng() % 41) - 20);
                add_w.push_back(reinterpret_cast<const int8_t *>(bufs.back()->p));
                void *w = bufs.back()->p;
                bufs.push_back(std::make_unique<LowBuf>(n));
                for (void *p : {(void *)data, w, (void *)bufs.back()->p})
                    add_t.push_back(tensor(NPU_HAL_DATATYPE_INT8, {c.S * c.B, c.I}, p));
                adds.push_back(std::make_unique<kesu_hal_super_op>());
                kesu_hal_tensor_t *t = &add_t[add_t.size() - 3];
                adds.back()->layer.in_tensor = &t[0], adds.back()->layer.weight_tensor = &t[1],
                adds.back()->layer.out_tensor = &t[2];
                desc = adds.back().get();
                data = bufs.back()->p;
            } else {
                layers.push_back(std::make_unique<Layer>(c, st.kind == Step::Lstm ? 4 : 3, rng));
                Layer &l = *layers.back();
                if (data == nullptr) data = in = l.xb->p, in_bytes = l.xb->n;
                l.tin.data = data;
                if (st.kind == Step::Lstm) {
                    lstms.push_back(std::make_unique<LstmBufs>(c, l));
                    desc = &lstms.back()->d, type = KESU_HAL_LSTM;
                } else {
                    grus.push_back(std::make_unique<GruBufs>(c, l));
                    desc = &grus.back()->d, type = KESU_HAL_GRU;
                }
                data = l.outb->p;
            }
            kesu_hal_op_req req{};
            ASSERT_EQ(kesu_hal_get_req(desc, type, &req, drv, nullptr), HAL_SUCCESS);
            bufs.push_back(std::make_unique<LowBuf>(req.static_mem_size));
            uint8_t *mem = bufs.back()->p;
            bufs.push_back(std::make_unique<LowBuf>(req.process_scratch_size));
            kesu_hal_t h = nullptr;
            ASSERT_EQ(kesu_hal_op_init_legacy(&h, desc, type, mem, &req, nullptr, drv), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_op_init_complete(h, desc, type, &req, bufs.back()->p, 0), HAL_SUCCESS);
            hs.push_back(h);
            ops.push_back({type, out_n});
        }
        out = data;
    }

    // The form's ops on the cell reference, each from its initial state (or,
    // given `states`, from the state there, which the run advances), and the
    // saturated additions.
    std::vector<uint8_t> reference(const RnnForm &f, const uint8_t *bound,
                                   std::vector<recref::State> *states = nullptr) const {
        std::vector<int8_t> cur(reinterpret_cast<const int8_t *>(bound),
                                reinterpret_cast<const int8_t *>(bound) + in_bytes);
        size_t li = 0, ai = 0;
        for (const RnnStep &st : f.steps) {
            if (st.kind == Step::Add) {
                const int8_t *w = add_w[ai++];
                for (size_t i = 0; i < cur.size(); i++) cur[i] = (int8_t)std::clamp(cur[i] + w[i], -128, 127);
                continue;
            }
            const Layer &l = *layers[li++];
            std::vector<int32_t> y;
            const bool lstm = st.kind == Step::Lstm;
            recref::State s0 = lstm ? initial_state<4>(st.c, l) : initial_state<3>(st.c, l);
            recref::State &from = states != nullptr ? (*states)[li - 1] : s0;
            y = lstm ? recref::run<4>(l.p, l.wt, cur, from, recref::LstmCell{})
                     : recref::run<3>(l.p, l.wt, cur, from, recref::GruCell{});
            cur.assign(y.begin(), y.end());
        }
        return std::vector<uint8_t>(cur.begin(), cur.end());
    }
};

// LSTMs and GRUs of one step (linked behind an addition or ahead of one,
// where the HAL links them), of several steps forward (the LSTM's repeat
// lists) and reverse (the host loop), and an LSTM whose sequence a GRU reads,
// run one after the other, under random calls. A run that returns 0 gives
// the cell reference's values for the input bound at that time; every op
// starts from its initial state before each run (a reset), or from the state
// the run before left.
class RnnRandomCallsSim : public SimDriver {
protected:
    void sequences(bool stateful, uint32_t seed);
};

TEST_F(RnnRandomCallsSim, RandomCallSequencesOverRecurrentOps) { sequences(false, 0x2C7u); }

// The same sequences with no reset between runs: every run continues from the
// state the run before left, and no refused call, move, link or
// registration between them changes that state.
TEST_F(RnnRandomCallsSim, RandomCallSequencesCarryTheRecurrentState) { sequences(true, 0x3D1u); }

void RnnRandomCallsSim::sequences(bool stateful, uint32_t seed) {
    const uint8_t s8 = NPU_HAL_DATATYPE_INT8;
    const RnnCase one_b2{"one_step_batch2", 1, 2, 16, 16, DIR_FORWARD, s8, s8, false, 1, 0};
    const RnnCase one_b2_init{"one_step_batch2_initial_state", 1, 2, 16, 16, DIR_FORWARD, s8, s8, true, 1, 3};
    const RnnCase five_fwd{"five_forward", 5, 1, 16, 16, DIR_FORWARD, s8, s8, false, 1, 0};
    const RnnCase five_rev{"five_reverse_batch2", 5, 2, 16, 16, DIR_REVERSE, s8, s8, true, 1, 0};
    const RnnCase add_b2{"add", 1, 2, 16, 16, DIR_FORWARD, s8, s8, false, 1, 0};
    const RnnForm forms[] = {
        {"lstm one step", {{Step::Lstm, one_b2_init}}, true},
        {"lstm five forward", {{Step::Lstm, five_fwd}}, true},
        {"gru five reverse", {{Step::Gru, five_rev}}, true},
        {"add>lstm one step", {{Step::Add, add_b2}, {Step::Lstm, one_b2}}, true},
        {"gru one step>add", {{Step::Gru, one_b2_init}, {Step::Add, add_b2}}, true},
        {"add>gru one step>add", {{Step::Add, add_b2}, {Step::Gru, one_b2}, {Step::Add, add_b2}}, true},
        {"lstm five forward then gru five forward",
         {{Step::Lstm, five_fwd}, {Step::Gru, five_fwd}}, false},
    };
    std::mt19937 g(seed);
    int refused_links = 0;
    random_calls::Tally tally;
    for (const RnnForm &f : forms) {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(std::string(f.name) + " round " + std::to_string(round));
            RnnChainOps b;
            ASSERT_NO_FATAL_FAILURE(b.build(f, g, drv_));
            random_calls::Subject s;
            for (size_t i = 0; i < b.hs.size(); i++) {
                if (i == 0 || !f.link) s.chains.push_back(random_calls::Chain{b.hs[i], {}, {}, false});
                else s.chains.back().members.push_back(b.hs[i]);
                s.chains.back().ops.push_back(b.ops[i]);
            }
            refused_links += random_calls::link_or_split(s.chains);
            s.in = b.in, s.in_bytes = b.in_bytes;
            s.out = b.out, s.out_bytes = b.ops.back().out_bytes;
            std::vector<recref::State> states;
            for (size_t i = 0, li = 0; i < f.steps.size(); i++) {
                if (f.steps[i].kind == Step::Add) continue;
                const Layer &l = *b.layers[li++];
                states.push_back(f.steps[i].kind == Step::Lstm ? initial_state<4>(f.steps[i].c, l)
                                                                : initial_state<3>(f.steps[i].c, l));
            }
            s.stateful = stateful;
            s.want = [&](const uint8_t *in) { return b.reference(f, in, stateful ? &states : nullptr); };
            if (!stateful)
                s.before_run = [](kesu_hal_t head) {
                    kesu_hal_reset_op reset{};
                    reset.op_idx = -1;
                    ASSERT_EQ(kesu_hal_op_reset_legacy(head, &reset), HAL_SUCCESS);
                };
            // An addition a registered chain must not take.
            LowBuf late_in(64), late_out(64);
            kesu_hal_tensor_t li = tensor(s8, {4, 16}, late_in.p), lw = li, lo = tensor(s8, {4, 16}, late_out.p);
            kesu_hal_super_op late{};
            late.layer.in_tensor = &li, late.layer.weight_tensor = &lw, late.layer.out_tensor = &lo;
            kesu_hal_op_req req{};
            ASSERT_EQ(kesu_hal_get_req(&late, KESU_HAL_ADD_SUPER, &req, drv_, nullptr), HAL_SUCCESS);
            LowBuf late_mem(req.static_mem_size);
            ASSERT_EQ(kesu_hal_op_init_legacy(&s.late, &late, KESU_HAL_ADD_SUPER, late_mem.p, &req, nullptr, drv_),
                      HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_op_init_complete(s.late, &late, KESU_HAL_ADD_SUPER, &req, nullptr, 0), HAL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(random_calls::run_sequence(s, g, 24, tally));
        }
    }
    random_calls::expect_every_kind(tally, refused_links);
}

// ---- Buffers at the top of the 4 GB the cores address ------------------------------------

// Which buffer of the op lies at the top.
enum class AtTop { X, Y, InitialH, InitialC };

struct TopCase {
    bool lstm;
    AtTop buf;
};
void PrintTo(const TopCase &t, std::ostream *os) { *os << (t.lstm ? "lstm_" : "gru_") << (int)t.buf; }

// Forward over five steps from an initial state: x and Y of 80 bytes, h0 of
// 16, an LSTM's c0 of 64.
const RnnCase kTopShape = {"five_forward_initial_state", 5, 1, 16, 16, DIR_FORWARD, NPU_HAL_DATATYPE_INT8,
                           NPU_HAL_DATATYPE_INT8, true, 1, 0};

class RnnAtTopSim : public SimDriver, public testing::WithParamInterface<TopCase> {
protected:
    // The layer and its own buffers, all in low memory.
    struct Op {
        std::mt19937 rng;
        Layer l;
        std::unique_ptr<LstmBufs> lb;
        std::unique_ptr<GruBufs> gb;
        explicit Op(bool lstm) : rng(kTopShape.S * 17 + kTopShape.I), l(kTopShape, lstm ? 4 : 3, rng) {
            if (lstm) lb = std::make_unique<LstmBufs>(kTopShape, l);
            else gb = std::make_unique<GruBufs>(kTopShape, l);
        }
        void *desc() { return lb ? static_cast<void *>(&lb->d) : static_cast<void *>(&gb->d); }
        KESU_HAL_LAYER_TYPE type() const { return lb ? KESU_HAL_LSTM : KESU_HAL_GRU; }
        kesu_hal_tensor_t &tensor_of(AtTop b) {
            return b == AtTop::X ? l.tin : b == AtTop::Y ? l.tout : b == AtTop::InitialH ? l.th0 : l.tc0;
        }
        // Where the full buffer set names the buffer (inputs, then outputs).
        int slot_of(AtTop b) const {
            if (b == AtTop::InitialH) return lb ? (int)LSTM_INIT_H : (int)GRU_INIT_H;
            return b == AtTop::InitialC ? (int)LSTM_INIT_C : 0;
        }
        // The bytes of Y, wherever it lies.
        std::vector<int32_t> y() const {
            std::vector<int32_t> v(l.tout.data_size);
            for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<const int8_t *>(l.tout.data)[i];
            return v;
        }
    };

    // Moves `b` of a bound op to `to` through a re-binding: x and Y through
    // kesu_hal_op_update_io_bufs or kesu_hal_op_reinit, an initial state
    // through kesu_hal_op_reinit with the full buffer set (the only call that
    // names it).
    HAL_RESULT rebind(Op &o, AtTop b, void *to, bool through_reinit, std::string *line) {
        void *ins[6] = {b == AtTop::X ? to : o.l.tin.data}, *outs[5] = {b == AtTop::Y ? to : o.l.tout.data};
        kesu_hal_update_in_out_buffers u{};
        u.in_tensor_data_buf = ins, u.out_tensor_data_buf = outs;
        u.num_in_bufs = u.num_out_bufs = 1;
        const bool state = b == AtTop::InitialH || b == AtTop::InitialC;
        if (state) {
            ins[o.slot_of(b)] = to;
            u.num_in_bufs = o.lb ? 6 : 4;
            u.num_out_bufs = o.lb ? 5 : 4;
        }
        testing::internal::CaptureStdout();
        const HAL_RESULT r = state || through_reinit ? kesu_hal_op_reinit(op_, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u)
                                                     : kesu_hal_op_update_io_bufs(op_, &u);
        *line = testing::internal::GetCapturedStdout();
        return r;
    }
};

// Bound at init and re-bound with its last byte at 0xFFFFFFFF, the buffer
// gives the op's bytes on low buffers; one byte further (x and Y, which start
// 16-byte aligned: the first aligned place further) it is refused at init
// and by the re-binding entries with a line, and the op runs on its old
// buffers.
TEST_P(RnnAtTopSim, ExactlyAtTheTopRunsAndOneBytePastIsRefused) {
    const TopCase tc = GetParam();
    Op low(tc.lstm);
    ASSERT_EQ(run(low.desc(), low.type()), HAL_SUCCESS);
    const std::vector<int32_t> want = low.y();
    const kesu_hal_tensor_t &t = low.tensor_of(tc.buf);
    const uint64_t n = t.data_size;
    const bool state = tc.buf == AtTop::InitialH || tc.buf == AtTop::InitialC;
    const uint64_t past = state ? 1 : 16;
    CoreSpaceTop top(n + 64);
    if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
    auto *at_top = static_cast<uint8_t *>(top.ending(n));
    auto *beyond = static_cast<uint8_t *>(top.ending(n, past));

    // Re-bindings of the op that ran on low buffers: refused one byte past,
    // then taken at the top; a reset and a run give the first run's bytes.
    std::string line;
    for (const bool through_reinit : {false, true}) {
        if (state && !through_reinit) continue;
        EXPECT_NE(rebind(low, tc.buf, beyond, through_reinit, &line), HAL_SUCCESS) << "re-bound past the top";
        EXPECT_NE(line.find("4 GB"), std::string::npos) << line;
        kesu_hal_reset_op reset{};
        reset.op_idx = -1;
        std::memset(low.l.tout.data, 0x55, low.l.tout.data_size);
        ASSERT_EQ(kesu_hal_op_reset_legacy(op_, &reset), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
        EXPECT_EQ(low.y(), want) << "after the refused re-binding, reinit " << through_reinit;
    }
    top.fill(0x5A);
    if (tc.buf != AtTop::Y) std::memcpy(at_top, t.data, n);
    ASSERT_EQ(rebind(low, tc.buf, at_top, true, &line), HAL_SUCCESS) << line;
    if (tc.buf == AtTop::Y) low.l.tout.data = at_top;
    kesu_hal_reset_op reset{};
    reset.op_idx = -1;
    ASSERT_EQ(kesu_hal_op_reset_legacy(op_, &reset), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
    EXPECT_EQ(low.y(), want) << "re-bound to end at the top";

    // Fresh ops bound at init.
    Op fresh(tc.lstm);
    kesu_hal_tensor_t &ft = fresh.tensor_of(tc.buf);
    top.fill(0x5A);
    if (tc.buf != AtTop::Y) std::memcpy(at_top, ft.data, n);
    ft.data = at_top;
    ASSERT_EQ(run(fresh.desc(), fresh.type()), HAL_SUCCESS);
    EXPECT_EQ(fresh.y(), want) << "bound at init to end at the top";

    Op refused(tc.lstm);
    refused.tensor_of(tc.buf).data = beyond;
    testing::internal::CaptureStdout();
    const HAL_RESULT r = run(refused.desc(), refused.type());
    line = testing::internal::GetCapturedStdout();
    EXPECT_NE(r, HAL_SUCCESS) << "bound at init past the top";
    EXPECT_NE(line.find("4 GB"), std::string::npos) << line;
}

const TopCase kTopCases[] = {
    {true, AtTop::X},  {true, AtTop::Y},  {true, AtTop::InitialH}, {true, AtTop::InitialC},
    {false, AtTop::X}, {false, AtTop::Y}, {false, AtTop::InitialH},
};
std::string top_case_name(const testing::TestParamInfo<TopCase> &i) {
    static const char *const kName[] = {"x", "y", "initial_h", "initial_c"};
    return std::string(i.param.lstm ? "lstm_" : "gru_") + kName[(int)i.param.buf];
}
INSTANTIATE_TEST_SUITE_P(Recurrent, RnnAtTopSim, testing::ValuesIn(kTopCases), top_case_name);

// The working buffers the nodes write at every step (an LSTM's cell state and
// gate products, a GRU's 32-bit state and gate buffers): ending exactly at the
// top they give the op's bytes on low buffers; one byte further they are
// refused when the op is bound, with a line naming the buffer (not only when
// the chain is translated), whether it records its size or none.
TEST_F(RnnAtTopSim, WorkingBuffersAtTheTopRunAndOneBytePastIsRefusedWithTheirName) {
    struct Case {
        bool lstm;
        const char *what;
    } cases[] = {{true, "cell state"},           {true, "input product buffer"}, {true, "recurrent product buffer"},
                 {false, "32-bit state"},        {false, "input gate buffer"},   {false, "recurrent gate buffer"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto buffer = [&](Op &o) -> kesu_hal_tensor_t & {
            const std::string w = c.what;
            if (c.lstm) return w == "cell state" ? o.lb->tc : w == "input product buffer" ? o.lb->tow : o.lb->tor;
            return w == "32-bit state" ? o.gb->tht : w == "input gate buffer" ? o.gb->tgx : o.gb->tgh;
        };
        Op low(c.lstm);
        ASSERT_EQ(run(low.desc(), low.type()), HAL_SUCCESS);
        const std::vector<int32_t> want = low.y();
        const uint64_t n = buffer(low).data_size;
        CoreSpaceTop top(n + 64);
        if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
        Op at(c.lstm);
        top.fill(0x5A);
        buffer(at).data = top.ending(n);
        ASSERT_EQ(run(at.desc(), at.type()), HAL_SUCCESS);
        EXPECT_EQ(at.y(), want);
        // A buffer that records no size is judged by its dims' bytes.
        for (const bool size_zero : {false, true}) {
            SCOPED_TRACE(size_zero ? "data_size 0" : "data_size of its dims");
            Op past(c.lstm);
            buffer(past).data = top.ending(n, 1);
            if (size_zero) buffer(past).data_size = 0;
            testing::internal::CaptureStdout();
            const HAL_RESULT r = run(past.desc(), past.type());
            const std::string line = testing::internal::GetCapturedStdout();
            EXPECT_NE(r, HAL_SUCCESS);
            EXPECT_NE(line.find(std::string(c.what) + " of " + std::to_string(n) + " bytes"), std::string::npos)
                << line;
            EXPECT_NE(line.find("4 GB"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace hal_legacy::v6_sim
