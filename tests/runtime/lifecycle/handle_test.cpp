// The handle table and the runtime block in RUNTIME_INFO.
#include <cstring>

#include "support/lifecycle_fixture.h"

namespace {

// Gives non-null pointer values 64 bytes apart (n = 1 gives address 64) with no context behind
// them. That is enough where the table only stores and returns them, but nothing may dereference
// one.
brell_ctx_t *fake_instance(uintptr_t n)
{
    return reinterpret_cast<brell_ctx_t *>(n * 64);
}

TEST(HandleTable, SizeAndCapacityFollowTheLayout)
{
    // Pins the two numbers the cases below are worked out from: 16 + 8 = 24 bytes go before the
    // first slot counts, so a table needs 32 bytes to hold one.
    static_assert(sizeof(oruh_manager_t) == 16 && ORUH_MANAGER_ALIGNMENT_SLACK == 8);
    struct Case {
        uint32_t size;
        uint32_t capacity;
    };
    // head 16 + slack 8 + 8 per slot
    const Case cases[] = {{0, 0}, {23, 0}, {24, 0}, {31, 0}, {32, 1}, {47, 2}, {48, 3}, {4040, 502}};
    // Capacity rounds down: 47 gives (47 - 24) / 8 = 2, and 4040 gives 4016 / 8 = 502. Sizes under
    // 24 must give 0 and not wrap around in the unsigned subtraction.
    for (const Case &c : cases) {
        EXPECT_EQ(oruh_manager_get_capacity_from_size(c.size), c.capacity) << c.size;
    }
    EXPECT_EQ(oruh_manager_mem_req_size(0), 24u);
    // The reverse of the capacity formula: 24 + 3 * 8 = 48, which the cases above turn back into 3
    // slots.
    EXPECT_EQ(oruh_manager_mem_req_size(3), 48u);
}

TEST(HandleTable, AddsRemovesAndUpdatesSlots)
{
    // Exactly the size for three slots. Because the memory is 8-byte aligned, the slots follow the
    // 16-byte head directly, which the address checks rely on.
    alignas(8) uint8_t memory[48];
    // One byte short of the 48 needed: creation returns null and does not fall back to fewer
    // slots.
    ASSERT_EQ(oruh_manager_create(memory, 47, 3), nullptr);
    oruh_manager_t *t = oruh_manager_create(memory, sizeof(memory), 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(t->instances), memory + 16);
    oruh_t a = oruh_manager_add(t, fake_instance(1));
    oruh_t b = oruh_manager_add(t, fake_instance(2));
    oruh_t c = oruh_manager_add(t, fake_instance(3));
    // A handle is the address of its slot, not of the instance, so the three handles are memory +
    // 16, + 24 and + 32.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(a), memory + 16);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(c), memory + 32);
    EXPECT_EQ(t->size, 3u);
    std::string out = captured_stdout([&] { EXPECT_EQ(oruh_manager_add(t, fake_instance(4)), nullptr); });
    EXPECT_NE(out.find("Failed to allocate oru handle"), std::string::npos);
    EXPECT_EQ(oruh_manager_get_oru_instance(b), fake_instance(2));

    EXPECT_EQ(oruh_manager_remove(t, b), ORU_SUCCESS);
    EXPECT_EQ(oruh_manager_get_oru_instance(b), nullptr);
    // The second removal finds the slot already empty and must fail; otherwise the size would be
    // counted down twice for one instance.
    out = captured_stdout([&] { EXPECT_EQ(oruh_manager_remove(t, b), ORU_FAIL); });
    EXPECT_NE(out.find("No oRU instance to remove from oRU handle manager"), std::string::npos);
    out = captured_stdout([&] { EXPECT_EQ(oruh_manager_update(t, b, fake_instance(5)), ORU_FAIL); });
    EXPECT_NE(out.find("Invalid oRU instance to update from oRU handle manager"), std::string::npos);
    // The emptied slot is the first one found again.
    EXPECT_EQ(oruh_manager_add(t, fake_instance(6)), b);
    EXPECT_EQ(oruh_manager_update(t, b, fake_instance(7)), ORU_SUCCESS);
    EXPECT_EQ(oruh_manager_get_oru_instance(b), fake_instance(7));

    // Handles that are not slots of this table.
    const oruh_t foreign[] = {reinterpret_cast<oruh_t>(memory + 8), reinterpret_cast<oruh_t>(memory + 40),
                              reinterpret_cast<oruh_t>(memory + 20), nullptr};
    // The slots cover offsets 16 to 39. Offset 8 lies in the head, 40 is one past the last slot,
    // and 20 is in range but between two slot starts, so both a range and an alignment check are
    // needed.
    for (oruh_t h : foreign) {
        out = captured_stdout([&] {
            EXPECT_EQ(oruh_manager_remove(t, h), ORU_FAIL);
            EXPECT_EQ(oruh_manager_update(t, h, fake_instance(8)), ORU_FAIL);
        });
        EXPECT_NE(out.find("Unknown oRU handle"), std::string::npos);
    }
    EXPECT_EQ(t->size, 3u);
}

struct Block {
    // The alignment lets the table start right behind the block without padding, and the zero fill
    // keeps the status word from reading as ready before the first set-up.
    alignas(8) uint8_t bytes[512] = {};
    oru_model_ctx_t *ctx() { return reinterpret_cast<oru_model_ctx_t *>(bytes); }
};

TEST(RuntimeBlock, SetsUpOnceAndIsShared)
{
    Block b;
    EXPECT_EQ(oru_model_ctx_init(b.ctx(), sizeof(oru_model_ctx_t) - 1), ORU_FAIL);
    EXPECT_FALSE(oru_model_ctx_initialized(b.ctx()));
    ASSERT_EQ(oru_model_ctx_init(b.ctx(), 512), ORU_SUCCESS);
    EXPECT_TRUE(oru_model_ctx_initialized(b.ctx()));
    oruh_manager_t *t = oru_model_ctx_get_oruh_manager(b.ctx());
    ASSERT_NE(t, nullptr);
    // The table takes everything behind the block but the alignment slack.
    const uint32_t piece = 512 - sizeof(oru_model_ctx_t) - ORUH_MANAGER_ALIGNMENT_SLACK;
    EXPECT_EQ(t->capacity, oruh_manager_get_capacity_from_size(piece));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(t), b.bytes + sizeof(oru_model_ctx_t));
    oruh_t h = oruh_manager_add(t, fake_instance(1));
    // Set-up must recognise a ready block and leave it alone. Building the table anew would empty
    // the slot that h points to.
    ASSERT_EQ(oru_model_ctx_init(b.ctx(), 512), ORU_SUCCESS);
    EXPECT_EQ(oru_model_ctx_get_oruh_manager(b.ctx()), t);
    EXPECT_EQ(t->size, 1u) << "a second set-up keeps the table and its slots";
    EXPECT_EQ(oruh_manager_get_oru_instance(h), fake_instance(1));
}

TEST(RuntimeBlock, BlockOfAnotherBufferIsSetUpAgain)
{
    Block first;
    ASSERT_EQ(oru_model_ctx_init(first.ctx(), 512), ORU_SUCCESS);
    // One used slot makes the copied table differ from a fresh one, so the size of 0 checked below
    // shows a rebuild.
    oruh_manager_add(first.ctx()->handle_manager, fake_instance(1));
    // A copy of the buffer (a model saved after use) carries pointers into the original.
    Block copy;
    memcpy(copy.bytes, first.bytes, sizeof(copy.bytes));
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_model_ctx_init(copy.ctx(), 512), ORU_SUCCESS); });
    EXPECT_NE(out.find("does not belong to this buffer"), std::string::npos);
    oruh_manager_t *t = copy.ctx()->handle_manager;
    EXPECT_EQ(reinterpret_cast<uint8_t *>(t), copy.bytes + sizeof(oru_model_ctx_t));
    EXPECT_EQ(t->size, 0u);
    EXPECT_EQ(copy.ctx()->oruh_model_onwer, nullptr);

    // Garbage behind a matching status word is not trusted either.
    Block garbage;
    memset(garbage.bytes, 0x5A, sizeof(garbage.bytes));
    // Everything else, pointers included, stays 0x5A bytes, so set-up must reject the table
    // pointer before reading through it.
    garbage.ctx()->status_code = ORU_MODEL_CTX_STATUS_READY;
    out = captured_stdout([&] { EXPECT_EQ(oru_model_ctx_init(garbage.ctx(), 512), ORU_SUCCESS); });
    EXPECT_NE(out.find("does not belong to this buffer"), std::string::npos);
    EXPECT_EQ(garbage.ctx()->handle_manager->size, 0u);
}

TEST(RuntimeBlock, OwnershipGoesToTheFirstAndIsClearedOnlyByIt)
{
    Block b;
    ASSERT_EQ(oru_model_ctx_init(b.ctx(), 512), ORU_SUCCESS);
    oruh_manager_t *t = b.ctx()->handle_manager;
    oruh_t first = oruh_manager_add(t, fake_instance(1));
    oruh_t second = oruh_manager_add(t, fake_instance(2));
    bool owner = false;
    EXPECT_EQ(oru_model_ctx_try_set_model_owner(b.ctx(), first, &owner), ORU_SUCCESS);
    EXPECT_TRUE(owner);
    // Losing the race for ownership is not an error: the call succeeds and reports the outcome
    // only through the flag.
    EXPECT_EQ(oru_model_ctx_try_set_model_owner(b.ctx(), second, &owner), ORU_SUCCESS);
    EXPECT_FALSE(owner);
    // Cleaning by a handle that is not the owner also succeeds but changes nothing, so a caller
    // need not know whether it owns the model.
    EXPECT_EQ(oru_model_ctx_try_clean_model_owner(b.ctx(), second), ORU_SUCCESS);
    EXPECT_EQ(b.ctx()->oruh_model_onwer, first);
    EXPECT_EQ(oru_model_ctx_try_clean_model_owner(b.ctx(), first), ORU_SUCCESS);
    EXPECT_EQ(b.ctx()->oruh_model_onwer, nullptr);
    // Ownership is not handed on when it is cleared; the second handle gets it only by asking
    // again.
    EXPECT_EQ(oru_model_ctx_try_set_model_owner(b.ctx(), second, &owner), ORU_SUCCESS);
    EXPECT_TRUE(owner);
    std::string out = captured_stdout([&] {
        EXPECT_EQ(oru_model_ctx_try_set_model_owner(nullptr, first, &owner), ORU_FAIL);
        EXPECT_EQ(oru_model_ctx_try_clean_model_owner(b.ctx(), nullptr), ORU_FAIL);
    });
    EXPECT_NE(out.find("Failed setting model owner"), std::string::npos);
    EXPECT_NE(out.find("Failed cleaning model owner"), std::string::npos);
}

}  // namespace
