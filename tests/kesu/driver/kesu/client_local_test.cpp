// Client-library operations that need no driver call: cache maintenance over a
// chain, memory validation, single-address translation, callbacks, buffer
// registration, and the secure-mode configuration modify.
#include "driver_test_util.h"

// The walk follows p_next, passes over entries it has nothing to flush for, and returns at the
// first flush that fails.
TEST(ClientLocal, CacheOperationChain)
{
    EXPECT_EQ(kesu_sts_success, kesu_perform_cache_ops(nullptr));
    LowMem mem(4096);
    kesu_cmd_cache_op_t ops[4] = {};
    for (int i = 0; i < 4; i++) {
        ops[i].va = mem.bytes() + i * 256;
        ops[i].size = 256;
        ops[i].flags = 1;
        ops[i].p_next = i < 3 ? &ops[i + 1] : nullptr;
    }
    ops[0].flags = 4;  // validate only: skipped
    FakePlatform &p = fake_platform();
    // The count belongs to the shared fake platform, so only differences are compared.
    int before = p.flushes;
    EXPECT_EQ(kesu_sts_success, kesu_perform_cache_ops(ops));
    EXPECT_EQ(3, p.flushes - before);

    // The second flushing entry fails: the walk stops there.
    before = p.flushes;
    // One more flush succeeds and the next fails. ops[0] is skipped, ops[1] flushes, ops[2] fails
    // and ops[3] is not reached; the failed attempt is counted too, which makes 2.
    p.fail_flush_after = 1;
    EXPECT_EQ(kesu_sts_failure, kesu_perform_cache_ops(ops));
    EXPECT_EQ(2, p.flushes - before);
    ops[1].size = 0;
    ops[2].va = nullptr;
    before = p.flushes;
    // Only ops[3] still has an address, a size and a flushing flag, hence one flush.
    EXPECT_EQ(kesu_sts_success, kesu_perform_cache_ops(ops));
    EXPECT_EQ(1, p.flushes - before) << "entries without size or address are skipped";
}

TEST(ClientLocal, MemoryValidation)
{
    LowMem mem(4096);
    struct Row {
        size_t offset;
        uint32_t size;
        kesu_sts_t result;
    };
    // The start address decides, not the size: offset 64 passes with 100 bytes, while offset 32
    // fails with a single one. Size 0 is accepted.
    const Row rows[] = {{0, 1, kesu_sts_success}, {0, 0, kesu_sts_success}, {0, 4096, kesu_sts_success},
                        {64, 100, kesu_sts_success}, {32, 1, kesu_sts_failure}};
    for (const Row &r : rows) {
        kesu_sts_t rc = kesu_sts_success;
        const std::string out = stdout_of([&] { rc = kesu_validate_memory((uintptr_t)mem.bytes() + r.offset, r.size); });
        EXPECT_EQ(r.result, rc) << r.offset << " " << r.size;
        // The line must appear for a refused row and be absent for an accepted one.
        EXPECT_EQ(r.result != kesu_sts_success, contains(out, "validating va[")) << out;
    }
    // An address above 4 GB has no physical address.
    int on_stack = 0;
    // Where the stack lies below 4 GB the case cannot be built, so it is left out.
    if ((uintptr_t)&on_stack >= (uint64_t{1} << 32)) {
        const std::string out = stdout_of([&] { EXPECT_EQ(0u, kesu_translate_va_to_pa((uintptr_t)&on_stack, 1)); });
        EXPECT_TRUE(contains(out, "above 4 GB")) << out;
    }
    EXPECT_EQ((uint64_t)mem.addr32(128), kesu_translate_va_to_pa((uintptr_t)mem.bytes() + 128, 64));
    // Offset 16 breaks the same alignment rule as offset 32 above. The error value is 0, so
    // callers must test for it before using the address.
    EXPECT_EQ(0u, kesu_translate_va_to_pa((uintptr_t)mem.bytes() + 16, 64));
}

TEST(ClientLocal, CallbacksAndBufferRegistration)
{
    kesu_async_data_t data = {};
    int arg = 0;
    const auto cb = [](void *) {};
    // The argument is required even though this callback ignores it.
    EXPECT_EQ(kesu_sts_invalid_value, kesu_init_callback(&data, cb, nullptr));
    EXPECT_EQ(kesu_sts_invalid_value, kesu_init_callback(nullptr, cb, &arg));
    EXPECT_EQ(kesu_sts_success, kesu_init_callback(&data, cb, &arg));
    // The pointer itself is stored, so the argument must live until the callback has run.
    EXPECT_EQ(&arg, data.cb_data.cb_arg);

    LowMem mem(4096);
    EXPECT_EQ(kesu_sts_invalid_value, kesu_set_buffer_info(5, mem.p, 16));
    EXPECT_EQ(kesu_sts_invalid_value, kesu_set_buffer_info(0, nullptr, 16));
    EXPECT_EQ(kesu_sts_invalid_value, kesu_set_buffer_info(0, mem.p, 0));
    EXPECT_EQ(kesu_sts_success, kesu_set_buffer_info(2, mem.p, 16));
    EXPECT_EQ(kesu_sts_success, kesu_clear_buffer_info(2));
    EXPECT_EQ(kesu_sts_success, kesu_config_debug_features());
}

class ClientModify : public DriverTest {};

// The input address starts at the largest 28-bit value: 0xFFFFFFF + 2 = 0x10000001, and dropping
// the bits above 27 leaves 1. The output address shows a negative delta: 100 - 50 = 50.
TEST_F(ClientModify, SecureModeAddsDeltasModulo28Bits)
{
    kesu_ptr h = open_client();
    LowMem mem(128);
    auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(mem.p);
    kesu_cfg_field_set(cfg, KESU_CFG_inputAddr, 0xFFFFFFF);
    kesu_cfg_field_set(cfg, KESU_CFG_outputAddr, 100);
    // A nonzero neighbour, so that a carry out of the input address would show up as a changed
    // value.
    kesu_cfg_field_set(cfg, KESU_CFG_in_csid, 3);
    kesu_cmd_modify_config_t m = {cfg, 2, -50};
    ASSERT_EQ(kesu_sts_success, kesu_modify_cfg(h, &m));
    EXPECT_EQ(1u, kesu_cfg_field_get_bits(cfg, KESU_CFG_inputAddr));
    EXPECT_EQ(50u, kesu_cfg_field_get_bits(cfg, KESU_CFG_outputAddr));
    EXPECT_EQ(3u, kesu_cfg_field_get_bits(cfg, KESU_CFG_in_csid)) << "neighbouring bits kept";
}
