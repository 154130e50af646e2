// Tensor translation (element types, front skip, weight-metadata formats,
// cache and memory-type bits), the common layer fields, the fused
// post-processing fields and the edge cases of the per-type translators.
#include <cstring>

#include "kesu_hw_cfg_rules.h"
#include "oru_adaptor_translate_internal.h"
#include "translate_layers.h"

namespace adaptor_translate_test {
namespace {

using namespace hal_legacy;

// The three homes stand in the order scratch, persistent, model. Tests that do not look at the
// memory type pass this one, which gives a tensor_mem_type of 0.
const adaptor_buffer_mem_types_t kDdr = {ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR};

// A translation of no layer whose homes lie in `types` (a tensor without a
// model then holds what its compressed flag says).
const adaptor_translate *homes_in(const adaptor_buffer_mem_types_t &types)
{
    // One static object serves all calls, so the returned pointer stays valid after the return,
    // but the next call overwrites what it points to. Use the result within the same call
    // expression, as the tests here do.
    static adaptor_translate tr;
    // Clearing the whole object first keeps the homes or any other state of an earlier call out of
    // this one.
    tr = adaptor_translate{};
    tr.oru_buffer_mem_types = types;
    return &tr;
}

// Each type is translated on its own tensor of 3 x 5 values. Accepted types must carry shape, size
// and quantisation over; refused ones must return the parameter error and print exactly one line
// with the type's number.
TEST(TensorTranslation, ElementTypesMapOrAreRefused) {
    const struct {
        uint32_t oru;
        int hal;  // -1: refused
    } cases[] = {{ORU_DATA_TYPE_U8, NPU_HAL_DATATYPE_UINT8},   {ORU_DATA_TYPE_S8, NPU_HAL_DATATYPE_INT8},
                 {ORU_DATA_TYPE_U16, NPU_HAL_DATATYPE_UINT16}, {ORU_DATA_TYPE_S16, NPU_HAL_DATATYPE_INT16},
                 {ORU_DATA_TYPE_S32, NPU_HAL_DATATYPE_INT32},  {ORU_DATA_TYPE_U32, NPU_HAL_DATATYPE_UINT32},
                 {ORU_DATA_TYPE_S4, NPU_HAL_DATATYPE_INT4},    {ORU_DATA_TYPE_U4, NPU_HAL_DATATYPE_UINT4},
                 {ORU_DATA_TYPE_FLOAT32, -1},                  {ORU_DATA_TYPE_64_A, -1},
                 {ORU_DATA_TYPE_64_B, -1}};
    for (const auto &c : cases) {
        Model m;
        oru_tensor *t = m.tensor({3, 5}, c.oru);
        // The three quantisation values differ from each other and from zero, so a field that is
        // dropped or swapped shows in the checks below.
        t->offline_tensor->zero = -9;
        t->offline_tensor->step_size = 12345;
        t->offline_tensor->step_info = 7;
        kesu_hal_tensor_t h{};
        ORU_RESULT r;
        const std::string text = out_of([&] { r = adaptor_tr::init_hal_core_tensor(&h, t, homes_in(kDdr)); });
        if (c.hal < 0) {
            // After a refusal the HAL tensor's contents are not looked at, so the loop goes on to
            // the next type.
            EXPECT_EQ(r, ORU_INVALID_PARAMETER) << c.oru;
            EXPECT_EQ(text, "Invalid oru tensor datatype for translation to hal: " + std::to_string(c.oru) + "\n");
            continue;
        }
        ASSERT_EQ(r, ORU_SUCCESS) << c.oru << text;
        EXPECT_EQ(h.data_type, c.hal);
        EXPECT_EQ(h.ndim, 2);
        EXPECT_EQ(h.dims[0], 3u);
        EXPECT_EQ(h.dims[1], 5u);
        EXPECT_EQ(h.num_elems, 15u);
        // Adding 4 bits before the division rounds a half byte up: fifteen 4-bit values are 60
        // bits, and (60 + 4) / 8 gives 8 bytes. For wider types the 4 vanishes in the division: 15
        // x 8 + 4 = 124 bits gives 15 bytes.
        EXPECT_EQ(h.data_size, (15u * oru_bits(c.oru) + 4) / 8);
        EXPECT_EQ(h.zero, -9);
        EXPECT_EQ(h.step_size, 12345);
        EXPECT_EQ(h.step_size_q, 7);
        EXPECT_EQ(h.cache_op_hints_set, 1u);
    }
    // A whole layer with an untranslatable tensor fails with the same code.
    Model m;
    oru_op_layer *gemm = make_supergemm(m);
    // The layer is built valid and only its output type is then spoiled, so the error code seen at
    // the end of the run is the one from the tensor translation.
    oru_tensor_offline_set_data_type(gemm->output_tensors[0]->offline_tensor, ORU_DATA_TYPE_FLOAT32);
    Translation t(gemm);
    ORU_RESULT r;
    out_of([&] { r = t.run(); });
    EXPECT_EQ(r, ORU_INVALID_PARAMETER);
}

// The front skip sits in dim_info from bit 4 up. The same skip of 8 is put on an activation, a
// constant and an activation without data, and only the first may have its address moved.
TEST(TensorTranslation, FrontSkipMovesActivationAddressesBack) {
    Model m;
    oru_tensor *act = m.tensor({4, 16});
    oru_tensor *cst = m.tensor({4, 16}, ORU_DATA_TYPE_S8, kConst);
    oru_tensor *unbound = m.tensor({4, 16});
    // A missing address must stay null: moving it back 8 bytes would yield a pointer that no
    // longer compares equal to null.
    unbound->data = nullptr;
    for (oru_tensor *t : {act, cst, unbound}) t->offline_tensor->dim_info |= 8u << 4;
    kesu_hal_tensor_t h{};
    ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&h, act, homes_in(kDdr)), ORU_SUCCESS);
    EXPECT_EQ(h.data, act->data - 8);
    // The HAL tensor is cleared between the cases so that an address left by the previous one
    // cannot satisfy the next check.
    h = {};
    ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&h, cst, homes_in(kDdr)), ORU_SUCCESS);
    EXPECT_EQ(h.data, cst->data);
    h = {};
    ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&h, unbound, homes_in(kDdr)), ORU_SUCCESS);
    EXPECT_EQ(h.data, nullptr);

    // The element-wise layer whose input has front skip 8 reaches the HAL 8 bytes lower.
    oru_op_layer *add = make_elementwise(m, ORU_LAYER_TYPE_SUPERADD_v5);
    // Only the first operand gets a skip, so the second one's unchanged address shows that the
    // move is decided per tensor and not per layer.
    add->input_tensors[0]->offline_tensor->dim_info |= 8u << 4;
    Translation t(add);
    ASSERT_EQ(t.run(), ORU_SUCCESS);
    EXPECT_EQ(t.tr.hal_layer->in_tensor->data, add->input_tensors[0]->data - 8);
    EXPECT_EQ(t.tr.hal_layer->weight_tensor->data, add->input_tensors[1]->data);
}

// The bytes the HAL judges a node's reach against are those the runtime
// bound-checks when it binds the tensor: the recorded size when it holds
// more than the dims' bytes (rows at a row stride, compressed rows' room),
// never less than the dims' bytes. A strided intermediate that holds its
// rows' streams used to reach the HAL as its dims' bytes and was refused.
TEST(TensorTranslation, DataSizeIsTheBytesTheRuntimeBoundChecked) {
    // The row stride column counts units of 8 bytes. For the strided plain rows, a row is 32 x 2 =
    // 64 bytes and the stride 10 x 8 = 80, so two rows reach 80 + 64 = 144 bytes, more than the
    // 128 bytes of the dims.
    const struct {
        const char *name;
        std::vector<int32_t> dims;
        uint32_t type, flags, row_stride8, recorded;
        uint32_t want;
    } cases[] = {
        {"dense", {3, 48}, ORU_DATA_TYPE_S8, kAct, 0, 144, 144},
        {"recorded below the dims' bytes", {3, 48}, ORU_DATA_TYPE_S8, kAct, 0, 100, 144},
        {"no recorded size", {3, 48}, ORU_DATA_TYPE_S16, kAct, 0, 0, 288},
        // 3 rows of 48 bytes 64 apart, the last row's stream room included.
        {"strided compressed rows", {3, 48}, ORU_DATA_TYPE_S8, kAct | ORU_TENSOR_FLAG_COMPRESSED, 8, 192, 192},
        {"strided plain rows", {2, 32}, ORU_DATA_TYPE_S16, kAct, 10, 144, 144},
        // Overlapping rows reach 3 x 16 + 48 = 96 bytes; the dims' bytes stay the floor.
        {"overlapping rows", {4, 48}, ORU_DATA_TYPE_S8, kAct, 2, 0, 192},
        // A compressed constant is its stream; the dims' bytes stay the floor.
        {"compressed constant stream", {4, 16}, ORU_DATA_TYPE_S8, kConst | ORU_TENSOR_FLAG_COMPRESSED, 0, 70, 70},
        {"short compressed constant", {4, 16}, ORU_DATA_TYPE_S8, kConst | ORU_TENSOR_FLAG_COMPRESSED, 0, 40, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        oru_tensor *t = m.tensor(c.dims, c.type, c.flags, ORU_DIMS_FORM_DEFAULT, 64);
        auto *d = const_cast<oru_tensor_offline *>(t->offline_tensor);
        // The recorded size is overwritten after the tensor is made, because the helper records a
        // size of its own. Zero stands for no recorded size, and the dims then decide: 3 x 48
        // values of 2 bytes are 288.
        d->size = c.recorded;
        oru_tensor_offline_set_row_stride(d, c.row_stride8);
        kesu_hal_tensor_t h{};
        ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&h, t, homes_in(kDdr)), ORU_SUCCESS);
        EXPECT_EQ(h.data_size, c.want);
    }
}

// Some weights begin with a metadata header that the values follow. The test writes the header's
// first bytes, then checks that the data address has moved behind the header while the metadata
// address stays at its start.
TEST(TensorTranslation, WeightMetadataFormats) {
    struct Case {
        const char *name;
        uint32_t flags;
        std::vector<uint8_t> head;  // first bytes of the data
        uint8_t format;
        size_t data_offset;
    };
    // In these cases a GEMM header takes 4 bytes plus 12 a tile, so three tiles put the values at
    // 4 + 36 = 40. Its count is in the first byte, the convolution's in the eighth. With no tiles
    // the values still move by 4, but the format stays what the plain flag gave.
    const Case cases[] = {
        {"plain format 1", 0x1000000u, {}, 1, 0},
        {"gemm tiles 3", 0x8000000u, {3, 0}, 2, 4 + 36},
        {"gemm tiles 0 keeps format 1", 0x8000000u | 0x1000000u, {0, 0}, 1, 4},
        {"conv one tile", 0x10000000u, {0, 0, 0, 0, 0, 0, 0, 1}, 2, 12},
        {"conv two tiles", 0x10000000u, {0, 0, 0, 0, 0, 0, 0, 2}, 2, 12 + 24},
        {"both: the gemm header wins", 0x8000000u | 0x10000000u, {1, 0, 0, 0, 0, 0, 0, 5}, 2, 4 + 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        // The 128 bytes beyond the dense 16 x 32 leave room for the header, so the offsets in the
        // table stay inside the tensor and the bound check tested further down does not refuse
        // them.
        oru_tensor *w = m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst | c.flags, ORU_DIMS_FORM_DEFAULT, 128);
        if (!c.head.empty()) std::memcpy(w->data, c.head.data(), c.head.size());
        kesu_hal_tensor_t h{};
        ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&h, w, homes_in(kDdr)), ORU_SUCCESS);
        EXPECT_EQ(h.flags.format, c.format);
        EXPECT_EQ(h.data, w->data + c.data_offset);
        // Either header flag turns on both the metadata address and the reformat bit. The plain
        // format flag alone must leave the address null and the bit clear.
        const bool meta = (c.flags & (0x8000000u | 0x10000000u)) != 0;
        EXPECT_EQ(h.meta_info, meta ? w->data : nullptr);
        EXPECT_EQ(h.flags.hw_reformat, meta ? 1u : 0u);
    }
    // Metadata needs data.
    for (uint32_t flag : {0x8000000u, 0x10000000u}) {
        Model m;
        oru_tensor *w = m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst | flag);
        // An activation without data is accepted in the front skip test, but here the tile count
        // must be read from the data, so a null address has to end in an error before it is
        // followed.
        w->data = nullptr;
        kesu_hal_tensor_t h{};
        ORU_RESULT r;
        const std::string text = out_of([&] { r = adaptor_tr::init_hal_core_tensor(&h, w, homes_in(kDdr)); });
        EXPECT_EQ(r, ORU_INVALID_PARAMETER);
        EXPECT_EQ(text, "Invalid haltensor data pointer\n");
    }
    // A tile count that points past the tensor's data is refused: past its
    // recorded size, or, with none recorded, past its dense size (the bytes
    // the relocation bound-checked).
    const struct {
        const char *name;
        bool recorded;
        const char *text;
    } past[] = {
        {"recorded size", true, "exceeds the tensor's 20 bytes"},
        {"no recorded size", false, "exceeds the tensor's 16 bytes"},
    };
    for (const auto &c : past) {
        SCOPED_TRACE(c.name);
        Model m;
        // The dense 4 x 4 bytes and the 4 extra ones make the recorded 20 bytes. Without a
        // recorded size the limit falls back to the dense 16, which is the number the second
        // message must name.
        oru_tensor *w = m.tensor({4, 4}, ORU_DATA_TYPE_S8, kConst | 0x8000000u, ORU_DIMS_FORM_DEFAULT, 4);
        if (!c.recorded) const_cast<oru_tensor_offline *>(w->offline_tensor)->size = 0;
        // At 4 bytes plus 12 a tile, 200 tiles would put the values at byte 2404, far past both
        // limits.
        w->data[0] = 200;
        kesu_hal_tensor_t h{};
        ORU_RESULT r;
        const std::string text = out_of([&] { r = adaptor_tr::init_hal_core_tensor(&h, w, homes_in(kDdr)); });
        EXPECT_EQ(r, ORU_INVALID_PARAMETER);
        // Only the part of the message that names the limit is compared, which tells the two ways
        // of finding the size apart.
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// The first half puts several flags on one tensor and expects each to reach its own HAL bit. The
// second half checks that the memory type comes from the buffer the tensor lives in.
TEST(TensorTranslation, CacheUnifiedBufferIoAndMemoryTypeBits) {
    Model m;
    oru_tensor *t = m.tensor({8}, ORU_DATA_TYPE_S8, kAct | 0x40000u | 0x80000u | 0x20000u | 0x8u | 0x80000000u);
    kesu_hal_tensor_t h{};
    ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&h, t, homes_in(kDdr)), ORU_SUCCESS);
    EXPECT_EQ(h.cache_op_hints_set, 1u);
    EXPECT_EQ(h.cache_op_flush, 1u);
    EXPECT_EQ(h.cache_op_invalidate, 1u);
    EXPECT_EQ(h.flags.compression_en, 1u);
    EXPECT_EQ(h.use_ubuf_sb, 1u);
    EXPECT_EQ(h.is_model_io, 1u);
    // All homes are DDR here, so none of the other flags may leak into the memory type.
    EXPECT_EQ(h.tensor_mem_type, 0u);

    // Each kind of tensor takes the memory type of its home buffer.
    const struct {
        // In each row the tensor's own home has a different type from the other two, so choosing
        // the wrong buffer gives the wrong result. The row with LLC shows that a type other than
        // DDR does not by itself count as TCM.
        uint32_t flags;
        adaptor_buffer_mem_types_t types;  // scratch, persistent, model
        uint32_t tcm;
    } homes[] = {
        {kConst, {ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_TCM}, 1},
        {kConst, {ORU_MEM_TYPE_TCM, ORU_MEM_TYPE_TCM, ORU_MEM_TYPE_DDR}, 0},
        {kAct, {ORU_MEM_TYPE_TCM, ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR}, 1},
        {kAct, {ORU_MEM_TYPE_LLC, ORU_MEM_TYPE_TCM, ORU_MEM_TYPE_TCM}, 0},
        {kAct | ORU_TENSOR_FLAG_PERSISTENT, {ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_TCM, ORU_MEM_TYPE_DDR}, 1},
        {kAct | ORU_TENSOR_FLAG_PERSISTENT, {ORU_MEM_TYPE_TCM, ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_TCM}, 0},
    };
    for (const auto &c : homes) {
        // The flag for model input and output is a different bit from the one used above. Both
        // must lead to the same is_model_io mark.
        oru_tensor *x = m.tensor({8}, ORU_DATA_TYPE_S8, c.flags | 0x40000000u);
        kesu_hal_tensor_t hx{};
        ASSERT_EQ(adaptor_tr::init_hal_core_tensor(&hx, x, homes_in(c.types)), ORU_SUCCESS);
        EXPECT_EQ(hx.tensor_mem_type, c.tcm) << std::hex << c.flags;
        EXPECT_EQ(hx.is_model_io, 1u);
        // These tensors carry no cache flags, so the flush bit has to stay clear.
        EXPECT_EQ(hx.cache_op_flush, 0u);
    }
}

// Layer flags, the two disable switches and the core affinity are varied together on a GEMM layer,
// and the resulting base layer is compared field by field. A last check repeats the transposed
// flag on a softmax, which has no fused post-processing.
TEST(CommonFields, FlagsIndexAndUnifiedBufferRole) {
    struct Case {
        uint32_t layer_flags;
        bool disable_async, disable_ubuf;
        oru_mla_affinity_t affinity;
        uint32_t transpose, incremental, hard, selection, async_off, role;
    };
    // The affinity's first value reaches the core selection as 0, 1 or 2 unchanged, while 7 comes
    // out as 3. In the last row the flag that gives role 1 two rows of the table earlier gives 0,
    // because the unified buffer is disabled. Flags 0x8000 and 0x10000 together give role 2, and
    // 0x10000 alone gives 3.
    const Case cases[] = {
        {0, false, false, {0, ORU_MLA_AFFINITY_SOFT}, 0, 0, 0, 0, 0, 0},
        {0x8 | 0x1, true, false, {2, ORU_MLA_AFFINITY_HARD}, 1, 1, 1, 2, 1, 0},
        {0x4000, false, false, {7, ORU_MLA_AFFINITY_SOFT}, 0, 0, 0, 3, 0, 1},
        {0x8000 | 0x10000, false, false, {1, ORU_MLA_AFFINITY_HARD}, 0, 0, 1, 1, 0, 2},
        {0x10000, false, false, {0, ORU_MLA_AFFINITY_SOFT}, 0, 0, 0, 0, 0, 3},
        {0x4000, false, true, {0, ORU_MLA_AFFINITY_SOFT}, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layer_flags);
        Model m;
        oru_op_layer *gemm = make_supergemm(m);
        // The bits are added to those the helper set, so the layer keeps what makes it a valid
        // GEMM.
        gemm->flags |= c.layer_flags;
        if ((c.layer_flags & ORU_LAYER_FLAG_OUTPUT_TRANSPOSED) != 0) {
            // The exchanged product: 16 weight rows by 4 activation rows.
            gemm->output_tensors[0]->offline_tensor->dims[0] = 16;
            gemm->output_tensors[0]->offline_tensor->dims[1] = 4;
        }
        // An index above 255 would come out changed if it passed through an 8-bit field.
        gemm->layer_index = 300;
        reinterpret_cast<SuperGemm *>(gemm)->props.cu_out_r_shift = 6;
        Translation t(gemm, c.disable_async, c.disable_ubuf);
        // The affinity has no constructor argument, so it must be set between building the
        // translation and running it.
        t.tr.mla_affinity = c.affinity;
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_base_layer_t *b = t.tr.hal_layer;
        EXPECT_EQ(b->flags.output_transpose, c.transpose);
        EXPECT_EQ(b->flags.is_incremental, c.incremental);
        EXPECT_EQ(b->flags.core_affinity_type, c.hard);
        EXPECT_EQ(b->flags.core_selection, c.selection);
        EXPECT_EQ(b->flags.disable_async, c.async_off);
        // None of the cases may switch the dual core mode off for a GEMM. The SuperScale test
        // further down expects the opposite for its own layer type.
        EXPECT_EQ(b->flags.disable_dual_core_mode, 0u);
        // Joining the two bits with an or lets one comparison prove both are zero.
        EXPECT_EQ(b->flags.gate | b->flags.sync, 0u);
        EXPECT_EQ(b->ubuf_sb_session_layer_type, c.role);
        EXPECT_EQ(b->layer_index, 300u);
        EXPECT_EQ(b->cu_shift, 6u);  // the fused layer's accumulator shift
    }
    // Layers without post-processing carry no accumulator shift.
    Model m;
    oru_op_layer *sm = make_softmax(m);
    sm->flags |= 0x8;
    Translation t(sm);
    ASSERT_EQ(t.run(), ORU_SUCCESS);
    EXPECT_EQ(t.tr.hal_layer->cu_shift, 0u);
    // The softmax passes the transposed flag on, unlike MATMUL and SuperScale, whose tests expect
    // it to be dropped.
    EXPECT_EQ(t.tr.hal_layer->flags.output_transpose, 1u);
}

// The test walks every activation code below the count, on a GEMM whose parameters are all
// distinct, and checks the mapped HAL code and which group of parameters was filled.
TEST(FusedFields, ActivationMapAndParameters) {
    const int kRefused = -1;
    // The position in this array is the runtime's activation code. A new code raises the count,
    // and the added element would be zero unless an entry is written for it, so the table must
    // grow in step with the enum.
    const int want[ORU_FUSED_ACTIVATION_COUNT] = {
        HAL_ACT_MIN_MAX, HAL_ACT_TANH, HAL_ACT_SIGMOID, HAL_ACT_SWISH, kRefused,  HAL_ACT_EXP, HAL_ACT_RELU, kRefused,
        kRefused,        HAL_ACT_GELU, HAL_ACT_HARDSWISH, kRefused,    kRefused, HAL_ACT_PRELU, kRefused, HAL_NO_ACTIVATION};
    for (uint32_t code = 0; code < ORU_FUSED_ACTIVATION_COUNT; code++) {
        SCOPED_TRACE(code);
        Model m;
        // PReLU needs its per-channel slopes: every layer here carries them.
        SuperGemm *g = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5,
                                          {m.tensor({4, 32}), m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst), nullptr,
                                           m.tensor({32}, ORU_DATA_TYPE_S16, kConst)},
                                          {m.tensor({4, 16})});
        oru_op_layer *gemm = &g->layer;
        SuperLayerProps &p = g->props;
        // This replaces the whole props record, so it must come before the single fields are set;
        // in the other order it would overwrite them.
        p = props_of(DEQUANT_MODE_NONE, 0, code);
        p.min_threshold = -100, p.max_threshold = 90, p.min_scale = 3, p.mid_scale = 4, p.max_scale = 5;
        p.min_offset = -7, p.mid_offset = 8, p.max_offset = 9, p.quant_shift = 11;
        p.non_linear_inQ = 12, p.non_linear_outQ = 7;
        Translation t(gemm);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        if (want[code] == kRefused) {
            EXPECT_EQ(r, ORU_FAIL);
            // The comparison is exact: the refusal has to print this one line and nothing else.
            EXPECT_EQ(text, "Unsupported activation type\n");
            continue;
        }
        ASSERT_EQ(r, ORU_SUCCESS) << text;
        const kesu_hal_super_op *op = t.rec<kesu_hal_super_op>();
        EXPECT_EQ(op->act.activation_type, (uint32_t)want[code]);
        // Three codes are computed as linear segments with thresholds, scales and offsets. The
        // remaining accepted ones, apart from the disabled code, take just an input and an output
        // Q.
        const bool linear = code == ORU_FUSED_ACTIVATION_LIN_PROG || code == ORU_FUSED_ACTIVATION_RELU ||
                            code == ORU_FUSED_ACTIVATION_PRELU_PROG;
        if (linear) {
            const kesu_hal_min_max_act_param_t &l = op->act.linear_act;
            EXPECT_EQ(l.min_value, -100);
            EXPECT_EQ(l.max_value, 90);
            EXPECT_EQ(l.min_scale, 3);
            EXPECT_EQ(l.mid_scale, 4);
            EXPECT_EQ(l.max_scale, 5);
            EXPECT_EQ(l.min_offset, -7);
            EXPECT_EQ(l.mid_offset, 8);
            EXPECT_EQ(l.max_offset, 9);
            // The segments take their shift from quant_shift, the same 11 that is expected in the
            // quantisation block below.
            EXPECT_EQ(l.scale_shift, 11);
        } else if (code != ORU_FUSED_ACTIVATION_DISABLED) {
            EXPECT_EQ(op->act.non_linear_act.inQ, 12);
            EXPECT_EQ(op->act.non_linear_act.outQ, 7);
        } else {
            // The props hold a minimum of -100, so a zero here shows that the thresholds are not
            // copied when no activation is asked for.
            EXPECT_EQ(op->act.linear_act.min_value, 0);
        }
        // Without quantisation only the shift is passed.
        EXPECT_EQ(op->quantize.shift, 11);
        EXPECT_EQ(op->quantize.scale, 0);
        EXPECT_EQ(op->pp_flags.quantize_on, 0u);
    }
}

// A linear activation requantises through its own segments: a layer's
// quantisation bit beside it does not switch the node's quantisation block on
// (the node would be refused); beside any other activation it does.
TEST(FusedFields, QuantisationBlockOnlyBesideANonLinearOrNoActivation) {
    // Every row sets the layer's quantisation bit; only the activation changes. The second column
    // is therefore the translation's own decision and not an echo of the input.
    const struct {
        uint32_t act;
        uint32_t quantize_on;
    } cases[] = {
        {ORU_FUSED_ACTIVATION_LIN_PROG, 0},   {ORU_FUSED_ACTIVATION_RELU, 0}, {ORU_FUSED_ACTIVATION_PRELU_PROG, 0},
        {ORU_FUSED_ACTIVATION_DISABLED, 1},   {ORU_FUSED_ACTIVATION_TANH, 1}, {ORU_FUSED_ACTIVATION_SIGMOID, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.act);
        Model m;
        SuperGemm *g = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5,
                                          {m.tensor({4, 32}), m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst), nullptr,
                                           m.tensor({32}, ORU_DATA_TYPE_S16, kConst)},
                                          {m.tensor({4, 16})});
        // The second argument is the quantisation bit, set to 1 here and to 0 in the activation
        // test above.
        g->props = props_of(DEQUANT_MODE_NONE, 1, c.act, INLINE_POOL_NONE);
        g->props.quant_scale = 77, g->props.quant_offset = -5, g->props.quant_shift = 6;
        Translation t(&g->layer);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        ASSERT_EQ(r, ORU_SUCCESS) << text;
        const kesu_hal_super_op *op = t.rec<kesu_hal_super_op>();
        EXPECT_EQ(op->pp_flags.quantize_on, c.quantize_on);
        // The shift is passed in every row, also where the block is switched off.
        EXPECT_EQ(op->quantize.shift, 6);
    }
}

// Each case builds a GEMM with a bias and, where the table gives a count, a PP tensor of that many
// values. It then checks either the exact refusal or where scale, shift, bias and PP ended up.
TEST(FusedFields, DequantisationQuantisationBiasAndPp) {
    struct Case {
        const char *name;
        uint32_t mode;
        int32_t pp_elems;  // 0: no PP tensor
        const char *fail;  // nullptr: accepted
    };
    // PP values are taken in pairs and the output is 4 x 16. 32 values are 16 pairs, one per
    // column; 8 values are 4 pairs, which also divide 16. 10 values are 5 pairs, which do not. 3
    // values hold one whole pair and pass, while 1 value holds none and is refused.
    const Case cases[] = {
        {"no dequantisation", DEQUANT_MODE_NONE, 0, nullptr},
        {"dequantise by scale", DEQUANT_MODE_DEQUANT, 0, nullptr},
        {"batch norm with pairs", DEQUANT_MODE_BN, 32, nullptr},
        {"batch norm asymmetric", DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM, 8, nullptr},
        {"batch norm with one pair", DEQUANT_MODE_BN, 2, nullptr},
        {"batch norm with three values", DEQUANT_MODE_BN, 3, nullptr},
        {"empty PP for BN", DEQUANT_MODE_BN, 0, "empty PP for BN\n"},
        {"pairs not dividing the output", DEQUANT_MODE_BN, 10, "invalide channel size of PP for BN\n"},
        {"one value holds no pair", DEQUANT_MODE_BN, 1, "invalide channel size of PP for BN\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        oru_tensor *a = m.tensor({4, 32});
        oru_tensor *w = m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst);
        oru_tensor *bias = m.tensor({16}, ORU_DATA_TYPE_S32, kConst);
        std::vector<oru_tensor *> ins = {a, w, bias};
        // The PP tensor must be the fourth input, so it is added after the bias. Without it the
        // list ends at three entries and ins[3] does not exist.
        if (c.pp_elems) ins.push_back(m.tensor({c.pp_elems}, ORU_DATA_TYPE_S16, kConst));
        SuperGemm *g = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5, ins, {m.tensor({4, 16})});
        g->props = props_of(c.mode, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
        g->props.dequant_scale = 321, g->props.dequant_shift = 9;
        g->props.quant_scale = 77, g->props.quant_offset = -5, g->props.quant_shift = 6;
        Translation t(&g->layer);
        // Only the model buffer is placed in TCM. The constants' memory type bits checked below
        // can then be 1 only if they were taken from that buffer.
        t.tr.oru_buffer_mem_types.model_mem_type = ORU_MEM_TYPE_TCM;
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        if (c.fail != nullptr) {
            EXPECT_EQ(r, ORU_FAIL);
            EXPECT_EQ(text, c.fail);
            continue;
        }
        ASSERT_EQ(r, ORU_SUCCESS) << text;
        const kesu_hal_super_op *op = t.rec<kesu_hal_super_op>();
        EXPECT_EQ(op->pp_flags.bn_mode, c.mode);
        EXPECT_EQ(op->pp_flags.pool_type, (uint32_t)INLINE_POOL_NONE);
        EXPECT_EQ(op->pp_flags.quantize_on, 1u);
        EXPECT_EQ(op->quantize.scale, 77);
        EXPECT_EQ(op->quantize.offset, -5);
        EXPECT_EQ(op->quantize.shift, 6);
        // Dequantisation takes both scale and shift from the props. For batch norm only the shift
        // is expected from there, since the scales come with the pairs in the PP tensor.
        if (c.mode == DEQUANT_MODE_DEQUANT) {
            EXPECT_EQ(op->bn_dequant.dequant_param.scale, 321);
            EXPECT_EQ(op->bn_dequant.dequant_param.shift, 9);
        } else if (c.mode != DEQUANT_MODE_NONE) {
            EXPECT_EQ(op->bn_dequant.bn_param.shift, 9);
        }
        EXPECT_EQ(op->offset_vector, reinterpret_cast<int32_t *>(bias->data));
        EXPECT_EQ(op->offset_mem_type, 1u);  // constants live in the model buffer (TCM here)
        // The mode's low bit decides whether a PP buffer is expected. A new accepted row whose
        // mode has that bit set must also give a PP count, or ins[3] would be read past the end.
        if (c.mode & 1u) {
            EXPECT_EQ(op->pp_buffer.mean_scale_intv, ins[3]->data);
            EXPECT_EQ(op->pp_buf_mem_type, 1u);
        } else {
            EXPECT_EQ(op->pp_buffer.mean_scale_intv, nullptr);
        }
    }
}

// The host product has no inline pooling and refuses a record asking for
// it: so does the translation, which would otherwise hand the pooling to the
// cores.
TEST(FusedFields, GemmAskingForInlinePoolingIsRefused) {
    Model m;
    SuperGemm *g = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5,
                                      {m.tensor({4, 32}), m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst)},
                                      {m.tensor({4, 16})});
    // The same pooling mode is accepted on a convolution, as the convolution test below shows, so
    // the refusal depends on the layer type and not on the mode.
    g->props = props_of(DEQUANT_MODE_NONE, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x2_MAXPOOL);
    Translation t(&g->layer);
    ORU_RESULT r;
    const std::string text = out_of([&] { r = t.run(); });
    EXPECT_EQ(r, ORU_FAIL);
    EXPECT_NE(text.find("inline pooling mode 6 is not supported"), std::string::npos) << text;
}

// An element-wise layer with a bias is reshaped into rows as long as the bias, which has to match
// the element width: 16 values for 8-bit data and 32 for 4-bit. The blocks cover the reshaping,
// the two exceptions to it and the refusals.
TEST(PerType, ElementWiseViewsAndBiasChecks) {
    {
        // 1000 outputs with a 16-element bias run as 63 rows of 16.
        Model m;
        SuperElem *l = m.layer<SuperElem>(ORU_LAYER_TYPE_SUPERADD_v5,
                                          {m.tensor({1000}), m.tensor({1000}), m.tensor({16}, ORU_DATA_TYPE_S32, kConst)},
                                          {m.tensor({1000})});
        l->props = quant_props();
        Translation t(&l->layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        // 1000 / 16 is 62.5, rounded up to 63 rows, and the last row holds just 8 of the values.
        // All three tensors must get the same view, or their rows would no longer line up.
        for (const kesu_hal_tensor_t *h : {t.tr.hal_layer->in_tensor, t.tr.hal_layer->weight_tensor, t.tr.hal_layer->out_tensor}) {
            EXPECT_EQ(h->ndim, 2);
            EXPECT_EQ(h->dims[0], 63u);
            EXPECT_EQ(h->dims[1], 16u);
        }
    }
    {
        // A scalar weight keeps its shape.
        Model m;
        SuperElem *l = m.layer<SuperElem>(
            ORU_LAYER_TYPE_SUPERMUL_v5,
            {m.tensor({2, 40}), m.tensor({1}, ORU_DATA_TYPE_S8, kConst), m.tensor({16}, ORU_DATA_TYPE_S32, kConst)},
            {m.tensor({2, 40})});
        l->props = quant_props();
        Translation t(&l->layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        EXPECT_EQ(t.tr.hal_layer->weight_tensor->ndim, 1);
        // 2 x 40 gives 80 values, which make 5 rows of 16. Only the tensors of full size are
        // reshaped; the one-element weight stays one-dimensional.
        EXPECT_EQ(t.tr.hal_layer->in_tensor->dims[0], 5u);
        EXPECT_EQ(t.tr.hal_layer->in_tensor->dims[1], 16u);
    }
    {
        // Without a bias the shapes stay as they are.
        Model m;
        Translation t(make_elementwise(m, ORU_LAYER_TYPE_SUPERSUB_v5));
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        // With no bias there is no row length to follow, so the recorded 4 x 16 is kept.
        EXPECT_EQ(t.tr.hal_layer->in_tensor->dims[0], 4u);
        EXPECT_EQ(t.tr.hal_layer->in_tensor->dims[1], 16u);
    }
    struct Bad {
        const char *name;
        uint32_t type;
        std::vector<int32_t> w_dims;
        int32_t bias;
        const char *text;
    };
    // Each row breaks one rule on an otherwise valid 4 x 16 multiplication. The last one shows
    // that a single element counts as a scalar only when it has one dimension: as {1, 1} it is
    // compared by size, 1 against 64, and refused.
    const Bad bad[] = {
        {"4-bit with 16 bias values", ORU_DATA_TYPE_S4, {4, 16}, 16, "Wrong bias size: 16\n"},
        {"8-bit with 32 bias values", ORU_DATA_TYPE_S8, {4, 16}, 32, "Wrong bias size: 32\n"},
        {"weight of another size", ORU_DATA_TYPE_S8, {2, 16}, 16, "Input and weight size doesn't match\n"},
        {"one element in two dims", ORU_DATA_TYPE_S8, {1, 1}, 16, "Input and weight size doesn't match\n"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        Model m;
        SuperElem *l = m.layer<SuperElem>(
            ORU_LAYER_TYPE_SUPERMUL_v5,
            {m.tensor({4, 16}, b.type), m.tensor(b.w_dims, b.type), m.tensor({b.bias}, ORU_DATA_TYPE_S32, kConst)},
            {m.tensor({4, 16})});
        l->props = quant_props();
        Translation t(&l->layer);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        // An exact match also proves which check refused the layer, since the bias and the weight
        // size have different messages.
        EXPECT_EQ(text, b.text);
    }
    // 4-bit data with a 32-element bias is accepted in rows of 32.
    Model m;
    SuperElem *l = m.layer<SuperElem>(ORU_LAYER_TYPE_SUPERMUL_v5,
                                      {m.tensor({4, 16}, ORU_DATA_TYPE_S4), m.tensor({4, 16}, ORU_DATA_TYPE_S4),
                                       m.tensor({32}, ORU_DATA_TYPE_S32, kConst)},
                                      {m.tensor({4, 16})});
    l->props = quant_props();
    Translation t(&l->layer);
    ASSERT_EQ(t.run(), ORU_SUCCESS);
    // The 4 x 16 tensors hold 64 values, so rows of 32 give 2 of them.
    EXPECT_EQ(t.tr.hal_layer->out_tensor->dims[0], 2u);
    EXPECT_EQ(t.tr.hal_layer->out_tensor->dims[1], 32u);
}

// A GEMM record does not say which operand is the weight, so the translation has to find out from
// the tensors. MATMUL brings its own record of the operands, which the last block checks.
TEST(PerType, GemmOperandsAndRoi) {
    {
        // A constant first operand is the weight.
        Model m;
        oru_tensor *w = m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst);
        oru_tensor *a = m.tensor({4, 32});
        oru_tensor *out = m.tensor({4, 16});
        // dim_info holds the front skip from bit 4 and the back skip from bit 8, so this sets 2
        // and 3 bytes on the activation.
        a->offline_tensor->dim_info |= (2u << 4) | (3u << 8);
        // The upper half of stride_info is the row stride in units of 8 bytes: 5 becomes 40 here,
        // and the 6 on the output becomes 48.
        a->offline_tensor->stride_info = 5u << 16;
        out->offline_tensor->stride_info = 6u << 16;
        out->offline_tensor->dim_info |= 1u << 8;
        SuperGemm *g = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5, {w, a}, {out});
        g->props = quant_props();
        Translation t(&g->layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_super_op *op = t.rec<kesu_hal_super_op>();
        // The input is the second operand, moved back by its own front skip of 2. This shows the
        // exchange and the skip working together.
        EXPECT_EQ(op->layer.in_tensor->data, a->data - 2);
        EXPECT_EQ(op->layer.weight_tensor->data, w->data);
        EXPECT_EQ(op->layer.weight_tensor->flags.non_const, 0u);
        EXPECT_EQ(op->roi.row_stride_in, 40u);
        // The weight records no stride, and that is passed on as 0 instead of being replaced by
        // the dense row length.
        EXPECT_EQ(op->roi.row_stride_wgt, 0u);
        EXPECT_EQ(op->roi.row_stride_out, 48u);
        EXPECT_EQ(op->roi.front_skip_in_bytes, 2);
        EXPECT_EQ(op->roi.back_skip_in_bytes, 3);
        EXPECT_EQ(op->roi.back_skip_out_bytes, 1);
        EXPECT_EQ(op->roi.front_skip_wgt_bytes, 0);
    }
    {
        // Two activations: the second is a weight that changes between runs.
        Model m;
        // With no constant to tell them apart, the order decides: the first operand is the input
        // and the second the weight. The non_const mark then tells the HAL that the weight may
        // change.
        SuperGemm *g = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5, {m.tensor({4, 32}), m.tensor({16, 32})},
                                          {m.tensor({4, 16})});
        g->props = quant_props();
        Translation t(&g->layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        EXPECT_EQ(t.tr.hal_layer->in_tensor->data, g->layer.input_tensors[0]->data);
        EXPECT_EQ(t.tr.hal_layer->weight_tensor->flags.non_const, 1u);
    }
    {
        // MATMUL reads its operands as the load recorded them, and writes N
        // rows of M: it has no transposed form for layer flag 0x8 to ask for.
        Model m;
        oru_tensor *b = m.tensor({2, 32, 16});  // K rows of M, recorded as M x K
        oru_tensor *a = m.tensor({2, 4, 32});
        Matmul *l = m.layer<Matmul>(ORU_LAYER_TYPE_MATMUL, {a, b, m.tensor({16}, ORU_DATA_TYPE_S32, kConst)},
                                    {m.tensor({2, 4, 16}, ORU_DATA_TYPE_S32)});
        // The record holds M = 16, N = 4 and K = 32 with the two operands. The HAL weight must
        // follow it and come out as 16 rows of 32, although the tensor's own dims say 32 x 16.
        l->gemm_info = gemm_info_base_t{16, 4, 32, a, b};
        l->layer.flags |= ORU_LAYER_FLAG_OUTPUT_TRANSPOSED;
        Translation t(&l->layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_super_op *op = t.rec<kesu_hal_super_op>();
        EXPECT_EQ(op->layer.weight_tensor->flags.non_const, 1u);
        // The leading batch dimension is kept, so both sizes of the product sit one place further
        // back than in a plain GEMM.
        EXPECT_EQ(op->layer.weight_tensor->ndim, 3);
        EXPECT_EQ(op->layer.weight_tensor->dims[1], 16u);
        EXPECT_EQ(op->layer.weight_tensor->dims[2], 32u);
        EXPECT_EQ(op->layer.in_tensor->dims[1], 4u);
        EXPECT_EQ(op->layer.in_tensor->dims[2], 32u);
        EXPECT_EQ(op->offset_vector, reinterpret_cast<int32_t *>(l->layer.input_tensors[2]->data));
        // MATMUL has no fused post-processing, so the activation, batch norm, quantisation and
        // accumulator shift are all expected to be off.
        EXPECT_EQ(op->act.activation_type, (uint32_t)HAL_NO_ACTIVATION);
        EXPECT_EQ(op->pp_flags.bn_mode | op->pp_flags.quantize_on, 0u);
        EXPECT_EQ(op->layer.cu_shift, 0u);
        // The transposed flag was set on the layer above and must not survive.
        EXPECT_EQ(op->layer.flags.output_transpose, 0u);
    }
}

// Convolutions, pools, the global average pool and per-channel post-processing share one HAL
// record. The blocks check what each type writes into it and which tensor layouts are turned away.
TEST(PerType, ConvolutionFamilyParameters) {
    {
        Model m;
        oru_op_layer *conv = make_superconv(m);
        SuperConv *c = reinterpret_cast<SuperConv *>(conv);
        // Single entries in different places of the padding and dilation arrays are changed, so an
        // array copied with shifted indices would show.
        c->param.padding_start[1] = 1, c->param.padding_end[2] = 2, c->param.dilation[2] = 2;
        conv->input_tensors[0]->offline_tensor->zero = -4;
        // The upper half is the row stride and the lower half the slice stride, both in units of 8
        // bytes: 3 and 2 become 24 and 16, and the output's 5 and 7 become 40 and 56.
        conv->input_tensors[0]->offline_tensor->stride_info = (3u << 16) | 2u;
        conv->output_tensors[0]->offline_tensor->stride_info = (5u << 16) | 7u;
        conv->output_tensors[0]->offline_tensor->dim_info |= 6u << 4;
        // A convolution may pool its output inline: the mode reaches the HAL.
        c->props.mode_bits =
            static_cast<uint16_t>((c->props.mode_bits & ~(0x7u << 7)) | (INLINE_POOL_2x2_MAXPOOL << 7));
        Translation t(conv);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_super_op_conv *op = t.rec<kesu_hal_super_op_conv>();
        EXPECT_EQ(op->super_op.pp_flags.pool_type, (uint32_t)INLINE_POOL_2x2_MAXPOOL);
        EXPECT_EQ(op->param.ndim, 2);
        EXPECT_EQ(op->param.kernel[0], 16);
        EXPECT_EQ(op->param.kernel[1], 3);
        EXPECT_EQ(op->param.padding_start[1], 1);
        EXPECT_EQ(op->param.padding_end[2], 2);
        EXPECT_EQ(op->param.dilation[2], 2);
        // The padding value is the input's zero point, so padded places stand for a real zero.
        EXPECT_EQ(op->param.pool_pad_value, -4);
        EXPECT_EQ(op->param.row_stride_in, 24u);
        EXPECT_EQ(op->param.slice_stride_in, 16u);
        EXPECT_EQ(op->param.row_stride_out, 40u);
        EXPECT_EQ(op->param.slice_stride_out, 56u);
        EXPECT_EQ(op->param.front_skip_bytes_out, 6);
        EXPECT_EQ(op->super_op.layer.in_tensor->flags.format, 0u);   // plain input
        EXPECT_EQ(op->super_op.layer.out_tensor->flags.format, 0u);  // NWHC output
        EXPECT_EQ(op->super_op.offset_vector, reinterpret_cast<int32_t *>(conv->input_tensors[2]->data));
    }
    {
        // Layouts the accelerator cannot take.
        Model m;
        oru_op_layer *conv = make_superconv(m);
        // Only the weight's layout is changed, and the whole layer has to be refused for it.
        conv->input_tensors[1]->offline_tensor->dims_form = ORU_DIMS_FORM_CSF8;
        Translation t(conv);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_EQ(text, "Dims form is not supported for h/w.\n");
    }
    {
        // Pools: the max pool pads with its own value, the average pool with the input's zero.
        Model m;
        oru_op_layer *mp = make_pool(m, ORU_LAYER_TYPE_SUPERMAXPOOL_v5);
        oru_op_layer *ap = make_pool(m, ORU_LAYER_TYPE_SUPERAVGPOOL_v5);
        ap->input_tensors[0]->offline_tensor->zero = 3;
        // Both pools are translated side by side from one model, so their padding values can be
        // compared directly.
        Translation tm(mp), ta(ap);
        ASSERT_EQ(tm.run(), ORU_SUCCESS);
        ASSERT_EQ(ta.run(), ORU_SUCCESS);
        // The max pool's value comes from its own record as the helper made it; the average pool's
        // 3 is the zero point set above.
        EXPECT_EQ(tm.rec<kesu_hal_super_op_conv>()->param.pool_pad_value, -7);
        EXPECT_EQ(ta.rec<kesu_hal_super_op_conv>()->param.pool_pad_value, 3);
        EXPECT_EQ(tm.tr.hal_layer->weight_tensor, nullptr);
        EXPECT_EQ(tm.tr.hal_layer->in_tensor->flags.format, 1u);   // channel-sliced input
        EXPECT_EQ(tm.tr.hal_layer->out_tensor->flags.format, 1u);  // channel-sliced output
        EXPECT_EQ(tm.rec<kesu_hal_super_op_conv>()->param.stride[1], 2);
        // The layout is changed only after the first translation has been checked, because the
        // layer itself is modified and a new translation has to read it.
        mp->input_tensors[0]->offline_tensor->dims_form = ORU_DIMS_FORM_NWHC;
        Translation bad(mp);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = bad.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_EQ(text, "Dims form not supported for h/w\n");
    }
    {
        // Global average pool: a window over the whole plane, no post-processing.
        Model m;
        oru_op_layer *gap = make_global_avgpool(m);
        gap->input_tensors[0]->offline_tensor->zero = 2;
        Translation t(gap);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_super_op_conv *op = t.rec<kesu_hal_super_op_conv>();
        EXPECT_EQ(op->param.ndim, 2);
        EXPECT_EQ(op->param.group, 1);
        EXPECT_EQ(op->param.kernel[0], 1);
        // Places 1 and 2 of the window are the two sides of the plane, 4 and 6; place 0 stays 1.
        EXPECT_EQ(op->param.kernel[1], 4);
        EXPECT_EQ(op->param.kernel[2], 6);
        EXPECT_EQ(op->param.stride[2], 1);
        EXPECT_EQ(op->param.dilation[1], 1);
        EXPECT_EQ(op->param.pool_pad_value, 2);
        EXPECT_EQ(op->super_op.act.activation_type, 0u);
        // There is neither a bias nor a weight in this layer, so both pointers must be null and
        // not left at some other tensor.
        EXPECT_EQ(op->super_op.offset_vector, nullptr);
        EXPECT_EQ(op->super_op.layer.weight_tensor, nullptr);
    }
    {
        // Per-channel post-processing without PP: P channels of a plane.
        Model m;
        oru_op_layer *dpp = make_directpp(m);
        Translation t(dpp);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        // The flat list of values is seen as one batch of channels, with a last dimension of 1.
        // Input and output must get the same view, because the nodes walk them in step.
        for (const kesu_hal_tensor_t *h : {t.tr.hal_layer->in_tensor, t.tr.hal_layer->out_tensor}) {
            EXPECT_EQ(h->ndim, 4);
            EXPECT_EQ(h->dims[0], 1u);
            EXPECT_EQ(h->dims[1], 8u);
            EXPECT_EQ(h->dims[2], 32u);  // 256 values in 8 channels
            EXPECT_EQ(h->dims[3], 1u);
        }
        const kesu_hal_super_op_conv *op = t.rec<kesu_hal_super_op_conv>();
        EXPECT_EQ(op->param.ndim, 3);
        EXPECT_EQ(op->param.kernel[1], 1);
        EXPECT_EQ(op->super_op.quantize.scale, 1);  // the record's props
        // A 16-bit output of 252 values: 4 channels of 63.
        Model m2;
        oru_op_layer *d16 = m2.layer<oru_op_layer>(ORU_LAYER_TYPE_DIRECTPP, {m2.tensor({252}, ORU_DATA_TYPE_S32)},
                                                   {m2.tensor({252}, ORU_DATA_TYPE_S16)});
        m2.record<DirectPP_Offline>(d16)->props = quant_props();
        Translation t16(d16);
        ASSERT_EQ(t16.run(), ORU_SUCCESS);
        // The 16-bit output is split into 4 channels, where the layer above had 8. 252 / 4 is
        // exactly 63, so no row is left short.
        EXPECT_EQ(t16.tr.hal_layer->out_tensor->dims[1], 4u);
        EXPECT_EQ(t16.tr.hal_layer->out_tensor->dims[2], 63u);
        // 250 values leave the last row of 63 short: the nodes would reach
        // past input and output, so the layer is refused with a line.
        Model m3;
        oru_op_layer *d250 = m3.layer<oru_op_layer>(ORU_LAYER_TYPE_DIRECTPP, {m3.tensor({250}, ORU_DATA_TYPE_S32)},
                                                    {m3.tensor({250}, ORU_DATA_TYPE_S16)});
        m3.record<DirectPP_Offline>(d250)->props = quant_props();
        // 250 / 4 rounds up to 63, and 4 x 63 = 252 is two values more than the tensors hold.
        Translation t250(d250);
        ORU_RESULT r250 = ORU_SUCCESS;
        // The line's wording is left open; the test asks only that something is printed together
        // with the failure.
        EXPECT_FALSE(out_of([&] { r250 = t250.run(); }).empty());
        EXPECT_EQ(r250, ORU_FAIL);
        // A record without props is refused.
        d16->offline_layer_ptr = nullptr;
        // The pointer to the record was cleared after the earlier result had been checked, so the
        // same layer can serve for the refusal.
        Translation none(d16);
        ORU_RESULT r;
        out_of([&] { r = none.run(); });
        EXPECT_EQ(r, ORU_FAIL);
    }
}

// SuperScale is translated twice from the same layer, first as the helper records it and then with
// the vertical mode, to show that the output size is taken from a different dimension.
TEST(PerType, SuperScaleKernelAndScaling) {
    Model m;
    oru_op_layer *l = make_superscale(m, {1, 4, 4, 1});
    // The transposed flag is set so that the check below can prove this layer type ignores it.
    l->flags |= 0x8;
    Translation t(l);
    ASSERT_EQ(t.run(), ORU_SUCCESS);
    const kesu_hal_super_op_cv *op = t.rec<kesu_hal_super_op_cv>();
    EXPECT_EQ(op->param.kernel[0], 3);
    EXPECT_EQ(op->param.kernel[1], 3);
    EXPECT_EQ(op->param.kernel[2], 1);
    EXPECT_EQ(op->param.padding_start[0], 1);
    EXPECT_EQ(op->param.padding_end[0], 1);
    // A padding of 1 on both sides goes with the window of 3, and none with the window of 1, so
    // the window can be centred on every place.
    EXPECT_EQ(op->param.padding_start[1], 1);
    EXPECT_EQ(op->param.padding_end[1], 1);
    EXPECT_EQ(op->param.padding_start[2], 0);
    // This layer type is kept off the dual core mode, which the GEMM cases leave on.
    EXPECT_EQ(op->super_op.layer.flags.disable_dual_core_mode, 1u);
    EXPECT_EQ(op->super_op.layer.flags.output_transpose, 0u);
    EXPECT_EQ(op->cv_param.scaling_param.scaling_mode, 0);
    EXPECT_EQ(op->cv_param.scaling_param.scale_out_size, 16);  // the dim before the last
    // The ratio 7 / 15 is held with 16 fractional bits and cut off: 458752 / 15 gives 30583. The
    // 15 is the output size less one.
    EXPECT_EQ(op->cv_param.scaling_param.scale_ratio, 7u * 65536u / 15u);
    reinterpret_cast<SuperScale_Offline *>(const_cast<oru_op_layer_offline *>(l->offline_layer_ptr))->scaling_mode =
        SUPERSCALE_VERTICAL;
    // The mode is changed in the layer's record, so a new translation is needed to pick it up; the
    // first one keeps its results.
    Translation v(l);
    ASSERT_EQ(v.run(), ORU_SUCCESS);
    EXPECT_EQ(v.rec<kesu_hal_super_op_cv>()->cv_param.scaling_param.scale_out_size, 8);
}

// Both types see their input as a matrix: the dims before the axis multiply to the rows, and those
// from the axis on to the columns. An axis of 0 leaves a single row, which is the matrix mode.
TEST(PerType, SoftmaxAndLayerNormFields) {
    {
        Model m;
        oru_op_layer *l = &m.layer<Softmax>(ORU_LAYER_TYPE_SOFTMAX, {m.tensor({2, 3, 4, 5})}, {m.tensor({2, 3, 4, 5})})->base;
        Softmax_Offline *r = m.record<Softmax_Offline>(l);
        // Every field gets its own value, so input and output sides that were mixed up would show.
        r->axis = 2, r->exp_in_q = 17, r->exp_out_q = 13, r->exp_in_requant_scale = 300, r->exp_in_requant_shift = 29;
        r->mul_out_requant_scale = 5, r->mul_out_requant_shift = 17, r->mul_out_requant_offset = -3;
        l->input_tensors[0]->offline_tensor->stride_info = 4u << 16;
        Translation t(l);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_softmax *sm = t.rec<kesu_hal_softmax>();
        EXPECT_EQ(sm->layer.in_tensor->ndim, 2);
        // With axis 2 the rows are 2 x 3 = 6 and the columns 4 x 5 = 20.
        EXPECT_EQ(sm->layer.in_tensor->dims[0], 6u);
        EXPECT_EQ(sm->layer.in_tensor->dims[1], 20u);
        EXPECT_EQ(sm->layer.out_tensor->dims[0], 6u);
        EXPECT_EQ(sm->inQ, 17);
        EXPECT_EQ(sm->outQ, 13);
        EXPECT_EQ(sm->in_shift, 29u);
        EXPECT_EQ(sm->out_shift, 17u);
        EXPECT_EQ(sm->in_scale, 300);
        EXPECT_EQ(sm->out_scale, 5);
        EXPECT_EQ(sm->out_offset, -3);
        EXPECT_EQ(sm->is_matrix_mode, 0u);
        // The input's stride of 4 units is 32 bytes. The output records none and stays at 0.
        EXPECT_EQ(sm->input_row_stride, 32u);
        EXPECT_EQ(sm->output_row_stride, 0u);
        r->axis = 0;
        Translation whole(l);
        ASSERT_EQ(whole.run(), ORU_SUCCESS);
        EXPECT_EQ(whole.rec<kesu_hal_softmax>()->is_matrix_mode, 1u);
        // With axis 0 all 2 x 3 x 4 x 5 = 120 values form one row.
        EXPECT_EQ(whole.tr.hal_layer->in_tensor->dims[0], 1u);
        EXPECT_EQ(whole.tr.hal_layer->in_tensor->dims[1], 120u);
        // The exponent takes inputs in Q13 to Q28 and keeps its results in
        // 16 bits (Q16 at most); other Qs are refused, not wrapped.
        const struct {
            uint8_t in_q, out_q;
            bool ok;
        } qs[] = {{13, 16, true}, {28, 0, true}, {12, 15, false}, {29, 15, false}, {4, 15, false}, {13, 17, false}};
        // The table holds both sides of each limit: 12 and 13, 28 and 29 for the input, 16 and 17
        // for the output. The record is changed in place, and each pass builds a new translation
        // to read it.
        for (const auto &q : qs) {
            SCOPED_TRACE(testing::Message() << "in_q " << int(q.in_q) << ", out_q " << int(q.out_q));
            r->exp_in_q = q.in_q, r->exp_out_q = q.out_q;
            Translation e(l);
            EXPECT_EQ(e.run() == ORU_SUCCESS, q.ok);
        }
    }
    {
        Model m;
        // The helper's layer is checked first. The same layer is then changed step by step, so
        // every later case depends on the values the earlier ones left in the record.
        oru_op_layer *l = make_layernorm(m);
        Translation t(l);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        const kesu_hal_layernorm *ln = t.rec<kesu_hal_layernorm>();
        EXPECT_EQ(ln->layer.in_tensor->dims[0], 4u);
        EXPECT_EQ(ln->layer.in_tensor->dims[1], 32u);
        EXPECT_EQ(ln->inv_m, 2048);
        EXPECT_EQ(ln->in_quant_shift, 2);
        EXPECT_EQ(ln->in_quant_scale, 1);
        EXPECT_EQ(ln->in_quant_offset, 0);
        EXPECT_EQ(ln->requant_scale, 7);
        EXPECT_EQ(ln->requant_shift, 9);
        EXPECT_EQ(ln->requant_offset, 0);
        EXPECT_EQ(ln->shift_gamma, 12u);
        EXPECT_EQ(ln->mode, 0u);
        EXPECT_EQ(ln->is_matrix_mode, 0u);
        // The shift is passed on as a choice between two: 18 gives 0 here, and 23 gives 1 below.
        EXPECT_EQ(ln->inv_m_shift, 0u);  // shift_m 18
        EXPECT_EQ(reinterpret_cast<void *>(ln->gamma_scale_intv), l->input_tensors[1]->data);
        EXPECT_EQ(reinterpret_cast<void *>(ln->beta_offset), l->input_tensors[2]->data);
        Layernorm_Offline *r =
            reinterpret_cast<Layernorm_Offline *>(const_cast<oru_op_layer_offline *>(l->offline_layer_ptr));
        r->shift_m = 23, r->norm_flags = 1, r->axis = 0;
        // Gamma and beta are optional, and a missing one must reach the HAL as a null pointer.
        // They stay absent for the cases that follow.
        l->input_tensors[1] = l->input_tensors[2] = nullptr;
        Translation t2(l);
        ASSERT_EQ(t2.run(), ORU_SUCCESS);
        const kesu_hal_layernorm *ln2 = t2.rec<kesu_hal_layernorm>();
        EXPECT_EQ(ln2->inv_m_shift, 1u);
        EXPECT_EQ(ln2->mode, 1u);
        EXPECT_EQ(ln2->is_matrix_mode, 1u);
        EXPECT_EQ(ln2->gamma_scale_intv, nullptr);
        EXPECT_EQ(ln2->beta_offset, nullptr);
        r->axis = 2;
        // The shift is still the accepted 23, so the axis of 2 is the one new cause of the
        // refusal.
        Translation t3(l);
        ORU_RESULT res;
        out_of([&] { res = t3.run(); });
        EXPECT_EQ(res, ORU_FAIL);
        // The cores shift the mean by 18 or 23 only.
        r->axis = 1, r->shift_m = 17;
        // The axis was put back to 1 along with the new shift, which leaves the shift as the only
        // fault. The message must name its value.
        Translation t4(l);
        EXPECT_NE(out_of([&] { res = t4.run(); }).find("Layernorm shift_m 17 of layer"), std::string::npos);
        EXPECT_EQ(res, ORU_FAIL);
        // Gamma pairs or beta offsets shorter than 4 bytes a column are refused.
        r->shift_m = 18;
        // 16 offsets of 4 bytes are 64 bytes, while 32 columns need 128. Gamma is still absent, so
        // the check on beta is what refuses the layer.
        l->input_tensors[2] = m.tensor({16}, ORU_DATA_TYPE_S32, kConst);
        Translation t5(l);
        EXPECT_NE(out_of([&] { res = t5.run(); }).find("Layernorm beta of layer"), std::string::npos);
        EXPECT_EQ(res, ORU_FAIL);
    }
}

// The HAL fields for these shifts hold five bits, so 0 to 31 can be expressed. The LSTM case goes
// just above the range and the GRU case just below it, each on a different shift.
TEST(PerType, RecurrentShiftsAboveFiveBitsAreRefused) {
    {
        Model m;
        oru_op_layer *l = make_lstm(m);
        // 32 is the first value that needs a sixth bit; cut to five bits it would turn into a
        // shift of 0.
        reinterpret_cast<Lstm *>(l)->requant_shift_r = 32;
        Translation t(l);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_EQ(text, "Invalid lstm requant shifts, which takes more than 5 bits\n");
    }
    {
        Model m;
        oru_op_layer *l = make_gru(m);
        // Cut to five bits, -1 would turn into 31, so negative shifts need to be refused as well.
        reinterpret_cast<Gru *>(l)->requant_shift_init_h = -1;
        Translation t(l);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_EQ(text, "Invalid gru requant shifts, which takes more than 5 bits\n");
    }
}

// The step's products read rows whole 16-byte units apart (K rounded up to
// the weights' granularity): weight rows of 24 values stored back to back
// would be misread and are refused; the same rows stored 32 bytes apart pass.
TEST(PerType, RecurrentWeightRowsMustLieAsTheProductsReadThem) {
    // Both layer types go through the same steps: refused with rows back to back, then accepted
    // once the stride is set on the same tensor.
    for (bool lstm : {true, false}) {
        SCOPED_TRACE(lstm ? "LSTM" : "GRU");
        Model m;
        oru_op_layer *l = lstm ? make_lstm(m) : make_gru(m);
        // The LSTM takes 4 x kH weight rows and the GRU 3 x kH. Rows laid 32 bytes apart need 8
        // bytes more each, for which the spare 256 bytes leave room.
        oru_tensor *w = m.tensor({(lstm ? 4 : 3) * kH, 24}, ORU_DATA_TYPE_S8, kConst, ORU_DIMS_FORM_DEFAULT, 256);
        l->input_tensors[lstm ? (int)LSTM_VANILLA_W : (int)GRU_INPUT_W] = w;
        // The input is replaced too, since its 24 values a step must match the length of the new
        // weight rows.
        l->input_tensors[0] = m.tensor({kS, 1, 24});
        ORU_RESULT r = ORU_SUCCESS;
        Translation t(l);
        const std::string text = out_of([&] { r = t.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_EQ(text, std::string(lstm ? "LSTM" : "GRU") +
                            " input weight rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes "
                            "apart\n");
        // The stride is given in units of 8 bytes, so 4 means 32: 24 rounded up to the next
        // multiple of 16.
        oru_tensor_offline_set_row_stride(const_cast<oru_tensor_offline *>(w->offline_tensor), 4);
        // The layer is unchanged apart from the stride, so its success proves that the spacing,
        // and not the row length of 24, caused the refusal.
        Translation t2(l);
        EXPECT_EQ(t2.run(), ORU_SUCCESS);
    }
}

}  // namespace
}  // namespace adaptor_translate_test
