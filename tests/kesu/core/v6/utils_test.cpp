// Configurator utilities: widths, record builders, tensors, layer mapping,
// walks, sub-op joining, loopback at the seam and the sub-job driver.
#include "kesu_hal_legacy_conv.h"
#include "v6_nodes.h"

namespace hal_legacy::v6_test {
namespace {

// Each row pairs a data type with its hardware width code, its sign flag (1 for signed) and its
// width in bits. The same row checks three functions, so the code from get_bitwidth_sign and the
// plain bit count must agree for every listed type.
TEST(V6Utils, BitWidthsAndSigns) {
    struct Case {
        uint8_t type;
        Data_BitWidth code;
        uint8_t sign;
        uint8_t bits;
    } cases[] = {{NPU_HAL_DATATYPE_INT3, THREE_BITS, 1, 3},     {NPU_HAL_DATATYPE_INT4, FOUR_BITS, 1, 4},
                 {NPU_HAL_DATATYPE_INT6, SIX_BITS, 1, 6},       {NPU_HAL_DATATYPE_INT8, EIGHT_BITS, 1, 8},
                 {NPU_HAL_DATATYPE_INT10, TEN_BITS, 1, 10},     {NPU_HAL_DATATYPE_INT12, TWELVE_BITS, 1, 12},
                 {NPU_HAL_DATATYPE_INT16, SIXTEEN_BITS, 1, 16}, {NPU_HAL_DATATYPE_INT32, THIRTY_TWO_BITS, 1, 32},
                 {NPU_HAL_DATATYPE_UINT10, TEN_BITS, 0, 10},    {NPU_HAL_DATATYPE_UINT32, THIRTY_TWO_BITS, 0, 32}};
    for (const Case &c : cases) {
        Data_BitWidth code{};
        // Starts at 9, which no row expects, so a conversion that reported success without writing
        // the sign would fail the check below.
        uint8_t sign = 9;
        ASSERT_EQ(get_bitwidth_sign(c.type, &code, &sign), HAL_SUCCESS);
        EXPECT_EQ(code, c.code) << (int)c.type;
        EXPECT_EQ(sign, c.sign) << (int)c.type;
        EXPECT_EQ(get_hal_data_type_bit_width(c.type), c.bits);
        EXPECT_FALSE(kesu_hal_is_not_supported_bw(c.bits));
    }
    Data_BitWidth code{};
    // The call runs inside out_of because the status and the printed text are both part of what is
    // tested. Expectations inside the lambda still count towards this test.
    EXPECT_NE(out_of([&] { EXPECT_EQ(get_bitwidth_sign(16, &code, nullptr), HAL_UNSUPPORTED_PARAMETER); })
                  .find("ERR get_bitwidth_sign() ERROR: unsupported data type 16"),
              std::string::npos);
    // This function has no status to return, so an unknown type shows up as width 0 and callers
    // have to look for it.
    EXPECT_EQ(get_hal_data_type_bit_width(16), 0);
    EXPECT_TRUE(kesu_hal_is_not_supported_bw(5));
    // The first failing conversion stops: the output stays untouched.
    Data_BitWidth_Type bw{7, 7, 7, 7, 7, 7, 7};
    // The input converts and is stored before type 20 fails for the weight. A failed call can
    // therefore leave bw partly written: the input holds eight bits, unsigned, while the weight
    // and output keep their starting 7.
    out_of([&] { EXPECT_EQ(kesu_hal_set_data_bw_type(NPU_HAL_DATATYPE_UINT8, 20, 3, &bw), HAL_UNSUPPORTED_PARAMETER); });
    EXPECT_EQ(bw.inputBitWidth, EIGHT_BITS);
    EXPECT_EQ(bw.inputType, 0);
    EXPECT_EQ(bw.weightBitWidth, 7);
    EXPECT_EQ(bw.outputBitWidth, 7);
}

TEST(V6Utils, MatrixDimsTreatMissingDimensionsAsOne) {
    kesu_hal_tensor_t in{}, w{};
    in.ndim = 1;
    in.dims[0] = 64;
    w.ndim = 3;
    w.dims[0] = 2;
    w.dims[1] = 32;
    w.dims[2] = 64;
    uint16_t N = 0, K = 0, M = 0;
    // The one-dimensional input {64} is read as a single row, giving N = 1 and K = 64. From the
    // weight {2, 32, 64}, M is 32; the leading 2 plays no part.
    ASSERT_EQ(get_matrix_dims_op(&in, &w, &N, &K, &M), HAL_SUCCESS);
    EXPECT_EQ(N, 1);
    EXPECT_EQ(K, 64);
    EXPECT_EQ(M, 32);
    // dims[0] still holds 64 here, but with ndim at 0 it must be ignored, so both N and K come out
    // as 1.
    in.ndim = 0;
    ASSERT_EQ(get_matrix_dims_op(&in, nullptr, &N, &K, nullptr), HAL_SUCCESS);
    EXPECT_EQ(N, 1);
    EXPECT_EQ(K, 1);
    in.ndim = 2;
    // 70000 is above 65535, the largest value the 16-bit K can hold. It must be refused, since a
    // plain narrowing would quietly give 4464.
    in.dims[1] = 70000;
    out_of([&] { EXPECT_EQ(get_matrix_dims_op(&in, nullptr, nullptr, &K, nullptr), HAL_FAIL); });
    // A tensor is needed only for the dimensions that are asked for: M alone works without an
    // input, but fails without a weight.
    EXPECT_EQ(get_matrix_dims_op(nullptr, &w, nullptr, nullptr, &M), HAL_SUCCESS);
    EXPECT_EQ(get_matrix_dims_op(&in, nullptr, nullptr, nullptr, &M), HAL_FAIL);
}

TEST(V6Utils, LayerTypesMapToNodeTypes) {
    kesu_hal_tensor_t row{}, rows{};
    row.ndim = rows.ndim = 2;
    row.dims[0] = 1;
    rows.dims[0] = 4;
    row.dims[1] = rows.dims[1] = 64;
    // For this layer type the row count decides the node: dims[0] of 1 selects the matrix-vector
    // node and 4 the matrix-matrix node. A null tensor is treated like a single row.
    EXPECT_EQ(map_HAL_layer_to_HW_op_type(KESU_HAL_GEMM_SUPER, &row), GEMV_V2_OP);
    EXPECT_EQ(map_HAL_layer_to_HW_op_type(KESU_HAL_GEMM_SUPER, &rows), GEMM_V2_OP);
    EXPECT_EQ(map_HAL_layer_to_HW_op_type(KESU_HAL_GEMM_SUPER, nullptr), GEMV_V2_OP);
    const struct {
        uint32_t type;
        uint8_t op;
    } table[] = {{KESU_HAL_GLOBAL_AVERAGE_POOL, 6}, {KESU_HAL_AVERAGE_POOL_SUPER, 6}, {KESU_HAL_CONVOLUTION_SUPER, 4},
                 {KESU_HAL_ADD_SUPER, 7},  {KESU_HAL_CONVTRANSPOSE_SUPER, 12}, {KESU_HAL_MAX_POOL_SUPER, 5},
                 {KESU_HAL_PER_CHAN_POST_PROC_SUPER, 14}, {KESU_HAL_SUB_SUPER, 9}, {KESU_HAL_MUL_SUPER, 8},
                 {KESU_HAL_CV_FLIP, 15}, {KESU_HAL_CV_SCALING, 16}, {KESU_HAL_CV_ROTATE, 17}, {KESU_HAL_MIN_SUPER, 18},
                 {KESU_HAL_MAX_SUPER, 19}, {KESU_HAL_DIAG_GEMM, 13}};
    // These types are mapped with a null tensor, so the result has to come from the layer type
    // alone.
    for (const auto &c : table) EXPECT_EQ(map_HAL_layer_to_HW_op_type(c.type, nullptr), c.op) << c.type;
    // The function returns a node type and not a HAL_RESULT, so 255 is the only sign in the return
    // value that a layer type has no node.
    for (uint32_t t : {0u, 1u, 2u, 13u, 20u})
        EXPECT_NE(out_of([&] { EXPECT_EQ(map_HAL_layer_to_HW_op_type(t, nullptr), 255); })
                      .find("ERR map_HAL_layer_to_HW_op_type(): invalid layer type"),
                  std::string::npos);
}

TEST(V6Utils, RegionsOfInterestNeedTheirRowStrides) {
    kesu_hal_roi_info_t roi{};
    // A null region is valid, and one that is all zero counts as no region, so neither needs a
    // stride.
    EXPECT_EQ(validate_roi(nullptr), HAL_SUCCESS);
    EXPECT_FALSE(kesu_hal_has_roi(&roi));
    // One skip is at the front of the input and the other at the back of the output: either kind
    // makes the row stride of the same tensor compulsory. Both messages are expected from one
    // call, so validation must not stop at the first missing stride. The weight has no skip and
    // must not be mentioned.
    roi.front_skip_in_bytes = 4;
    roi.back_skip_out_bytes = 2;
    const std::string out = out_of([&] { EXPECT_EQ(validate_roi(&roi), HAL_FAIL); });
    EXPECT_NE(out.find("row_stride_in must be passed"), std::string::npos);
    EXPECT_NE(out.find("row_stride_out must be passed"), std::string::npos);
    EXPECT_EQ(out.find("row_stride_wgt"), std::string::npos);
    roi.row_stride_in = 64;
    roi.row_stride_out = 64;
    EXPECT_EQ(validate_roi(&roi), HAL_SUCCESS);
    EXPECT_TRUE(kesu_hal_has_roi(&roi));
}

TEST(V6Utils, SizesOfRecordsAndPackets) {
    // Packets take 32 bytes each and the total is rounded up to a multiple of 64: three packets
    // need 96 and get 128, while two need exactly 64.
    EXPECT_EQ(kesu_hal_coproc_get_mem(3), 128u);
    EXPECT_EQ(kesu_hal_coproc_get_mem(2), 64u);
    kesu_hal_op_req req{};
    // Five nodes in two job sets: configuration memory is 128 bytes per node, and static memory
    // holds two job set records, one op list entry and five node records.
    update_layer_static_mem(5, 2, &req, 1, 0);
    EXPECT_EQ(req.cfg_mem_size, 5u * 128u);
    EXPECT_EQ(req.static_mem_size, 2 * sizeof(kesu_hal_job_set_t) + sizeof(kesu_hal_client_op_list_legacy) +
                                       5 * sizeof(kesu_config_virt_addr_info_t));
    kesu_hal_op_req sub{};
    // With the last argument at 1 the op list entry is left out, and that is the whole difference
    // in static size.
    update_layer_static_mem(5, 2, &sub, 1, 1);
    EXPECT_EQ(sub.static_mem_size, req.static_mem_size - sizeof(kesu_hal_client_op_list_legacy));
}

// Five linked configurations; the third cannot follow the second in one job.
TEST(V6Utils, JobSetsAreCutWhereNodesCannotShareAJob) {
    // The configurations lie 128 bytes apart in a block aligned to 64. The alignment matters
    // because a job list is stored as the address divided by 64, which would lose the low bits of
    // any other address.
    LowMem cfgs(5 * 128), recs(4096);
    auto cfg = [&](int i) { return reinterpret_cast<Kesu_HW_Config_V6 *>(cfgs.p + 128 * i); };
    for (int i = 0; i < 5; i++) {
        matrix_node(cfg(i), ELEMENTWISE_ADD, 4, 16, 4);
        set_cfg_reuse_wgts(cfg(i), 1);
        // Each configuration is linked from the one before it. The last gets no successor, which
        // ends the chain that create_job_set and kesu_hal_cache_info_init walk.
        if (i > 0) {
            const uint64_t next = reinterpret_cast<uintptr_t>(cfg(i));
            ASSERT_EQ(hw_cfg_set_nextCfg(cfg(i - 1), &next, 0), ::HAL_SUCCESS);
        }
    }
    // A repeated second node cannot be followed by an unrepeated third.
    const uint8_t two = 2;
    // Nodes 0 and 1 share a repeat count and may stay together; nodes 2 to 4 are unrepeated. The
    // only cut therefore falls between 1 and 2, which gives job sets of two and three nodes.
    hw_cfg_set_repeat_cnt(cfg(0), &two);
    hw_cfg_set_repeat_cnt(cfg(1), &two);
    for (int i = 0; i < 5; i++) set_cfg_reuse_wgts(cfg(i), 0);
    Kesu_HAL_SimpleMemMgr smm;
    kesu_hal_smm_init_legacy(&smm, recs.p, 4096);
    kesu_hal_job_set_t *s = create_job_set(&smm, 0, 5, cfg(0));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->next, nullptr);
    EXPECT_EQ(s->num_jobs, 2);
    EXPECT_EQ(s->next->num_jobs, 3);
    EXPECT_EQ(s->next->next, nullptr);
    EXPECT_EQ(s->job_list, (uint32_t)(reinterpret_cast<uintptr_t>(cfg(0)) / 64));
    EXPECT_EQ(s->next->job_list, (uint32_t)(reinterpret_cast<uintptr_t>(cfg(2)) / 64));
    // The last-node bit closes each job set, not just the whole chain, so it is set on node 1 as
    // well as on node 4.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(kesu_cfg_field_get_bits(cfg(i), KESU_CFG_last_node), (i == 1 || i == 4) ? 1u : 0u) << i;
    // Records of each job set follow its own configurations.
    kesu_config_virt_addr_info_t *first = nullptr;
    // Starting at cfg(2) with a count of 3 covers exactly the second job set. The records are
    // linked in configuration order, carry the given flags and end with a null link.
    ASSERT_EQ(kesu_hal_cache_info_init(3, &smm, 0x31, &first, cfg(2)), HAL_SUCCESS);
    EXPECT_EQ(first->config_ptr, cfg(2));
    EXPECT_EQ(first->next_virt_addr_info_ptr->next_virt_addr_info_ptr->config_ptr, cfg(4));
    EXPECT_EQ(first->flags, 0x31);
    EXPECT_EQ(first->next_virt_addr_info_ptr->next_virt_addr_info_ptr->next_virt_addr_info_ptr, nullptr);
    // A chain shorter than the count is refused.
    out_of([&] { EXPECT_EQ(kesu_hal_cache_info_init(4, &smm, 0, &first, cfg(2)), HAL_FAIL); });
    // A count of zero and a missing configuration both give null instead of an empty job set.
    EXPECT_EQ(create_job_set(&smm, 0, 0, cfg(0)), nullptr);
    EXPECT_EQ(create_job_set(&smm, 0, 3, nullptr), nullptr);
    SW_JOB_base_t sw{};
    // A software job set is marked by type 1 and keeps the caller's list pointer as it is. Its
    // count is the number passed in, here 2, although sw is a single zeroed descriptor.
    kesu_hal_job_set_t *sws = create_job_set(&smm, 1, 2, &sw);
    ASSERT_NE(sws, nullptr);
    EXPECT_EQ(sws->job_list_type, 1);
    EXPECT_EQ(sws->sw_job_list, &sw);
    EXPECT_EQ(sws->num_jobs, 2);
    // A full allocator.
    Kesu_HAL_SimpleMemMgr tiny;
    // Eight bytes cannot hold even one job set record, so the very first allocation fails.
    kesu_hal_smm_init_legacy(&tiny, recs.p, 8);
    EXPECT_NE(out_of([&] { EXPECT_EQ(create_job_set(&tiny, 0, 5, cfg(0)), nullptr); }).find("returned NULL for job_set"),
              std::string::npos);
}

TEST(V6Utils, ModelBuffersMustBeAligned) {
    kesu_config_virt_addr_info_t r{};
    // A non-zero starting value makes it visible that passing 0 for the bias leaves the field
    // alone.
    r.biasAddr = 0x40;
    ASSERT_EQ(kesu_hal_set_HW_model_buffers(&r, 0x1010, 0, 0x2020), HAL_SUCCESS);
    EXPECT_EQ(r.weightAddr, 0x1010u);
    EXPECT_EQ(r.biasAddr, 0x40u);  // 0 keeps the address
    EXPECT_EQ(r.batchNormParamAddr, 0x2020u);
    // 0x1008 is refused for the weights where 0x1010 was accepted. In the next call 0x10 is
    // refused for the bias, although it is a multiple of 16, so the bias has the stricter
    // alignment rule.
    out_of([&] { EXPECT_EQ(kesu_hal_set_HW_model_buffers(&r, 0x1008, 0, 0), HAL_MEMORY_NOT_ALIGNED); });
    out_of([&] { EXPECT_EQ(kesu_hal_set_HW_model_buffers(&r, 0, 0x10, 0), HAL_MEMORY_NOT_ALIGNED); });
}

TEST(V6Utils, PacketsPerExecution) {
    Chain c(3);
    for (int i = 0; i < 3; i++) matrix_node(c.cfg(i), GEMM_V2_OP, 4, 16, 16);
    const uint8_t two = 2;
    // The repeat count gives the extra executions: a count of 2 means the node runs three times
    // and needs three packets.
    hw_cfg_set_repeat_cnt(c.cfg(1), &two);
    c.cut({2, 1});
    LowMem pk(512, 64);
    Kesu_HAL_SimpleMemMgr smm;
    // Exactly enough room: one packet for node 0, three for node 1 and one for node 2, at 32 bytes
    // each.
    kesu_hal_smm_init_legacy(&smm, pk.p, 5 * 32);
    ASSERT_EQ(kesu_hal_coproc_init(&c.op, &smm), HAL_SUCCESS);
    EXPECT_EQ(c.rec(0).coprocWrAddr, pk.a32(0));
    EXPECT_EQ(c.rec(1).coprocWrAddr, pk.a32(32));
    // Node 1 occupies bytes 32 to 127, one packet per execution, so node 2 starts at 128 even
    // though it belongs to the next job set.
    EXPECT_EQ(c.rec(2).coprocWrAddr, pk.a32(128));
    // The repeated node moves its packet address on by 32 for each execution, so that later runs
    // do not overwrite earlier packets. A node that runs once needs no step.
    EXPECT_EQ(hw_cfg_get_coproc_addr_incr(c.cfg(1)), 32u);
    EXPECT_EQ(hw_cfg_get_coproc_addr_incr(c.cfg(0)), 0u);
    // No room for the last packet; a region off its boundary.
    kesu_hal_smm_init_legacy(&smm, pk.p, 4 * 32);
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_coproc_init(&c.op, &smm), HAL_FAIL); }).find("for coproc packet"),
              std::string::npos);
    // The region is large enough this time; only its start, 16 bytes past an aligned address, is
    // wrong.
    kesu_hal_smm_init_legacy(&smm, pk.p + 16, 256);
    out_of([&] { EXPECT_EQ(kesu_hal_coproc_init(&c.op, &smm), HAL_MEMORY_NOT_ALIGNED); });
}

TEST(V6Utils, TensorDescriptionsRefuseSizesThatDoNotFit) {
    kesu_hal_tensor_t t{};
    const uint32_t dims[3] = {2, 3, 4};
    // 2 * 3 * 4 gives 24 elements, and at two bytes each for INT16 that is 48 bytes.
    ASSERT_EQ(kesu_hal_update_tensor(&t, 3, NPU_HAL_DATATYPE_INT16, kesu_hal_tensor_flags{}, dims, nullptr, 1, 1, 0, 1, 1,
                                     0),
              HAL_SUCCESS);
    EXPECT_EQ(t.num_elems, 24u);
    EXPECT_EQ(t.data_size, 48u);
    EXPECT_EQ(kesu_hal_get_cache_flags(&t), 1);
    kesu_cache_clean_t flags = 0xFF;
    kesu_hal_tensor_t hintless = t;
    hintless.cache_op_hints_set = 0;
    // The input field takes the hint value 1 from t. The copy with cache_op_hints_set at 0 still
    // contains t's other fields, but they must not be used, and its weight field reads 3, with
    // both bits set.
    kesu_hal_udpate_cache_flags(&flags, &t, &hintless, nullptr);
    EXPECT_EQ(cache_field(flags, KESU_CACHE_INPUT_SHIFT), 1);
    EXPECT_EQ(cache_field(flags, KESU_CACHE_WEIGHT_SHIFT), 3);
    // The two shapes overflow at different steps. 70000 * 70000 is 4.9 billion elements, already
    // beyond 32 bits; 40000 * 40000 is 1.6 billion and fits, but at four bytes per element the
    // size is 6.4 billion and does not.
    const uint32_t big[2] = {70000, 70000}, wide[2] = {40000, 40000};
    kesu_hal_tensor_t before = t;
    out_of([&] {
        EXPECT_EQ(kesu_hal_update_tensor(&t, 2, NPU_HAL_DATATYPE_INT8, {}, big, nullptr, 0, 0, 0, 0, 0, 0), HAL_FAIL);
        EXPECT_EQ(kesu_hal_update_tensor(&t, 2, NPU_HAL_DATATYPE_INT32, {}, wide, nullptr, 0, 0, 0, 0, 0, 0), HAL_FAIL);
    });
    // A refused update must leave the description unchanged, so the sizes have to be checked
    // before any field is written.
    EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0);
}

TEST(V6Utils, SuperOpDescriptionOfASubOp) {
    kesu_hal_super_op op{};
    kesu_hal_tensor_t a{}, b{}, c{};
    kesu_hal_BN_dequant_param_t bn{};
    bn.bn_param.shift = 5;
    int bn_buf = 0, prelu_buf = 0;
    hal_activation_param_t act{};
    act.activation_type = HAL_ACT_PRELU;
    hal_quant_param_t q{3, 4, 5};
    // Both the batch-norm parameters and their buffer are passed, which gives mode 3. The
    // end-of-session position passed here is stored as a middle one, while the start position in
    // the second call is kept.
    ASSERT_EQ(kesu_hal_update_super_op(&op, &a, &b, &c, nullptr, &bn, &bn_buf, &prelu_buf, &q, &act, 7, {}, 1, nullptr,
                                       UBUF_SB_SESSION_END_LAYER),
              HAL_SUCCESS);
    EXPECT_EQ(op.layer.ubuf_sb_session_layer_type, UBUF_SB_SESSION_MIDDLE_LAYER);
    EXPECT_EQ(op.pp_flags.bn_mode, 3u);
    EXPECT_TRUE(is_bn_enabled(&op));
    EXPECT_EQ(op.bn_dequant.bn_param.shift, 5);
    EXPECT_TRUE(is_prelu_enabled(&op));
    EXPECT_EQ(op.pp_buffer.prelu_scales_intv, &prelu_buf);  // the PReLU buffer shares the slot
    EXPECT_EQ(op.pp_flags.quantize_on, 1u);
    EXPECT_EQ(op.layer.cu_shift, 7u);
    EXPECT_FALSE(is_bias_enabled(&op));
    // The same op is filled a second time, so flags left by the first call must be replaced. With
    // parameters but no buffer the mode falls from 3 to 2, which is_bn_enabled does not count as
    // enabled.
    ASSERT_EQ(kesu_hal_update_super_op(&op, &a, &b, &c, nullptr, &bn, nullptr, nullptr, nullptr, nullptr, 0, {}, 0,
                                       nullptr, UBUF_SB_SESSION_START_LAYER),
              HAL_SUCCESS);
    EXPECT_EQ(op.pp_flags.bn_mode, 2u);
    EXPECT_FALSE(is_bn_enabled(&op));
    EXPECT_EQ(op.layer.ubuf_sb_session_layer_type, UBUF_SB_SESSION_START_LAYER);
}

TEST(V6Utils, AdvancingOverJobSets) {
    Chain c(4);
    for (int i = 0; i < 4; i++) matrix_node(c.cfg(i), GEMM_V2_OP, 4, 16, 16);
    c.cut({2, 2});
    kesu_hal_job_set_t dest{};
    // Three steps use up the two nodes of the first set and one of the second. dest then describes
    // the rest: one job, starting at record 3 and its configuration. The result goes to dest and
    // the source sets stay as they were, so the later calls can start from them again.
    ASSERT_EQ(kesu_hal_advance_nodes_in_jobset_legacy(&c.sets[0], 3, &dest), HAL_SUCCESS);
    EXPECT_EQ(dest.virt_addrs, &c.rec(3));
    EXPECT_EQ(dest.num_jobs, 1);
    EXPECT_EQ(dest.job_list, (uint32_t)(reinterpret_cast<uintptr_t>(c.cfg(3)) / 64));
    // Stopping inside the first set must keep the link to the second, or the nodes after the seam
    // would be lost.
    ASSERT_EQ(kesu_hal_advance_nodes_in_jobset_legacy(&c.sets[0], 1, &dest), HAL_SUCCESS);
    EXPECT_EQ(dest.virt_addrs, &c.rec(1));
    EXPECT_EQ(dest.next, &c.sets[1]);
    // Advancing by exactly the number of nodes is a success with an empty result. One step more
    // fails, and the message gives the steps left over: 5 - 4 = 1.
    ASSERT_EQ(kesu_hal_advance_nodes_in_jobset_legacy(&c.sets[0], 4, &dest), HAL_SUCCESS);
    EXPECT_EQ(dest.virt_addrs, nullptr);
    EXPECT_EQ(dest.next, nullptr);
    EXPECT_EQ(dest.num_jobs, 0);
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_advance_nodes_in_jobset_legacy(&c.sets[0], 5, &dest), HAL_FAIL); })
                  .find("Failed to advance by 1 nodes"),
              std::string::npos);
    // One record at a time, across the seam.
    kesu_hal_job_set_t *s = &c.sets[0];
    // Record 1 is the last of the first set. The step has to move both pointers, because the next
    // record is reached through the next job set.
    kesu_config_virt_addr_info_t *r = &c.rec(1);
    ASSERT_EQ(kesu_hal_advance_virt_addr_legacy(&s, &r), HAL_SUCCESS);
    EXPECT_EQ(r, &c.rec(2));
    EXPECT_EQ(s, &c.sets[1]);
    // Record 3 ends the last set, so there is nowhere to go and the call fails.
    r = &c.rec(3);
    EXPECT_EQ(kesu_hal_advance_virt_addr_legacy(&s, &r), HAL_FAIL);
    EXPECT_EQ(get_last_virt_addr(c.op.job_set), &c.rec(3));
    EXPECT_EQ(get_last_hw_job_cfg(c.op.job_set), c.cfg(3));
}

// Joining a sub-op: linkable nodes continue the last job set, others add one.
TEST(V6Utils, JoiningSubOps) {
    for (bool linkable : {true, false}) {
        Chain a(2), b(2);
        for (int i = 0; i < 2; i++) {
            matrix_node(a.cfg(i), GEMM_V2_OP, 4, 16, 16);
            matrix_node(b.cfg(i), ELEMENTWISE_ADD, 4, 16, 16);
        }
        // A repeat count on a's last node, with b unrepeated, is the same mismatch that forces a
        // cut in create_job_set.
        if (!linkable) {
            const uint8_t two = 2;
            hw_cfg_set_repeat_cnt(a.cfg(1), &two);
        }
        // The mark is set up front so that the linked case can show the join clearing it;
        // otherwise the job would end before b's nodes.
        set_cfg_last_node(a.cfg(1));
        a.cut({2});
        a.entries_of({2}, KESU_HAL_LSTM);
        b.cut({2});
        // The value 2 is not the address of a real entry, so the join has to work without reading
        // through b's op_list.
        b.op.op_list = reinterpret_cast<kesu_hal_client_op_list_legacy *>((uintptr_t)2);
        b.op.process_scratch_mem_size = 96;
        ASSERT_EQ(kesu_hal_join_sub_ops(&a.op, &b.op), HAL_SUCCESS);
        EXPECT_EQ(a.op.op_list->num_jobs, 4);
        EXPECT_EQ(a.op.process_scratch_mem_size, 96u);
        if (linkable) {
            // The four nodes now form one job, which takes two links at the seam: the record chain
            // for software and the next-configuration address in the node. That address is
            // compared in 32 bits.
            EXPECT_EQ(a.op.num_job_sets, 1);
            EXPECT_EQ(a.sets[0].num_jobs, 4);
            EXPECT_EQ(a.rec(1).next_virt_addr_info_ptr, &b.rec(0));
            EXPECT_EQ(hw_cfg_get_nextCfg(a.cfg(1)), (uint32_t)reinterpret_cast<uintptr_t>(b.cfg(0)));
            EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(1), KESU_CFG_last_node), 0u);
        } else {
            // Here only the job sets are chained. The last record of a keeps its null link,
            // because a record chain stays within its own job set.
            EXPECT_EQ(a.op.num_job_sets, 2);
            EXPECT_EQ(a.sets[0].next, &b.sets[0]);
            EXPECT_EQ(a.rec(1).next_virt_addr_info_ptr, nullptr);
        }
    }
}

// Loopback at the seam of two linked single-node ops.
TEST(V6Utils, LoopbackAtTheSeam) {
    // x is the producer, with an output of x_n by x_m, and y the consumer, with an input of y_n by
    // y_k. Loopback needs these shapes to match, so 8x64 into 16x64 is refused. The row-wise dot
    // product is refused although its shapes match.
    struct Case {
        uint32_t x_type, x_n, x_m, y_type, y_n, y_k;
        uint8_t x_layer;
        bool loop;
        uint32_t format, output_en;
    } cases[] = {
        {GEMM_V2_OP, 8, 64, GEMM_V2_OP, 8, 64, KESU_HAL_GEMM_SUPER, true, 0, 0},
        {GEMM_V2_OP, 8, 64, GEMM_V2_OP, 16, 64, KESU_HAL_GEMM_SUPER, false, 0, 0},
        {GEMM_V2_OP, 8, 64, ELEMENTWISE_ADD, 8, 64, KESU_HAL_GEMM_SUPER, true, 1, 0},
        {GEMV_V2_OP, 1, 64, GEMV_V2_OP, 1, 64, KESU_HAL_LSTM, true, 1, 1},
        {ELEMENTWISE_MUL, 4, 32, GEMM_V2_OP, 4, 32, KESU_HAL_MUL_SUPER, true, 0, 0},
        {ROW_WISE_DOT_PRODUCT, 4, 32, GEMM_V2_OP, 4, 32, KESU_HAL_GEMM_SUPER, false, 0, 0},
    };
    for (const Case &c : cases) {
        Chain a(1), b(1);
        // The elementwise product is given its output width as K too, while the other producers
        // use an unrelated 16.
        matrix_node(a.cfg(0), c.x_type, c.x_n, c.x_type == ELEMENTWISE_MUL ? c.x_m : 16, c.x_m);
        matrix_node(b.cfg(0), c.y_type, c.y_n, c.y_k, 16);
        a.cut({1});
        a.entries_of({1}, c.x_layer);
        b.cut({1});
        b.entries_of({1}, KESU_HAL_GEMM_SUPER);
        // The two equal addresses say that b reads exactly what a writes.
        enable_output_local_fwd(a.cfg(0), &b.op, 0x1000, 0x1000, &a.entries[0], 0);
        EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(0), KESU_CFG_loopback_en), c.loop ? 1u : 0u) << c.x_type << "->" << c.y_type;
        // Format, output enable and lock are checked only where loopback was switched on.
        if (!c.loop) continue;
        EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(0), KESU_CFG_loopback_format), c.format) << c.x_type;
        EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(0), KESU_CFG_output_en), c.output_en) << c.x_type;
        EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(0), KESU_CFG_arb_lock_en), 1u);
    }
    // Different addresses, a repeated producer, an unsupported producer.
    Chain a(1), b(1);
    // These shapes match, 8x64 into 8x64, so each refusal below comes from the one condition that
    // was changed.
    matrix_node(a.cfg(0), GEMM_V2_OP, 8, 16, 64);
    matrix_node(b.cfg(0), GEMM_V2_OP, 8, 64, 16);
    a.cut({1});
    a.entries_of({1});
    b.cut({1});
    b.entries_of({1});
    enable_output_local_fwd(a.cfg(0), &b.op, 0x1000, 0x2000, &a.entries[0], 1);
    EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(0), KESU_CFG_loopback_en), 0u);
    const uint8_t one = 1;
    // The addresses are equal again, so the repeat count alone, even a single extra execution,
    // keeps loopback off.
    hw_cfg_set_repeat_cnt(a.cfg(0), &one);
    enable_output_local_fwd(a.cfg(0), &b.op, 0x1000, 0x1000, &a.entries[0], 1);
    EXPECT_EQ(kesu_cfg_field_get_bits(a.cfg(0), KESU_CFG_loopback_en), 0u);
    matrix_node(a.cfg(0), CONV_DEPTHWISE_OP, 8, 16, 64);
    EXPECT_NE(out_of([&] { enable_output_local_fwd(a.cfg(0), &b.op, 0x1000, 0x1000, &a.entries[0], 1); })
                  .find("ERR enable_output_local_fwd(): unsupported op type 10"),
              std::string::npos);
}

// The sub-job driver reaches the builders of the table and sums the sizes.
HAL_RESULT fake_gemm_req(void *, kesu_hal_op_req *req, KESU_HAL_LAYER_TYPE, uint8_t is_subop, uint8_t) {
    // Different amounts for a sub-op and a full op let the test see that the flag was passed
    // through.
    req->static_mem_size += is_subop ? 100 : 200;
    req->cfg_mem_size += 128;
    // The scratch sizes are assigned, not added, unlike the sizes above. Keeping a larger earlier
    // request is therefore left to the driver.
    req->process_scratch_size = 48;
    req->init_scratch_mem_size = 8;
    if (req->alloc_coproc_mem) req->coproc_mem_size += 64;
    return HAL_SUCCESS;
}
// Sets the node count and then fails, so that the test can check that the driver passes both on to
// its caller.
HAL_RESULT fake_elem_init(kesu_hal_cfg *, KESU_HAL_LAYER_TYPE, elemwise_op *, Kesu_HAL_SimpleMemMgr *,
                          Kesu_HAL_SimpleMemMgr *, Kesu_HAL_SimpleMemMgr *, kesu_hal_op_req *, uint16_t *n, uint8_t,
                          kesu_hal_op_kesu_info *) {
    if (n) *n = 3;
    return HAL_UNSUPPORTED_PARAMETER;
}

TEST(V6Utils, SubJobDriver) {
    // Works on a copy, so the default table stays unchanged and the entries not replaced here keep
    // their usual builders.
    kesu_hal_legacy_dispatch_t t = *kesu_hal_legacy_default_table();
    t.sub.gemm_get_req = fake_gemm_req;
    t.sub.elemwise_init = fake_elem_init;
    t.sub.elemwise_get_req = nullptr;  // a type without a sizing builder
    kesu_hal_legacy_set_dispatch(&t);
    kesu_hal_op_req req{};
    req.alloc_coproc_mem = 1;
    req.process_scratch_size = 64;
    req.static_mem_size = 10;
    // Only an address is needed for the layer, since neither fake builder reads it.
    int layer = 0;
    ASSERT_EQ(kesu_hal_call_get_req_init(nullptr, &layer, KESU_HAL_GEMM_SUPER, nullptr, nullptr, nullptr, &req, GET_REQ,
                                         nullptr, 1, 1),
              HAL_SUCCESS);
    // The sub-op amount was added to what was already there: 10 + 100.
    EXPECT_EQ(req.static_mem_size, 110u);
    EXPECT_EQ(req.cfg_mem_size, 128u);
    EXPECT_EQ(req.coproc_mem_size, 64u);
    // The request started at 64 and the builder asked for 48. Scratch is shared between sub-ops
    // and not summed, so 64 remains.
    EXPECT_EQ(req.process_scratch_size, 64u);  // the larger one
    EXPECT_EQ(req.init_scratch_mem_size, 8u);
    uint16_t n = 0;
    EXPECT_EQ(kesu_hal_call_get_req_init(nullptr, &layer, KESU_HAL_ADD_SUPER, nullptr, nullptr, nullptr, &req, INIT, &n,
                                         1, 1),
              HAL_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(n, 3);
    // Two different failures: a layer type that the driver does not handle as a sub-job gives
    // HAL_FAIL, whereas a handled type whose builder entry is null gives HAL_UNSUPPORTED_LAYER.
    EXPECT_EQ(kesu_hal_call_get_req_init(nullptr, &layer, KESU_HAL_LSTM, nullptr, nullptr, nullptr, &req, GET_REQ,
                                         nullptr, 1, 1),
              HAL_FAIL);
    out_of([&] {
        EXPECT_EQ(kesu_hal_call_get_req_init(nullptr, &layer, KESU_HAL_MUL_SUPER, nullptr, nullptr, nullptr, &req,
                                             GET_REQ, nullptr, 1, 1),
                  HAL_UNSUPPORTED_LAYER);
    });
    // Puts the default dispatch back before t, whose address was handed over, goes out of scope.
    kesu_hal_legacy_set_dispatch(nullptr);
}


TEST(V6Utils, CommonConstraintsRefuseUnknownTypesAndDbncOddWidths) {
    kesu_hal_conv_wgt_metadata meta{};
    kesu_hal_tensor_t w{};
    kesu_hal_base_layer_t layer{};
    layer.weight_tensor = &w;
    // A refusal needs everything at once: DBNC compression, metadata on the weight, a width of 3,
    // 6, 10 or 12 bits, and a layer type to which the rule applies. The passing rows each drop one
    // of these; softmax and layer normalisation pass with the same weights.
    struct Case {
        KESU_HAL_LAYER_TYPE type;
        uint8_t compression, data_type;
        bool with_meta;
        HAL_RESULT want;
    } cases[] = {
        {KESU_HAL_CONVOLUTION_SUPER, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT3, true, HAL_UNSUPPORTED_PARAMETER},
        {KESU_HAL_GEMM_SUPER, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT6, true, HAL_UNSUPPORTED_PARAMETER},
        {KESU_HAL_ADD_SUPER, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT10, true, HAL_UNSUPPORTED_PARAMETER},
        {KESU_HAL_LSTM, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT12, true, HAL_UNSUPPORTED_PARAMETER},
        {KESU_HAL_GEMM_SUPER, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT8, true, HAL_SUCCESS},
        {KESU_HAL_GEMM_SUPER, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT3, false, HAL_SUCCESS},
        {KESU_HAL_GEMM_SUPER, 0, NPU_HAL_DATATYPE_INT3, true, HAL_SUCCESS},
        {KESU_HAL_SOFTMAX, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT3, true, HAL_SUCCESS},
        {KESU_HAL_LAYERNORM, DBNC_COMPRESSION, NPU_HAL_DATATYPE_INT6, true, HAL_SUCCESS},
    };
    for (const Case &c : cases) {
        meta.wgt_compression_type = c.compression;
        w.data_type = c.data_type;
        // The compression is known only through the metadata, so without it a 3-bit weight is
        // accepted.
        w.meta_info = c.with_meta ? &meta : nullptr;
        EXPECT_EQ(kesu_hal_common_constraint_check(&layer, c.type), c.want) << "type " << c.type;
    }
    // The weight still has the DBNC 6-bit setup of the last row, yet the answer concerns the layer
    // type. Global average pooling is refused here although map_HAL_layer_to_HW_op_type has a node
    // for it.
    for (KESU_HAL_LAYER_TYPE t : {KESU_HAL_GLOBAL_AVERAGE_POOL, KESU_HAL_TYPE_MAX, (KESU_HAL_LAYER_TYPE)27}) {
        const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_common_constraint_check(&layer, t), HAL_UNSUPPORTED_LAYER); });
        EXPECT_NE(out.find("ERR unsupported Layer " + std::to_string((int)t)), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test
