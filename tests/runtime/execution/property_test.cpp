// Properties: every id with its refusals, the answers of each get, the
// settings each set hands on, tensor information and core affinity.
#include <cstring>

#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "support/exec_fixture.h"

namespace {

// Adds nothing to ExecTest but a suite name. The tests share the global g_adaptor and mla_info, so
// a test that changes the adaptor's answers midway either sets them back itself or calls
// fake_reset() before the next step.
class PropertyTest : public ExecTest {};

// One row of the table below. Two calls are made per row, one lacking the instance and one lacking
// the record, so a refusal can be pinned on the argument that was missing.
struct IdCase {
    bool set;
    uint32_t id;
    ORU_RESULT without_instance;  // a zeroed record, no instance behind the handle
    ORU_RESULT without_record;    // an applied host instance, NULL record
};

TEST_F(PropertyTest, EveryIdRefusesMissingArgumentsAndUnknownIdsAreUnsupported)
{
    constexpr ORU_RESULT P = ORU_INVALID_PARAMETER;
    constexpr ORU_RESULT U = ORU_UNSUPPORTED_PROP;
    // An unsupported id answers U to both calls, which shows that the id is judged before its
    // arguments. ORU_SUCCESS in the first column marks ids that work with a NULL handle, such as
    // the runtime version and the core count.
    const IdCase cases[] = {
        // set
        {true, ORU_PROP_SCRATCH_MEM, P, P},
        {true, ORU_PROP_PERSISTENT_MEM, P, P},
        {true, ORU_PROP_CLIENT_PERF_CFG, P, P},
        {true, ORU_PROP_MLA_AFFINITY, P, P},
        {true, ORU_PROP_LOG_LEVEL, P, P},
        {true, ORU_PROP_PAUSE_EXECUTION, P, ORU_SUCCESS},   // takes no record
        {true, ORU_PROP_RESUME_EXECUTION, P, ORU_SUCCESS},
        {true, ORU_INT_PROP_KESU_DEBUG_FEATURES, ORU_SUCCESS, P},  // needs no instance
        {true, ORU_INT_PROP_DISABLE_UBUF, P, ORU_SUCCESS},
        {true, ORU_INT_PROP_CORE0_UBUF_SIZE, P, P},
        {true, ORU_PROP_TENSOR_INFO, U, U},
        {true, ORU_PROP_MODEL_NAME, U, U},
        {true, ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY, U, U},
        {true, ORU_INT_PROP_MEMORY_INFO, U, U},
        {true, 99, U, U},
        // get
        {false, ORU_PROP_SCRATCH_MEM, P, P},
        {false, ORU_PROP_PERSISTENT_MEM, P, P},
        {false, ORU_PROP_TENSOR_INFO, P, P},
        {false, ORU_PROP_PORTS_NUM, P, P},
        {false, ORU_PROP_ORURT_INFO, ORU_SUCCESS, P},       // answers of the runtime itself
        {false, ORU_PROP_MODEL_ALIGNMENT, ORU_SUCCESS, P},
        {false, ORU_PROP_MODEL_META_INFO, P, P},
        {false, ORU_PROP_CLIENT_PERF_CFG, P, P},
        {false, ORU_PROP_MLA_CORE_INFO, ORU_SUCCESS, P},    // answers of the accelerator
        {false, ORU_PROP_MLA_NUM, ORU_SUCCESS, P},
        {false, ORU_PROP_MLA_AFFINITY, P, P},
        {false, ORU_PROP_MODEL_NAME, P, P},
        {false, ORU_PROP_LEGACY_TENSOR_SIZE_INFO, P, P},
        {false, ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY, P, P},
        {false, ORU_INT_PROP_MEMORY_INFO, P, P},
        {false, ORU_INT_PROP_MLA_WORKLOAD_INFO, P, P},
        {false, ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO, P, P},
        {false, ORU_INT_PROP_LAYER_INFO, P, P},
        {false, ORU_INT_PROP_MLA_CLOCK_INFO, P, P},
        {false, ORU_INT_PROP_DUMP_TENSOR_INFO, P, P},
        {false, ORU_INT_PROP_MLA_CORE_INFO_EXT, ORU_SUCCESS, P},
        {false, ORU_INT_PROP_MODEL_PLATFORM_INFO, ORU_FAIL, P},  // "Model info not available"
        {false, ORU_INT_PROP_CYCLE_TABLE, P, P},
        {false, ORU_PROP_LOG_LEVEL, U, U},
        {false, ORU_PROP_RESUME_EXECUTION, U, U},            // 14: REGISTER_BUFFER is not handled
        {false, ORU_INT_PROP_KESU_DEBUG_FEATURES, U, U},
        {false, ORU_INT_PROP_DISABLE_UBUF, U, U},
        {false, ORU_INT_PROP_CORE0_UBUF_SIZE, U, U},
        {false, 16, U, U},
        {false, 0x40000070, U, U},
    };
    // One instance serves the whole table. Most rows leave it alone because their NULL record is
    // refused, but the pause, resume and DISABLE_UBUF rows succeed and really act on it.
    Applied a(exec_model());
    for (const IdCase &c : cases) {
        // Record types differ per id, so a zeroed, aligned block stands in for all of them. It is
        // declared inside the loop so that an answer written for one row cannot leak into the
        // next. An id whose record is larger than 512 bytes would need a larger block.
        alignas(16) uint8_t record[512] = {};
        auto call = [&](oruh_t h, void *r) {
            return c.set ? oru_set_property(h, c.id, r) : oru_get_property(h, c.id, r);
        };
        ORU_RESULT r1 = ORU_SUCCESS;
        ORU_RESULT r2 = ORU_SUCCESS;
        // The results leave the lambda by reference because captured_stdout returns the printed
        // text. Both calls run in one capture, so out holds the lines of both.
        std::string out = captured_stdout([&] {
            r1 = call(nullptr, record);
            r2 = call(a.handle, nullptr);
        });
        // std::hex affects just the text shown when a check fails, where an internal id reads as
        // 0x4000006a would, without its prefix.
        EXPECT_EQ(r1, c.without_instance) << (c.set ? "set " : "get ") << std::hex << c.id;
        EXPECT_EQ(r2, c.without_record) << (c.set ? "set " : "get ") << std::hex << c.id;
        // The API reports every failure with its id and code.
        if (r1 != ORU_SUCCESS) {
            // std::to_string writes the id in decimal, as the API prints it. Setting id 99
            // therefore has to give "Fail to set property 99, return code " followed by the number
            // of ORU_UNSUPPORTED_PROP.
            const std::string line = std::string(c.set ? "Fail to set property " : "Fail to get property ") +
                                     std::to_string(c.id) + ", return code " + std::to_string(r1);
            EXPECT_TRUE(contains(out, line)) << out;
        }
    }
}

TEST_F(PropertyTest, RuntimeModelAndBufferAnswers)
{
    mw::ModelDesc d = exec_model();
    // 1000 is deliberately no multiple of 64, so the answer tells plain addition from rounding:
    // 1000 + 64 + 64 is 1128, while rounding up first would give 1024 + 128 = 1152.
    d.scratch_mem_size = 1000;
    Applied a(d);
    oru_memory_info_t m{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_SCRATCH_MEM, &m), ORU_SUCCESS);
    EXPECT_EQ(m.memory_size, 1128u);  // 1000 + alignment unit 64 + 64
    oru_memory_info_t p{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_PERSISTENT_MEM, &p), ORU_SUCCESS);
    EXPECT_EQ(p.memory_size, a.persistent->size);
    // The persistent buffer is set once.
    oru_memory_info_t again{a.persistent->ptr, a.persistent->size, ORU_MEM_TYPE_DDR};
    // The very pointer and size already in use are offered again, so the refusal can come from
    // nothing but the repetition. The check on the captured text also requires that something is
    // printed.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(oru_set_property(a.handle, 1, &again), ORU_FAIL); }).empty(), false);
    LowBuffer small(100);
    oru_memory_info_t too_small{small.ptr, 100, ORU_MEM_TYPE_DDR};
    // 100 bytes are far below the 1128 reported above. A scratch buffer that is too small gives
    // ORU_RESOURCE_FAILURE, not the ORU_FAIL of a buffer set twice.
    captured_stdout([&] { EXPECT_EQ(oru_set_property(a.handle, 0, &too_small), ORU_RESOURCE_FAILURE); });

    oru_rt_info_t rt{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_ORURT_INFO, &rt), ORU_SUCCESS);
    EXPECT_EQ(rt.version.major, 5u);
    EXPECT_EQ(rt.version.minor, 7u);
    EXPECT_EQ(rt.version.patch, 0u);
    EXPECT_EQ(rt.flags, 7u);
    uint32_t alignment = 0;
    // Asked without a handle, since the alignment belongs to the runtime and not to a model.
    ASSERT_EQ(oru_get_property(nullptr, ORU_PROP_MODEL_ALIGNMENT, &alignment), ORU_SUCCESS);
    EXPECT_EQ(alignment, 256u);

    // Direction 5 is neither input nor output and is still answered with one port. The 99 placed
    // in the record beforehand proves that the count is written and not just left in place.
    for (uint32_t direction : {0u, 1u, 5u}) {
        oru_ports_info_t ports{direction, 99};
        ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_PORTS_NUM, &ports), ORU_SUCCESS);
        EXPECT_EQ(ports.size, 1u);
    }
    // For this id the record is a pointer variable: its address is passed in and the call fills it
    // with the address of the name.
    const char *name = nullptr;
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_MODEL_NAME, &name), ORU_SUCCESS);
    EXPECT_STREQ(name, "exec_four_layers");

    oru_memory_footprint_info_t fp{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MEMORY_INFO, &fp), ORU_SUCCESS);
    // The persistent section sizes kept in the context are the reference for the footprint. It
    // folds six sections into three figures: section 0 is the tensors, section 5 the adaptor, and
    // sections 1 to 4 the runtime context.
    const oru_mem_config_t &cfg = a.ctx()->mem_cfg;
    EXPECT_EQ(fp.model_buf_size, a.info.memory_size);
    // The totals leave out one 64-byte unit of the size that callers are told to provide: 1128 -
    // 64 = 1064, which is the 1000 bytes of tensors plus the other 64.
    EXPECT_EQ(fp.scratch_total, 1128u - 64u);
    EXPECT_EQ(fp.persistent_total, p.memory_size - 64u);
    EXPECT_EQ(fp.scratch_tensor, 1000u);
    EXPECT_EQ(fp.adaptor_scratch_mem, 0u);
    EXPECT_EQ(fp.persistent_tensor, cfg.persistent_mem_section_size[0]);
    EXPECT_EQ(fp.adaptor_persistent_mem, cfg.persistent_mem_section_size[5]);
    EXPECT_EQ(fp.runtime_ctx_mem, cfg.persistent_mem_section_size[1] + cfg.persistent_mem_section_size[2] +
                                      cfg.persistent_mem_section_size[3] + cfg.persistent_mem_section_size[4]);
    // A lower bound on purpose, as the runtime part has to hold at least the context structure
    // while its other sections vary with the model.
    EXPECT_GE(fp.runtime_ctx_mem, sizeof(brell_ctx_t));

    // 2 is the first value tried and is refused with its number in the message. 1 is then accepted
    // and must show up in the context.
    uint32_t level = 2;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_set_property(a.handle, 11, &level), ORU_INVALID_PARAMETER); });
    EXPECT_TRUE(contains(out, "Invalid log level provided: 2.")) << out;
    level = 1;
    ASSERT_EQ(oru_set_property(a.handle, ORU_PROP_LOG_LEVEL, &level), ORU_SUCCESS);
    EXPECT_EQ(a.ctx()->log_level, 1u);

    // Legacy tensor sizes.
    struct SizeCase {
        uint32_t direction;
        uint32_t index;
        ORU_RESULT expected;
    };
    // The model has one input and one output, so index 1 is already past the end in both
    // directions. Direction 2 is refused here, although the tensor information query accepts it
    // for online tensors.
    for (const SizeCase &c : {SizeCase{0, 0, ORU_SUCCESS}, SizeCase{1, 0, ORU_SUCCESS},
                              SizeCase{2, 0, ORU_INVALID_PARAMETER}, SizeCase{0, 1, ORU_INVALID_PARAMETER},
                              SizeCase{1, 1, ORU_INVALID_PARAMETER}}) {
        // The record starts with the index and then the direction, the reverse of SizeCase.
        // Swapping them would still compile, since both are uint32_t.
        oru_tensor_size_info_t s{c.index, c.direction, 0};
        captured_stdout([&] { EXPECT_EQ(oru_get_property(a.handle, 13, &s), c.expected); });
        if (c.expected == ORU_SUCCESS) {
            EXPECT_EQ(s.size, 16u);
        }
    }
    // The second argument leaves the model unapplied. Tensor sizes are then refused even for input
    // 0, whereas the port count is answered, so it does not depend on applying.
    Applied unapplied(exec_model(), false);
    oru_tensor_size_info_t s{0, 0, 0};
    captured_stdout([&] { EXPECT_EQ(oru_get_property(unapplied.handle, 13, &s), ORU_INVALID_PARAMETER); });
    oru_ports_info_t ports{0, 0};
    ASSERT_EQ(oru_get_property(unapplied.handle, ORU_PROP_PORTS_NUM, &ports), ORU_SUCCESS);
    EXPECT_EQ(ports.size, 1u);
}

TEST_F(PropertyTest, ModelMetaInformationComesFromTheHeader)
{
    mw::ModelDesc d = exec_model();
    // 0xD is 0x8 + 0x4 + 0x1, three bits that must come back as the separate fields model_type,
    // compressed_model and fallback_enabled.
    d.model_flag = 0xD;  // compressed, float, fallback
    d.model_target = 3;
    Applied a(d, false);  // a float model cannot be applied, but can be asked
    oru_model_meta_info_t meta{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_MODEL_META_INFO, &meta), ORU_SUCCESS);
    EXPECT_EQ(meta.model_type, 1u);
    EXPECT_EQ(meta.target_type, 3u);
    EXPECT_EQ(meta.kesu_ver, 6u);
    // The size reported is that of the whole model image, not of one section in it.
    EXPECT_EQ(meta.model_size, a.image.size());
    EXPECT_EQ(meta.layer_count, 4u);
    EXPECT_EQ(meta.compressed_model, 1u);
    EXPECT_EQ(meta.fallback_enabled, 1u);
    EXPECT_EQ(meta.scratch_io, 1u);
}

// Model input (20 bytes, buffer alignment 16, step 3 with Q 4, zero -5),
// an online channel-sliced tensor (compressed, no buffer alignment; no layer
// names it, as no host layer may read or write streams) and a 250-byte model
// output.
mw::ModelDesc tensor_info_model()
{
    mw::ModelDesc d = exec_model();
    // Has to cover the last tensor: the three lie at 0 to 20, 64 to 256 and 256 to 506, so 512
    // bytes are enough.
    d.scratch_mem_size = 512;
    mw::TensorSpec in = scratch_tensor(kInputFlags, {1, 20}, 0, 20);
    in.padding_size = 16;
    // The reported scale is the step divided by 2 to the power of Q: 3 / 16 = 0.1875.
    in.step_size = 3;
    in.step_size_q = 4;
    in.zero = -5;
    // The 192 bytes are the padded extent of the slices, not the data. The dimensions hold 1 * 16
    // * 2 * 3 = 96 one-byte elements, and 96 is the size that the query reports.
    mw::TensorSpec csf = scratch_tensor(0x4 | 0x20000, {1, 16, 2, 3}, 64, 192);
    csf.dims_form = 0x823410;
    // Both strides count units of one 8-channel slice element, which is 8 bytes here. A row stride
    // of 8 is therefore 64 bytes and a slice stride of 4 is 32 bytes.
    csf.row_stride = 8;
    csf.slice_stride = 4;
    mw::TensorSpec out = scratch_tensor(kOutputFlags, {1, 250}, 256, 250);
    out.padding_size = 16;  // outputs take the model alignment unit instead
    // This order fixes the online tensor numbers used by the tests: input 0, sliced tensor 1,
    // output 2.
    d.tensors = {in, csf, out};
    d.layers = {layer(2, {0}, {2})};
    d.model_inputs = {0};
    d.model_outputs = {2};
    // The layer list was just cut down to one layer, so an execution order written for the base
    // model's four layers would no longer match it.
    d.exec_order.reset();
    return d;
}

TEST_F(PropertyTest, TensorInformationOfInputsOutputsAndOnlineTensors)
{
    Applied a(tensor_info_model());
    struct Expect {
        uint32_t direction;
        uint32_t index;
        // Differs from index for ports: output 0 of this model is online tensor 2. It is used to
        // look up the expected data address.
        uint32_t tensor;  // online tensor number
        uint32_t size;
        uint32_t aligned;
        uint32_t alignment;
        uint32_t num_dims;
        std::vector<uint32_t> dims;
        std::vector<uint32_t> stride;
        float scale;
        int16_t zero;
        uint16_t flags;  // answered, for 0x6 passed in
    };
    // The aligned size rounds up for ports: 20 at alignment 16 gives 32, and 250 at 64 gives 256.
    // As 250 would also reach 256 at 16, it is the alignment column that proves the output ignores
    // its own padding_size. The fourth row asks for the same tensor as the first, by its online
    // number, and gets 20 instead of 32.
    const Expect cases[] = {
        {0, 0, 0, 20, 32, 16, 2, {1, 20, 0, 0, 0}, {20, 1, 0, 0, 0}, 0.1875f, -5, 0x6},
        {1, 0, 2, 250, 256, 64, 2, {1, 250, 0, 0, 0}, {250, 1, 0, 0, 0}, 1.0f, 0, 0x6},
        // Channel slices: N, W, S, H, C with their strides.
        {2, 1, 1, 96, 96, 1, 5, {1, 3, 2, 2, 8}, {192, 64, 32, 8, 1}, 1.0f, 0, 0x7},
        // An online tensor keeps its byte size unrounded.
        {2, 0, 0, 20, 20, 16, 2, {1, 20, 0, 0, 0}, {20, 1, 0, 0, 0}, 0.1875f, -5, 0x6},
    };
    for (const Expect &c : cases) {
        SCOPED_TRACE(std::to_string(c.direction) + "/" + std::to_string(c.index));
        oru_tensor_info_t t{};
        t.index = c.index;
        t.input_or_output = c.direction;
        // Bits 0x6 are set by the caller and have to survive. The compressed tensor adds 0x1 and
        // comes back as 0x7, while the others stay at 0x6.
        t.flags = 0x6;
        ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_TENSOR_INFO, &t), ORU_SUCCESS);
        EXPECT_EQ(t.tensor_size, c.size);
        EXPECT_EQ(t.aligned_size, c.aligned);
        EXPECT_EQ(t.alignment, c.alignment);
        EXPECT_EQ(t.num_dims, c.num_dims);
        // All five entries are compared, not just num_dims of them, so the unused tail has to be
        // zero. For the sliced tensor the 16 channels appear as 2 slices of 8, giving 3 * 2 * 2 *
        // 8 = 96.
        EXPECT_EQ(std::vector<uint32_t>(t.dims, t.dims + 5), c.dims);
        EXPECT_EQ(std::vector<uint32_t>(t.stride, t.stride + 5), c.stride);
        EXPECT_EQ(t.element_type, ORU_DATA_TYPE_S8);
        EXPECT_FLOAT_EQ(t.scale, c.scale);
        EXPECT_EQ(t.zero, c.zero);
        EXPECT_EQ(t.flags, c.flags);
        // The answer is the address of the live tensor data, so a caller that uses it works on the
        // tensor's own memory.
        EXPECT_EQ(t.address, a.tensor(c.tensor)->data);
        EXPECT_NE(t.address, nullptr);
    }
    struct Bad {
        uint32_t direction;
        uint32_t index;
    };
    // Direction 3 does not exist, index 1 is past the single input and the single output, and
    // online tensor 3 is past tensors 0 to 2.
    for (const Bad &b : {Bad{3, 0}, Bad{0, 1}, Bad{1, 1}, Bad{2, 3}}) {
        oru_tensor_info_t t{};
        t.index = b.index;
        t.input_or_output = b.direction;
        std::string out = captured_stdout([&] { EXPECT_EQ(oru_get_property(a.handle, 2, &t), ORU_FAIL); });
        EXPECT_TRUE(contains(out, "tensor == NULL returned 1")) << out;
    }
    // Index 0 and direction 0 are valid for this model, so the refusal is due to the missing apply
    // alone.
    Applied unapplied(tensor_info_model(), false);
    oru_tensor_info_t t{};
    captured_stdout([&] { EXPECT_EQ(oru_get_property(unapplied.handle, 2, &t), ORU_FAIL); });

    // The tools' view of an online tensor: strides in bytes, compression.
    oru_dump_tensor_info_t dump{};
    // This query takes an online tensor number and no direction.
    dump.index = 1;
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_DUMP_TENSOR_INFO, &dump), ORU_SUCCESS);
    // The dimensions stay in the model's own order with four entries, unlike the five-entry slice
    // view that the tensor information query gives for the same tensor.
    EXPECT_EQ(std::vector<int32_t>(dump.dims, dump.dims + 5), (std::vector<int32_t>{1, 16, 2, 3, 0}));
    EXPECT_EQ(dump.ndims, 4u);
    EXPECT_EQ(dump.data_type, ORU_DATA_TYPE_S8);
    EXPECT_EQ(dump.is_data_compressed, 1);
    EXPECT_EQ(dump.dims_form, 0x823410u);
    // The description's slice stride of 4 times 8 bytes gives 32, and its row stride of 8 times 8
    // bytes gives 64. They match the S and W strides reported by the other query.
    EXPECT_EQ(dump.slice_stride, 32u);
    EXPECT_EQ(dump.row_stride, 64u);
    EXPECT_EQ(dump.data, a.tensor(1)->data);
    dump.index = 3;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_get_property(a.handle, 0x4000006a, &dump), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "tensor == NULL returned 1")) << out;
    // Back to a tensor that exists, so that the failure shows the unapplied state and not a bad
    // index.
    dump.index = 0;
    captured_stdout([&] { EXPECT_EQ(oru_get_property(unapplied.handle, 0x4000006a, &dump), ORU_FAIL); });
}

// exec_model for the accelerator: builder 5.5 with the platform flag, or a
// later builder with the TCM sizes it was compiled for.
mw::ModelDesc mla_model(uint16_t platform_flag)
{
    mw::ModelDesc d = exec_model();
    d.platform_flag = platform_flag;
    return d;
}

// Gives the same size to all three TCMs. What matters to the tests is how it compares with core 0,
// which has 64: a model built for 100 fits core 1 alone, one built for 32 fits both cores.
mw::ModelDesc platform_model(uint16_t tcm)
{
    mw::ModelDesc d = exec_model();
    d.builder_minor = 7;
    mw::PlatformInfo p;
    p.kesu_version = 6;
    p.input_tcm_size = tcm;
    p.weight_tcm_size = tcm;
    p.output_tcm_size = tcm;
    d.platform_info = p;
    return d;
}

TEST_F(PropertyTest, AcceleratorAnswersGoThroughTheAdaptor)
{
    // A host-only model has none of them.
    {
        // Three of the four queries answer ORU_MLA_NOT_AVAILABLE. The workload query is the
        // exception with ORU_FAIL, and callers that test for a particular code have to allow for
        // it.
        Applied host(exec_model());
        oru_mla_affinity_t aff{};
        oru_mla_offload_summary_t sum{};
        oru_mla_workload_info_t work{};
        oru_mla_offload_info_t off{};
        std::string out = captured_stdout([&] {
            EXPECT_EQ(oru_get_property(host.handle, ORU_PROP_MLA_AFFINITY, &aff), ORU_MLA_NOT_AVAILABLE);
            EXPECT_EQ(oru_get_property(host.handle, 15, &sum), ORU_MLA_NOT_AVAILABLE);
            EXPECT_EQ(oru_get_property(host.handle, ORU_INT_PROP_MLA_WORKLOAD_INFO, &work), ORU_FAIL);
            EXPECT_EQ(oru_get_property(host.handle, ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO, &off), ORU_MLA_NOT_AVAILABLE);
        });
        EXPECT_TRUE(contains(out, "MLA usage not enabled, can't retrieve MLA affinity")) << out;
    }
    Applied a(mla_model(0x1));
    // The queries below depend on this bit, so the test stops here if applying the model did not
    // set it.
    ASSERT_NE(a.ctx()->flags & BRELL_FLAG_USES_MLA, 0u);
    // Layers 0 and 3 are marked by hand as running on the adaptor. The offload count of 2 and the
    // is_offloaded answers below are derived from these flags, with layers 1 and 2 left on the
    // host.
    a.layer_at(0)->flags |= ORU_LAYER_FLAG_ADAPTOR_EXEC;
    a.layer_at(3)->flags |= ORU_LAYER_FLAG_ADAPTOR_EXEC;
    g_adaptor.affinity = {2, ORU_MLA_AFFINITY_HARD};
    oru_mla_affinity_t aff{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_MLA_AFFINITY, &aff), ORU_SUCCESS);
    EXPECT_EQ(aff.core_selection, 2u);
    EXPECT_EQ(aff.affinity, ORU_MLA_AFFINITY_HARD);
    // Both counters start at 9 so that the expected 2 and 0 must have been written by the call.
    oru_mla_offload_summary_t sum{9, 9};
    ASSERT_EQ(oru_get_property(a.handle, 15, &sum), ORU_SUCCESS);
    EXPECT_EQ(sum.offload_cnt, 2u);
    EXPECT_EQ(sum.reject_cnt, 0u);

    g_adaptor.core_cycles = 123456;
    oru_mla_workload_info_t work{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MLA_WORKLOAD_INFO, &work), ORU_SUCCESS);
    EXPECT_EQ(work.mla_cycles, 123456u);

    oru_mla_offload_info_t off{};
    off.index = 0;
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO, &off), ORU_SUCCESS);
    EXPECT_EQ(off.is_offloaded, 1u);
    EXPECT_EQ(off.is_linked, 1u);
    EXPECT_EQ(off.merged_group, 7u);
    oru_mla_offload_info_t host_layer{};
    host_layer.index = 2;
    // Preset to 1 for a host layer, so that the 0 checked below proves the field is cleared and
    // not merely left untouched.
    host_layer.is_offloaded = 1;
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO, &host_layer), ORU_SUCCESS);
    EXPECT_EQ(host_layer.is_offloaded, 0u);
    // The four layers are numbered 0 to 3, so 4 is the first index out of range.
    host_layer.index = 4;
    captured_stdout([&] {
        EXPECT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO, &host_layer), ORU_INVALID_PARAMETER);
    });

    oru_layer_info_t li{};
    li.index = 3;
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_LAYER_INFO, &li), ORU_SUCCESS);
    EXPECT_EQ(li.type, 2u);
    EXPECT_EQ(li.is_offloaded, 1u);
    li.index = 4;
    captured_stdout([&] { EXPECT_EQ(oru_get_property(a.handle, ORU_INT_PROP_LAYER_INFO, &li), ORU_INVALID_PARAMETER); });

    g_adaptor.clock.core_clk_freq_hz = 800000000;
    g_adaptor.clock.num_clk_freq = 3;
    oru_mla_clock_info_t clock{};
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MLA_CLOCK_INFO, &clock), ORU_SUCCESS);
    EXPECT_EQ(clock.core_clk_freq_hz, 800000000u);
    EXPECT_EQ(clock.num_clk_freq, 3u);
    // From here the fake adaptor refuses property queries. Its code is passed on unchanged and the
    // runtime adds its own message.
    g_adaptor.property_result = ORU_FAIL;
    std::string out = captured_stdout(
        [&] { EXPECT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MLA_CLOCK_INFO, &clock), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "Can't retrieve MLA clock information")) << out;
    // Workload needs an applied accelerator model.
    Applied unapplied(mla_model(0x1), false);
    captured_stdout(
        [&] { EXPECT_EQ(oru_get_property(unapplied.handle, ORU_INT_PROP_MLA_WORKLOAD_INFO, &work), ORU_FAIL); });
}

TEST_F(PropertyTest, HardwareJobLayersReportTheTypeTheyWereCompiledFrom)
{
    // Comes before the model is applied, so that the hardware job type is already known when its
    // layer is set up.
    fake_install_row(ORU_LAYER_TYPE_HW_JOB);
    mw::ModelDesc d = exec_model();
    d.platform_flag = 0x1;  // a hardware job needs a model that declares the accelerator
    d.layers[2].type = ORU_LAYER_TYPE_HW_JOB;
    d.layers[2].flags = ORU_LAYER_FLAG_ADAPTOR_EXEC;
    d.layers[2].body.assign(20, 0);
    // The first body byte of a hardware job holds the type of the layer it was compiled from. The
    // layer query has to report this byte, not ORU_LAYER_TYPE_HW_JOB, and still count the layer as
    // offloaded.
    d.layers[2].body[0] = ORU_LAYER_TYPE_GEMM;
    Applied a(d);
    oru_layer_info_t li{};
    li.index = 2;
    ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_LAYER_INFO, &li), ORU_SUCCESS);
    EXPECT_EQ(li.type, static_cast<uint32_t>(ORU_LAYER_TYPE_GEMM));
    EXPECT_EQ(li.is_offloaded, 1u);
}

TEST_F(PropertyTest, CoreInformationAndCount)
{
    // The id goes in and the other two fields come out. No handle is needed, as the cores belong
    // to the device and not to a model.
    oru_mla_core_info_t core{1, 0, 0};
    ASSERT_EQ(oru_get_property(nullptr, ORU_PROP_MLA_CORE_INFO, &core), ORU_SUCCESS);
    EXPECT_EQ(core.id, 1u);
    EXPECT_EQ(core.version, 6u);
    EXPECT_EQ(core.mac, 1024u);
    oru_mla_core_info_ext_t ext{};
    ext.id = 0;
    ASSERT_EQ(oru_get_property(nullptr, ORU_INT_PROP_MLA_CORE_INFO_EXT, &ext), ORU_SUCCESS);
    // Core 0 has 512 MACs against 1024 on core 1. The affinity tests rely on this difference
    // between the cores, as core 0's 64-unit TCMs cannot take a model built for 100.
    EXPECT_EQ(ext.mac_count, 512u);
    EXPECT_EQ(ext.input_tcm_size, 64u);
    EXPECT_EQ(ext.weight_tcm_size, 64u);
    EXPECT_EQ(ext.output_tcm_size, 64u);
    EXPECT_EQ(ext.ubuf_size, 128u);
    uint32_t count = 0;
    ASSERT_EQ(oru_get_property(nullptr, ORU_PROP_MLA_NUM, &count), ORU_SUCCESS);
    EXPECT_EQ(count, 2u);

    // With two cores the valid ids are 0 and 1, so 2 is the first one refused.
    core.id = 2;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_get_property(nullptr, 8, &core), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "Core ID provided is not within range of number of cores available")) << out;
    ext.id = 2;
    captured_stdout([&] { EXPECT_EQ(oru_get_property(nullptr, ORU_INT_PROP_MLA_CORE_INFO_EXT, &ext), ORU_FAIL); });

    // Without core information.
    fake_reset();
    // Set after the reset, so that the reset cannot undo it. Core 0 is asked for next because it
    // was valid before, which leaves the failed open as the sole reason for the refusal.
    g_adaptor.open_result = ORU_FAIL;
    core.id = 0;
    out = captured_stdout([&] {
        EXPECT_EQ(oru_get_property(nullptr, 8, &core), ORU_MLA_NOT_AVAILABLE);
        EXPECT_EQ(oru_get_property(nullptr, ORU_INT_PROP_MLA_CORE_INFO_EXT, &ext), ORU_MLA_NOT_AVAILABLE);
        // The count behaves unlike the two core queries: with no accelerator it succeeds and
        // reports 0. The preset 9 shows that the zero is written.
        count = 9;
        EXPECT_EQ(oru_get_property(nullptr, ORU_PROP_MLA_NUM, &count), ORU_SUCCESS);
    });
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(contains(out, "Can't retrieve MLA information")) << out;
}

TEST_F(PropertyTest, SettingsHandedToTheAdaptor)
{
    Applied a(exec_model());
    // The ratio is wider than 16 bits on purpose. Only the low 16 bits reach the adaptor, so
    // 0x12345 is sent, and later read back, as 0x2345.
    oru_client_perf_config_t perf{0x12345, 30, ORU_CLIENT_PRIORITY_MEDIUM, 0x1};
    ASSERT_EQ(oru_set_property(a.handle, ORU_PROP_CLIENT_PERF_CFG, &perf), ORU_SUCCESS);
    ASSERT_EQ(g_adaptor.perf_requests.size(), 1u);
    // A reference into the request list, which another request may reallocate. It must not be used
    // after the next accepted or refused set call below.
    const offload_manager_client_config &sent = g_adaptor.perf_requests[0];
    EXPECT_EQ(sent.ftrt_ratio, 0x2345u);
    EXPECT_EQ(sent.frames_per_second, 30u);
    EXPECT_EQ(sent.is_island_client, 0u);
    EXPECT_EQ(sent.priority, 2u);
    EXPECT_EQ(sent.non_real_time_flag, 1u);
    // The flags start at 0x6. The query changes bit 0 alone: a non-real-time client turns it on
    // and gives 0x7, and with the adaptor's flag cleared the same record returns to 0x6.
    oru_client_perf_config_t got{0, 0, ORU_CLIENT_PRIORITY_DEFAULT, 0x6};
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_CLIENT_PERF_CFG, &got), ORU_SUCCESS);
    EXPECT_EQ(got.ftrt_ratio, 0x2345u);
    EXPECT_EQ(got.fps, 30u);
    EXPECT_EQ(got.priority, ORU_CLIENT_PRIORITY_MEDIUM);
    EXPECT_EQ(got.flags, 0x7u);  // the caller's other bits stay
    g_adaptor.perf.non_real_time_flag = 0;
    ASSERT_EQ(oru_get_property(a.handle, ORU_PROP_CLIENT_PERF_CFG, &got), ORU_SUCCESS);
    EXPECT_EQ(got.flags, 0x6u);
    g_adaptor.perf_result = ORU_FAIL;
    captured_stdout([&] { EXPECT_EQ(oru_set_property(a.handle, ORU_PROP_CLIENT_PERF_CFG, &perf), ORU_FAIL); });

    // An island client says so.
    {
        Applied island_model(exec_model(), false);
        // The status bit is set directly in the context. The model need not be applied, which
        // shows that the performance request depends on the instance and not on a running model.
        island_model.ctx()->status_flags |= BRELL_STATUS_LPI_CLIENT;
        // Undoes the refusal set just above, without which this request would fail as well.
        g_adaptor.perf_result = ORU_SUCCESS;
        ASSERT_EQ(oru_set_property(island_model.handle, ORU_PROP_CLIENT_PERF_CFG, &perf), ORU_SUCCESS);
        EXPECT_EQ(g_adaptor.perf_requests.back().is_island_client, 1u);
    }

    // Pausing and resuming; a refusal closes the driver connection.
    ASSERT_EQ(oru_set_property(a.handle, ORU_PROP_PAUSE_EXECUTION, nullptr), ORU_SUCCESS);
    ASSERT_EQ(oru_set_property(a.handle, ORU_PROP_RESUME_EXECUTION, nullptr), ORU_SUCCESS);
    // Pausing uncommits the jobs and resuming commits them, once each. While both succeed the
    // driver connection stays open.
    EXPECT_EQ(g_adaptor.uncommit_calls, 1);
    EXPECT_EQ(g_adaptor.commit_calls, 1);
    EXPECT_EQ(g_adaptor.deinit_calls, 0);
    // The adaptor refuses with ORU_FAIL, but the caller sees ORU_RESOURCE_FAILURE. The connection
    // is closed as part of the failing call, so deinit_calls rises from 0 to 1.
    g_adaptor.uncommit_result = ORU_FAIL;
    std::string out = captured_stdout(
        [&] { EXPECT_EQ(oru_set_property(a.handle, ORU_PROP_PAUSE_EXECUTION, nullptr), ORU_RESOURCE_FAILURE); });
    EXPECT_TRUE(contains(out, "Failed to uncommit jobs for derva - closing driver handle")) << out;
    EXPECT_EQ(g_adaptor.deinit_calls, 1);
    g_adaptor.commit_result = ORU_FAIL;
    out = captured_stdout(
        [&] { EXPECT_EQ(oru_set_property(a.handle, ORU_PROP_RESUME_EXECUTION, nullptr), ORU_RESOURCE_FAILURE); });
    EXPECT_TRUE(contains(out, "Failed to commit/uncommit jobs for derva - closing driver handle")) << out;
    // The count goes up by one per refusal, so the failed resume closes the connection again even
    // though the failed pause had already done so.
    EXPECT_EQ(g_adaptor.deinit_calls, 2);

    // Unified buffer and debug features.
    ASSERT_EQ(oru_set_property(a.handle, ORU_INT_PROP_DISABLE_UBUF, nullptr), ORU_SUCCESS);
    EXPECT_EQ(g_adaptor.disable_ubuf_calls, 1);
    uint32_t kb = 96;
    ASSERT_EQ(oru_set_property(a.handle, ORU_INT_PROP_CORE0_UBUF_SIZE, &kb), ORU_SUCCESS);
    // The size is handed on as given, with no conversion of the 96.
    EXPECT_EQ(g_adaptor.ubuf_sizes, std::vector<uint32_t>{96});
    g_adaptor.ubuf_result = ORU_FAIL;
    captured_stdout([&] { EXPECT_EQ(oru_set_property(a.handle, ORU_INT_PROP_CORE0_UBUF_SIZE, &kb), ORU_FAIL); });
    oru_kesu_debug_feature_cfg_t dbg{};
    dbg.cache_sim_en = 1;
    g_adaptor.debug_result = ORU_FAIL;
    // Works without a handle, and the adaptor's refusal still reaches the caller. The call is
    // counted although it fails.
    captured_stdout([&] { EXPECT_EQ(oru_set_property(nullptr, ORU_INT_PROP_KESU_DEBUG_FEATURES, &dbg), ORU_FAIL); });
    EXPECT_EQ(g_adaptor.debug_calls, 1);
}

TEST_F(PropertyTest, PlatformInformationAndCycleTable)
{
    {
        Applied host(exec_model());
        oru_model_platform_info_t pi{};
        std::string out = captured_stdout(
            [&] { EXPECT_EQ(oru_get_property(host.handle, ORU_INT_PROP_MODEL_PLATFORM_INFO, &pi), ORU_FAIL); });
        EXPECT_TRUE(contains(out, "Model platform info not available")) << out;
        // The same query without a handle fails with the same code but another message, which
        // tells a missing model from a model that has no platform record.
        out = captured_stdout(
            [&] { EXPECT_EQ(oru_get_property(nullptr, ORU_INT_PROP_MODEL_PLATFORM_INFO, &pi), ORU_FAIL); });
        EXPECT_TRUE(contains(out, "Model info not available")) << out;
        oru_offline_cycle_table_info_t ct{};
        captured_stdout([&] {
            EXPECT_EQ(oru_get_property(host.handle, ORU_INT_PROP_CYCLE_TABLE, &ct), ORU_UNSUPPORTED_PROP);
        });
    }
    {
        Applied a(platform_model(100));
        oru_model_platform_info_t pi{};
        ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_MODEL_PLATFORM_INFO, &pi), ORU_SUCCESS);
        EXPECT_EQ(pi.input_tcm_size, 100u);
        EXPECT_EQ(pi.weight_tcm_size, 100u);
        EXPECT_EQ(pi.output_tcm_size, 100u);
    }

    // A model with precompiled configurations: 2 MAC columns, 3 bus steps.
    auto voting_cycles = [](uint32_t cycles_offset) {
        std::vector<uint8_t> v(60, 0);
        v[0] = 2;
        v[1] = 3;
        v[2] = 6;
        auto put = [&](uint32_t off, uint32_t value) { memcpy(&v[off], &value, 4); };
        put(4, 16);
        put(8, 24);
        put(12, cycles_offset);
        put(16, 512);
        put(20, 1024);
        const float bu[3] = {0.25f, 0.5f, 1.0f};
        memcpy(&v[24], bu, sizeof(bu));
        // The values are written from byte 36 whatever offset the header claims, and the last one
        // ends at 36 + 4 * 5 + 4 = 60, exactly the section size.
        for (uint32_t i = 0; i < 6 && 36 + 4 * i + 4 <= v.size(); ++i) {
            const float c = 1000.0f * static_cast<float>(i + 1);
            memcpy(&v[36 + 4 * i], &c, 4);
        }
        return v;
    };
    // Adds the three extra sections to the plain model. With them the applied context takes the
    // new path, which the first use below asserts.
    auto precompiled = [&](uint32_t cycles_offset) {
        mw::ModelDesc d = exec_model();
        d.extra_sections.push_back({mw::kHalMeta, std::vector<uint8_t>(64, 0), 0});
        d.extra_sections.push_back({mw::kHwCfgs, std::vector<uint8_t>(128, 0), 64});
        d.extra_sections.push_back({mw::kVotingCycles, voting_cycles(cycles_offset), 0});
        return d;
    };
    {
        Applied a(precompiled(36));
        ASSERT_TRUE(a.ctx()->is_new_path);
        oru_offline_cycle_table_info_t ct{};
        ASSERT_EQ(oru_get_property(a.handle, ORU_INT_PROP_CYCLE_TABLE, &ct), ORU_SUCCESS);
        uint8_t *section = a.model_section(mw::kVotingCycles);
        EXPECT_EQ(ct.num_mac_count, 2u);
        EXPECT_EQ(ct.num_bu_count, 3u);
        // The answers point into the model's own section instead of a copy, so they are usable
        // only while the model memory is.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(ct.mac_data), section + 16);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(ct.bu_data), section + 24);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(ct.cycles_data), section + 36);
        EXPECT_EQ(ct.mac_data[1], 1024u);
        EXPECT_FLOAT_EQ(ct.bu_data[2], 1.0f);
        // The entry at index 5 is the sixth and last: 1000 * (5 + 1) = 6000.
        EXPECT_FLOAT_EQ(ct.cycles_data[5], 6000.0f);
    }
    {
        // Six cycle entries from byte 40 would end past the 60-byte section.
        Applied a(precompiled(40));
        oru_offline_cycle_table_info_t ct{};
        std::string out = captured_stdout(
            [&] { EXPECT_EQ(oru_get_property(a.handle, ORU_INT_PROP_CYCLE_TABLE, &ct), ORU_INVALID_MODEL); });
        EXPECT_TRUE(contains(out, "Voting cycles table reaches past its section")) << out;
        // A refused table leaves no pointer behind for a caller to follow.
        EXPECT_EQ(ct.cycles_data, nullptr);
    }
}

// One affinity request and its outcome. stored is compared only if sent is true, so rows that send
// nothing leave it empty.
struct AffinityCase {
    const char *name;
    int model;                      // 0 host, 1 builder 5.5, 2 builder 5.5 big core,
                                    // 3 later builder, only core 1 fits, 4 later builder, both fit
    oru_mla_affinity_t request;
    ORU_RESULT expected;
    bool sent;
    oru_mla_affinity_t stored;      // what reached the adaptor
    const char *message;
};

mw::ModelDesc affinity_model(int kind)
{
    switch (kind) {
    case 1:
        return mla_model(0x1);
    case 2:
        return mla_model(0x3);
    case 3:
        return platform_model(100);
    case 4:
        return platform_model(32);
    default:
        return exec_model();
    }
}

TEST_F(PropertyTest, CoreAffinityFollowsTheModelAndTheCores)
{
    constexpr ORU_MLA_AFFINITY_TYPE S = ORU_MLA_AFFINITY_SOFT;
    constexpr ORU_MLA_AFFINITY_TYPE H = ORU_MLA_AFFINITY_HARD;
    // core_selection is a bit mask: 1 is core 0, 2 is core 1, 3 is both, 4 would be a third core.
    // One bit outside the two cores refuses the whole request, as 0x80000001 shows although it
    // also names core 0. For later builders, a soft request that includes a core too small is
    // turned into a hard one to core 1, since soft would let the job land on the small core.
    const AffinityCase cases[] = {
        {"host model: nothing to do", 0, {1, H}, ORU_SUCCESS, false, {}, ""},
        {"5.5: hard without cores becomes soft", 1, {0, H}, ORU_SUCCESS, true, {0, S}, ""},
        {"5.5: hard to core 0", 1, {1, H}, ORU_SUCCESS, true, {1, H}, ""},
        {"5.5: soft to both", 1, {3, S}, ORU_SUCCESS, true, {3, S}, ""},
        {"core 2 does not exist", 1, {4, S}, ORU_INVALID_PARAMETER, false, {}, "names a core outside the 2 cores"},
        {"core 31 does not exist", 3, {0x80000001u, H}, ORU_INVALID_PARAMETER, false, {}, "outside the 2 cores"},
        {"big core: hard elsewhere", 2, {1, H}, ORU_FAIL, false, {},
         "Model compiled for big core only. Cannot set hard affinity to other cores."},
        {"big core: same core", 2, {2, H}, ORU_SUCCESS, false, {},
         "Core selection & Affinity cannot be honoured. Model compiled for big core only."},
        {"big core: soft", 2, {1, S}, ORU_SUCCESS, false, {}, "Model compiled for big core only."},
        {"later: hard to a core too small", 3, {1, H}, ORU_FAIL, false, {},
         "Core selection & Affinity cannot be honoured.\n"},
        {"later: hard to the core that fits", 3, {2, H}, ORU_SUCCESS, true, {2, H}, ""},
        {"later: soft to the small core stays on the default", 3, {1, S}, ORU_SUCCESS, true, {2, H}, ""},
        {"later: soft to both becomes hard to core 1", 3, {3, S}, ORU_SUCCESS, true, {2, H}, ""},
        {"later: soft without cores uses the default core", 3, {0, S}, ORU_SUCCESS, true, {2, H}, ""},
        {"later, all fit: soft stays soft", 4, {1, S}, ORU_SUCCESS, true, {1, S}, ""},
        {"later, all fit: hard to core 0", 4, {1, H}, ORU_SUCCESS, true, {1, H}, ""},
    };
    for (const AffinityCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests recorded by the previous row, as each row expects exactly one or
        // none. The adaptor's affinity has to be set after it.
        fake_reset();
        g_adaptor.affinity = {2, H};  // the big core, for model 2
        Applied a(affinity_model(c.model));
        // The table is const and the API takes a writable record, so a copy is passed.
        oru_mla_affinity_t request = c.request;
        std::string out = captured_stdout(
            [&] { EXPECT_EQ(oru_set_property(a.handle, ORU_PROP_MLA_AFFINITY, &request), c.expected); });
        EXPECT_TRUE(contains(out, c.message)) << out;
        // Must stop the test on a mismatch, because the lines below read the first request.
        ASSERT_EQ(g_adaptor.affinity_requests.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(g_adaptor.affinity_requests[0].core_selection, c.stored.core_selection);
            EXPECT_EQ(g_adaptor.affinity_requests[0].affinity, c.stored.affinity);
        }
    }

    // The adaptor's answers are passed on.
    fake_reset();
    Applied big(affinity_model(2));
    g_adaptor.get_affinity_result = ORU_FAIL;
    // Hard to core 1, which the table above shows to be accepted for both models. The failures
    // that follow can therefore come only from the adaptor.
    oru_mla_affinity_t request{2, ORU_MLA_AFFINITY_HARD};
    std::string out = captured_stdout(
        [&] { EXPECT_EQ(oru_set_property(big.handle, ORU_PROP_MLA_AFFINITY, &request), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "Failed to retrieve big core id")) << out;
    Applied later(affinity_model(3));
    g_adaptor.set_affinity_result = ORU_FAIL;
    captured_stdout([&] { EXPECT_EQ(oru_set_property(later.handle, ORU_PROP_MLA_AFFINITY, &request), ORU_FAIL); });
    // Without core information a later builder's request cannot be judged.
    memset(&mla_info, 0, sizeof(mla_info));
    g_adaptor.open_result = ORU_FAIL;
    out = captured_stdout([&] {
        EXPECT_EQ(oru_set_property(later.handle, ORU_PROP_MLA_AFFINITY, &request), ORU_MLA_NOT_AVAILABLE);
    });
    EXPECT_TRUE(contains(out, "Can't retrieve MLA information")) << out;
}

}  // namespace
