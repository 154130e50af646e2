#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "KesuUbuf.h"

namespace {

// Host memory seen by a scratch buffer: a zero-filled range of fake physical
// addresses, with a log of every host transfer.
struct FakeHost {
    static constexpr uint64_t kBase = 0x10000000;
    static constexpr uint32_t kSize = 0x40000;
    std::vector<uint8_t> mem = std::vector<uint8_t>(kSize, 0);
    struct Access { bool write; uint64_t addr; uint32_t size; };
    std::vector<Access> log;
    bool failNext = false;

    bool inRange(uint64_t a, uint32_t n) const { return a >= kBase && a - kBase + n <= kSize; }
    uint8_t &at(uint64_t a) { return mem[a - kBase]; }

    static bool read(uint64_t paddr, uint32_t sz, void *buffer, void *client) {
        auto *h = static_cast<FakeHost *>(client);
        h->log.push_back({false, paddr, sz});
        if (h->failNext || !h->inRange(paddr, sz) || buffer == nullptr) {
            h->failNext = false;
            return false;
        }
        std::memcpy(buffer, &h->at(paddr), sz);
        return true;
    }
    static bool write(uint64_t paddr, uint32_t sz, void *buffer, void *client) {
        auto *h = static_cast<FakeHost *>(client);
        h->log.push_back({true, paddr, sz});
        if (h->failNext || !h->inRange(paddr, sz) || buffer == nullptr) {
            h->failNext = false;
            return false;
        }
        std::memcpy(&h->at(paddr), buffer, sz);
        return true;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + 7 * i + 1);
    }
    return v;
}

sb_config_t sbCfg(uint32_t size) { return sb_config_t{size, 1, 0}; }

class ScratchBufTest : public testing::Test {
protected:
    void SetUp() override {
        sb.setIOHelper(FakeHost::read, FakeHost::write, &host);
        ASSERT_EQ(sb.setConfig(sbCfg(4096)), UBUF_SUCCESS);
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        sb.clear(kClient); // leave no open window behind
        testing::internal::GetCapturedStdout();
    }
    std::vector<uint8_t> read(uint64_t addr, uint32_t n, uint8_t client, bool flag, ubuf_result_t expect = UBUF_SUCCESS) {
        std::vector<uint8_t> out(n, 0xEE);
        EXPECT_EQ(sb.memRead(addr, out.data(), n, client, flag), expect);
        return out;
    }
    ubuf_tag_t tag() {
        ubuf_tag_t t{};
        EXPECT_EQ(sb.get_tag(&t), UBUF_SUCCESS);
        return t;
    }

    static constexpr uint8_t kClient = 5;
    static constexpr uint64_t kB = FakeHost::kBase + 0x1000; // 64-byte boundary
    FakeHost host;
    ScratchBuf sb;
};

TEST_F(ScratchBufTest, FirstWriteOpensWindowAndStaysOutOfHostMemory) {
    auto data = pattern(100, 1);
    ASSERT_EQ(sb.memWrite(kB + 16, data.data(), 100, kClient, true), UBUF_SUCCESS);
    ubuf_tag_t t = tag();
    EXPECT_EQ(t.valid, 1u);
    EXPECT_EQ(t.client_id, kClient);
    EXPECT_EQ(uint64_t(t.start_addr_bit33_6) << 6, kB);
    EXPECT_EQ(uint64_t(t.end_addr_bit33_6) << 6, kB + 128);
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(read(kB + 16, 100, kClient, true), data);
    EXPECT_TRUE(host.log.empty());
    for (uint64_t a = kB; a < kB + 128; ++a) {
        ASSERT_EQ(host.at(a), 0) << a - kB;
    }
    EXPECT_EQ(sb.get_mem_stats().total_sb_write_bytes, 100u);
    EXPECT_EQ(sb.get_mem_stats().total_sb_read_bytes, 100u);
    EXPECT_EQ(sb.get_mem_stats().total_ddr_write_bytes, 0u);
}

TEST_F(ScratchBufTest, OtherClientOrNoFlagReadsHostMemory) {
    auto data = pattern(100, 1);
    sb.memWrite(kB + 16, data.data(), 100, kClient, true);
    for (uint64_t a = kB + 16; a < kB + 116; ++a) {
        host.at(a) = 0x5A;
    }
    const std::vector<uint8_t> hostBytes(100, 0x5A);
    EXPECT_EQ(read(kB + 16, 100, kClient + 1, true), hostBytes);
    EXPECT_EQ(read(kB + 16, 100, kClient, false), hostBytes);
    ASSERT_EQ(host.log.size(), 2u);
    EXPECT_EQ(sb.get_mem_stats().total_ddr_read_bytes, 200u);
}

TEST_F(ScratchBufTest, OtherClientOrNoFlagWritesHostMemory) {
    auto mine = pattern(64, 1);
    sb.memWrite(kB, mine.data(), 64, kClient, true);
    auto other = pattern(64, 9);
    EXPECT_EQ(sb.memWrite(kB, other.data(), 64, kClient + 1, true), UBUF_SUCCESS);
    EXPECT_EQ(sb.memWrite(kB, other.data(), 64, kClient, false), UBUF_SUCCESS);
    EXPECT_EQ(host.log.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(&host.at(kB), &host.at(kB) + 64), other);
    EXPECT_EQ(read(kB, 64, kClient, true), mine); // the window kept its bytes
}

TEST_F(ScratchBufTest, WriteStraddlingLowEdgeSplits) {
    auto first = pattern(64, 1);
    sb.memWrite(kB, first.data(), 64, kClient, true);
    auto data = pattern(48, 3);
    ASSERT_EQ(sb.memWrite(kB - 16, data.data(), 48, kClient, true), UBUF_SUCCESS);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_TRUE(host.log[0].write);
    EXPECT_EQ(host.log[0].addr, kB - 16);
    EXPECT_EQ(host.log[0].size, 16u);
    EXPECT_EQ(std::vector<uint8_t>(&host.at(kB - 16), &host.at(kB)), std::vector<uint8_t>(data.begin(), data.begin() + 16));
    // The whole range reads back through the window for its owner.
    EXPECT_EQ(read(kB - 16, 48, kClient, true), data);
    EXPECT_EQ(uint64_t(tag().start_addr_bit33_6) << 6, kB); // the window does not move down
}

TEST_F(ScratchBufTest, WriteStraddlingHighEdgeSplits) {
    auto first = pattern(8, 1);
    sb.memWrite(kB, first.data(), 8, kClient, true);
    const uint64_t top = kB + 4096;
    auto data = pattern(96, 5);
    ASSERT_EQ(sb.memWrite(top - 32, data.data(), 96, kClient, true), UBUF_SUCCESS);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].addr, top);
    EXPECT_EQ(host.log[0].size, 64u);
    EXPECT_EQ(uint64_t(tag().end_addr_bit33_6) << 6, top);
    EXPECT_EQ(read(top - 32, 96, kClient, true), data);
    EXPECT_EQ(sb.get_mem_stats().total_sb_write_bytes, 8u + 32u);
    EXPECT_EQ(sb.get_mem_stats().total_ddr_write_bytes, 64u);
}

TEST_F(ScratchBufTest, ReadBeyondWrittenEndComesFromHost) {
    auto data = pattern(100, 1);
    sb.memWrite(kB + 16, data.data(), 100, kClient, true); // end kB + 128
    host.at(kB + 128) = 0x77;
    host.at(kB + 200) = 0x78;
    auto tail = read(kB + 128, 100, kClient, true); // inside the buffer size, past the written end
    EXPECT_EQ(tail[0], 0x77);
    EXPECT_EQ(tail[72], 0x78);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].addr, kB + 128);

    // A read straddling the written end: array part, then host part.
    host.log.clear();
    auto both = read(kB + 100, 40, kClient, true);
    EXPECT_EQ(std::vector<uint8_t>(both.begin(), both.begin() + 16), std::vector<uint8_t>(data.begin() + 84, data.end()));
    EXPECT_EQ(both[16], 0); // written-window byte never written: zero
    EXPECT_EQ(both[28], 0x77);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].addr, kB + 128);
    EXPECT_EQ(host.log[0].size, 12u);
}

TEST_F(ScratchBufTest, UnwrittenBytesInsideWindowReadAsZero) {
    auto data = pattern(8, 1);
    sb.memWrite(kB + 40, data.data(), 8, kClient, true); // window kB .. kB + 64
    for (uint64_t a = kB; a < kB + 64; ++a) {
        host.at(a) = 0xCC;
    }
    auto all = read(kB, 64, kClient, true);
    for (int i = 0; i < 64; ++i) {
        if (i >= 40 && i < 48) {
            EXPECT_EQ(all[i], data[i - 40]);
        } else {
            EXPECT_EQ(all[i], 0) << i;
        }
    }
}

TEST_F(ScratchBufTest, ReadStraddlingLowEdge) {
    auto data = pattern(64, 2);
    sb.memWrite(kB, data.data(), 64, kClient, true);
    host.at(kB - 1) = 0x99;
    auto got = read(kB - 8, 16, kClient, true);
    EXPECT_EQ(got[7], 0x99);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), std::vector<uint8_t>(data.begin(), data.begin() + 8));
}

TEST_F(ScratchBufTest, ConfigSizeLimits) {
    ScratchBuf fresh;
    struct Case { uint32_t size; ubuf_result_t result; };
    const Case cases[] = {{0x800000, UBUF_SUCCESS}, {0x800000 + 64, UBUF_FAIL}, {100, UBUF_FAIL}, {0, UBUF_FAIL},
                          {64, UBUF_SUCCESS},       {0x80000000u, UBUF_FAIL},    {0xFFFFFFC0u, UBUF_FAIL}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(fresh.setConfig(sbCfg(c.size)), c.result) << c.size;
        std::string out = testing::internal::GetCapturedStdout();
        if (c.result == UBUF_FAIL) {
            EXPECT_EQ(out.rfind("ZUDE: ERROR: setConfig:", 0), 0u) << out;
            EXPECT_NE(out.find("UBUF size [" + std::to_string(c.size) + "] is not valid\n"), std::string::npos) << out;
        }
    }
    // Disabled configuration: success, nothing changes.
    EXPECT_EQ(fresh.setConfig(sb_config_t{100, 0, 0}), UBUF_SUCCESS);
}

TEST_F(ScratchBufTest, ReconfigureRefusedWhileWindowOpen) {
    auto data = pattern(4, 1);
    sb.memWrite(kB, data.data(), 4, kClient, true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sb.setConfig(sbCfg(8192)), UBUF_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning UBUF is being configured without clearing"),
              std::string::npos);
    sb.clear(kClient);
    EXPECT_EQ(sb.setConfig(sbCfg(8192)), UBUF_SUCCESS);
}

TEST_F(ScratchBufTest, ClearKeepsClientIdAndContents) {
    auto data = pattern(32, 4);
    sb.memWrite(kB + 64, data.data(), 32, kClient, true);
    EXPECT_EQ(sb.clear(kClient), UBUF_SUCCESS);
    ubuf_tag_t t = tag();
    EXPECT_EQ(t.valid, 0u);
    EXPECT_EQ(t.start_addr_bit33_6, 0u);
    EXPECT_EQ(t.end_addr_bit33_6, 0u);
    EXPECT_EQ(t.client_id, kClient);
    EXPECT_EQ(sb.get_mem_stats().total_sb_write_bytes, 0u);
    // No window: the owner's scratch read now goes to host memory.
    host.log.clear();
    read(kB + 64, 32, kClient, true);
    EXPECT_EQ(host.log.size(), 1u);
    // A new window at the same start sees the old array bytes (contents stay).
    uint8_t one = 0xAB;
    sb.memWrite(kB + 64, &one, 1, kClient, true);
    auto got = read(kB + 64, 32, kClient, true);
    EXPECT_EQ(got[0], 0xAB);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), std::vector<uint8_t>(data.begin() + 1, data.end()));
}

TEST_F(ScratchBufTest, ClearByOtherClientWarnsAndClears) {
    uint8_t b = 1;
    sb.memWrite(kB, &b, 1, kClient, true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sb.clear(9), UBUF_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ZUDE: ERROR: clear:"), std::string::npos) << out;
    EXPECT_NE(out.find("Clear is issues by different client id 9 configured client id 5\n"), std::string::npos) << out;
    EXPECT_EQ(tag().valid, 0u);
}

TEST_F(ScratchBufTest, HostCopyFailureIsReported) {
    uint8_t buf[16] = {};
    host.failNext = true;
    EXPECT_EQ(sb.memRead(kB, buf, 16, kClient, false), UBUF_FAIL);
    host.failNext = true;
    EXPECT_EQ(sb.memWrite(kB, buf, 16, kClient, false), UBUF_FAIL);
    // A failing host part of a split transfer fails the transfer; the array part is still done.
    sb.memWrite(kB, buf, 16, kClient, true);
    host.failNext = true;
    std::vector<uint8_t> data = pattern(32, 3);
    EXPECT_EQ(sb.memWrite(kB - 16, data.data(), 32, kClient, true), UBUF_FAIL);
    EXPECT_EQ(read(kB, 16, kClient, true), std::vector<uint8_t>(data.begin() + 16, data.end()));
}

TEST_F(ScratchBufTest, NullBufferIntoWindowFails) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(sb.memWrite(kB, nullptr, 16, kClient, true), UBUF_FAIL);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ZUDE: ERROR: copy_bytes:"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: invalid parameters!\n"), std::string::npos) << out;
}

TEST_F(ScratchBufTest, DisabledBufferPassesEverythingToHost) {
    ScratchBuf off;
    off.setIOHelper(FakeHost::read, FakeHost::write, &host);
    auto data = pattern(64, 1);
    EXPECT_EQ(off.memWrite(kB, data.data(), 64, kClient, true), UBUF_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(&host.at(kB), &host.at(kB) + 64), data);
    ubuf_tag_t t{};
    off.get_tag(&t);
    EXPECT_EQ(t.valid, 0u);
    EXPECT_EQ(off.get_mem_stats().total_ddr_write_bytes, 64u);
}

// The owner's scratch transfers behave like plain memory, whatever the split,
// while host memory never sees the bytes that landed in the window.
TEST_F(ScratchBufTest, OwnerSeesPlainMemoryDifferential) {
    std::mt19937 rng(104);
    std::vector<uint8_t> reference(FakeHost::kSize, 0);
    const uint64_t lo = kB - 1024;
    for (int step = 0; step < 3000; ++step) {
        uint64_t addr = lo + rng() % 6144;
        uint32_t n = 1 + rng() % 300;
        if (rng() % 2) {
            std::vector<uint8_t> data(n);
            for (auto &b : data) {
                b = static_cast<uint8_t>(rng());
            }
            ASSERT_EQ(sb.memWrite(addr, data.data(), n, kClient, true), UBUF_SUCCESS);
            std::memcpy(&reference[addr - FakeHost::kBase], data.data(), n);
        } else {
            std::vector<uint8_t> got(n);
            ASSERT_EQ(sb.memRead(addr, got.data(), n, kClient, true), UBUF_SUCCESS);
            ASSERT_EQ(0, std::memcmp(got.data(), &reference[addr - FakeHost::kBase], n)) << step;
        }
    }
    ubuf_tag_t t = tag();
    const uint64_t start = uint64_t(t.start_addr_bit33_6) << 6;
    for (uint64_t a = start; a < start + 4096; ++a) {
        ASSERT_EQ(host.at(a), 0) << a - start;
    }
    for (uint64_t a = lo; a < start; ++a) {
        ASSERT_EQ(host.at(a), reference[a - FakeHost::kBase]);
    }
}

TEST(UbufTag, WordLayoutRoundTrip) {
    ubuf_tag_t t{0x2A, 0x0ABCDEF1, 0x0123456, 1, 0};
    uint64_t w = t.toWord();
    EXPECT_EQ(w & 0x3F, 0x2Au);
    EXPECT_EQ((w >> 6) & 0x0FFFFFFF, 0x0ABCDEF1u);
    EXPECT_EQ((w >> 34) & 0x0FFFFFFF, 0x0123456u);
    EXPECT_EQ((w >> 62) & 1, 1u);
    EXPECT_EQ(w >> 63, 0u);
    ubuf_tag_t back = ubuf_tag_t::fromWord(w);
    EXPECT_EQ(back.client_id, t.client_id);
    EXPECT_EQ(back.end_addr_bit33_6, t.end_addr_bit33_6);
    EXPECT_EQ(back.start_addr_bit33_6, t.start_addr_bit33_6);
    EXPECT_EQ(back.valid, t.valid);
}

TEST(UbufTag, AddressBits6To33) {
    ScratchBuf sb;
    FakeHost host;
    sb.setIOHelper(FakeHost::read, FakeHost::write, &host);
    sb.setConfig(sbCfg(128));
    // A window above 4 GB: only address bits 6-33 reach the tag.
    const uint64_t paddr = 0x3'0000'1040ull;
    uint8_t b = 1;
    sb.memWrite(paddr, &b, 1, 63, true);
    ubuf_tag_t t{};
    sb.get_tag(&t);
    EXPECT_EQ(t.start_addr_bit33_6, static_cast<uint32_t>((paddr >> 6) & 0x0FFFFFFF));
    EXPECT_EQ(t.end_addr_bit33_6, static_cast<uint32_t>(((paddr + 64) >> 6) & 0x0FFFFFFF));
    EXPECT_EQ(t.client_id, 63u);
    sb.clear(63);
}

// ---------------------------------------------------------------------------
// The unified buffer

ubuf_config_t coreCfg(uint64_t sbStart, uint32_t sbSize, uint32_t enable = 1) {
    return ubuf_config_t{0x07E00000, 0xC0000, sb_config_t{sbSize, enable, sbStart}};
}

TEST(KesuUbufTest, WindowMustLieInsideUnifiedBuffer) {
    KesuUbuf ubuf;
    struct Case { uint64_t start; uint32_t size; ubuf_result_t result; };
    const Case cases[] = {
        {0x07E00000, 0xC0000, UBUF_SUCCESS},      // the whole unified buffer
        {0x07E00000 - 64, 4096, UBUF_FAIL},       // starts below it
        {0x07E00000 + 0xC0000 - 4096, 4096, UBUF_SUCCESS},
        {0x07E00000 + 0xC0000 - 4096, 4160, UBUF_FAIL}, // ends past it
        {0xFFFFFFFFFFFFFFC0ull, 4096, UBUF_FAIL}, // end would wrap
    };
    for (const Case &c : cases) {
        ubuf_config_t cfg = coreCfg(c.start, c.size);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ubuf.setConfig(SB_0, &cfg), c.result) << std::hex << c.start;
        std::string out = testing::internal::GetCapturedStdout();
        if (c.result == UBUF_FAIL) {
            EXPECT_NE(out.find("Invalid SB config for SB 0\n"), std::string::npos) << out;
        }
    }
    ubuf_config_t disabled = coreCfg(0, 100, 0);
    EXPECT_EQ(ubuf.setConfig(SB_1, &disabled), UBUF_SUCCESS);
    ubuf_config_t badSize = coreCfg(0x07E00000, 100);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ubuf.setConfig(SB_1, &badSize), UBUF_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to configure SB 1\n"), std::string::npos);
}

TEST(KesuUbufTest, CoresHaveSeparateScratchBuffers) {
    KesuUbuf ubuf;
    FakeHost host0, host1;
    ubuf.setIOHelper(SB_0, FakeHost::read, FakeHost::write, &host0);
    ubuf.setIOHelper(SB_1, FakeHost::read, FakeHost::write, &host1);
    ubuf_config_t cfg = coreCfg(0x07E00000, 4096);
    ASSERT_EQ(ubuf.setConfig(SB_0, &cfg), UBUF_SUCCESS);
    ASSERT_EQ(ubuf.setConfig(SB_1, &cfg), UBUF_SUCCESS);
    const uint64_t a = FakeHost::kBase + 0x2000;
    auto d0 = pattern(64, 10), d1 = pattern(64, 20);
    ubuf.memWrite(SB_0, a, d0.data(), 64, 3, true);
    ubuf.memWrite(SB_1, a, d1.data(), 64, 3, true);
    std::vector<uint8_t> g0(64), g1(64);
    ubuf.memRead(SB_0, a, g0.data(), 64, 3, true);
    ubuf.memRead(SB_1, a, g1.data(), 64, 3, true);
    EXPECT_EQ(g0, d0);
    EXPECT_EQ(g1, d1);
    EXPECT_TRUE(host0.log.empty());
    EXPECT_TRUE(host1.log.empty());
    ubuf_tag_t t0{}, t1{};
    ubuf.clear(SB_0, 3);
    ubuf.get_tag(SB_0, &t0);
    ubuf.get_tag(SB_1, &t1);
    EXPECT_EQ(t0.valid, 0u);
    EXPECT_EQ(t1.valid, 1u);
    sb_mem_stats_t s1{};
    ASSERT_EQ(ubuf.get_mem_stats(SB_1, &s1), UBUF_SUCCESS);
    EXPECT_EQ(s1.total_sb_write_bytes, 64u);
    ubuf.clear(SB_1, 3);
}

TEST(KesuUbufTest, InvalidScratchBufferIdRefused) {
    KesuUbuf ubuf;
    uint8_t buf[4] = {};
    ubuf_tag_t t{};
    ubuf_config_t cfg = coreCfg(0x07E00000, 4096);
    for (ScratchBufId_t id : {MAX_NUM_SB, ANY_SB}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ubuf.setConfig(id, &cfg), UBUF_FAIL);
        EXPECT_EQ(ubuf.memWrite(id, 0x1000, buf, 4, 0, true), UBUF_FAIL);
        EXPECT_EQ(ubuf.memRead(id, 0x1000, buf, 4, 0, true), UBUF_FAIL);
        EXPECT_EQ(ubuf.clear(id, 0), UBUF_FAIL);
        EXPECT_EQ(ubuf.get_tag(id, &t), UBUF_FAIL);
        EXPECT_EQ(ubuf.setIOHelper(id, memRead_int, memWrite_int, nullptr), UBUF_FAIL);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Invalid SB id"), std::string::npos);
    }
}

TEST(KesuUbufTest, DefaultHostFunctionsUseHostAddresses) {
    KesuUbuf ubuf;
    std::vector<uint8_t> hostMem(256, 0);
    const uint64_t a = reinterpret_cast<uintptr_t>(hostMem.data());
    auto data = pattern(100, 3);
    EXPECT_EQ(ubuf.memWrite(SB_1, a + 10, data.data(), 100, 0, false), UBUF_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(hostMem.begin() + 10, hostMem.begin() + 110), data);
    std::vector<uint8_t> got(100);
    EXPECT_EQ(ubuf.memRead(SB_1, a + 10, got.data(), 100, 0, false), UBUF_SUCCESS);
    EXPECT_EQ(got, data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ubuf.memRead(SB_1, 0, got.data(), 100, 0, false), UBUF_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: invalid parameters!"), std::string::npos);
}

TEST(CopyBytes, RefusesNullAndOverlap) {
    uint8_t buf[64] = {};
    for (int i = 0; i < 64; ++i) {
        buf[i] = static_cast<uint8_t>(i);
    }
    struct Case { uint8_t *src; uint8_t *dst; uint32_t size; bool ok; };
    const Case cases[] = {
        {buf, buf + 32, 32, true},   {buf + 32, buf, 32, true}, {buf, buf + 31, 32, false},
        {buf + 31, buf, 32, false},  {buf, buf, 1, false},      {nullptr, buf, 4, false},
        {buf, nullptr, 4, false},    {buf, buf + 1, 0, true},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(copy_bytes(c.src, c.dst, c.size), c.ok);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.empty(), c.ok) << out;
        if (!c.ok) {
            EXPECT_EQ(out.rfind("ZUDE: ERROR: copy_bytes:", 0), 0u) << out;
        }
    }
    EXPECT_EQ(buf[40], 8); // the first case copied buf[0..32) to buf[32..64)
}

TEST(KesuUbufInstance, OneProcessWideInstance) {
    KesuUbuf *seen[8] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] { seen[i] = KesuUbuf::get_instance(); });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i], seen[0]);
    }
}

// Each core's worker uses its own scratch buffer of the shared instance.
TEST(KesuUbufInstance, TwoCoresConcurrently) {
    KesuUbuf *ubuf = KesuUbuf::get_instance();
    FakeHost hosts[2];
    auto worker = [ubuf, &hosts](ScratchBufId_t id) {
        ubuf->setIOHelper(id, FakeHost::read, FakeHost::write, &hosts[id]);
        ubuf_config_t cfg = coreCfg(0x07E00000, 8192);
        ASSERT_EQ(ubuf->setConfig(id, &cfg), UBUF_SUCCESS);
        for (int round = 0; round < 200; ++round) {
            auto data = pattern(512, static_cast<uint8_t>(round + 50 * id));
            const uint64_t a = FakeHost::kBase + 0x4000 + 64 * (round % 16);
            ASSERT_EQ(ubuf->memWrite(id, a, data.data(), 512, 7, true), UBUF_SUCCESS);
            std::vector<uint8_t> got(512);
            ASSERT_EQ(ubuf->memRead(id, a, got.data(), 512, 7, true), UBUF_SUCCESS);
            ASSERT_EQ(got, data);
            ASSERT_EQ(ubuf->clear(id, 7), UBUF_SUCCESS);
        }
        EXPECT_TRUE(hosts[id].log.empty());
    };
    std::thread t0(worker, SB_0), t1(worker, SB_1);
    t0.join();
    t1.join();
}

} // namespace

namespace {

// A job start of core `sb`, as the node walker makes it.
ubuf_result_t startJob(KesuUbuf &ubuf, ScratchBufId_t sb, FakeHost &host) {
    return ubuf.setIOHelper(sb, FakeHost::read, FakeHost::write, &host);
}

} // namespace

// A client that closes with data in a scratch buffer leaves nothing a later
// client under the same id can read: the next job of the core starts without
// the window, and its reads of those addresses come from host memory.
TEST(KesuUbufClientClose, WindowOfClosedClientIsGoneAtNextJob) {
    KesuUbuf ubuf;
    FakeHost host;
    ubuf_config_t cfg = coreCfg(0x07E00000, 4096);
    for (ScratchBufId_t sb : {SB_0, SB_1}) {
        SCOPED_TRACE(sb);
        ASSERT_EQ(startJob(ubuf, sb, host), UBUF_SUCCESS);
        ASSERT_EQ(ubuf.setConfig(sb, &cfg), UBUF_SUCCESS);
        const uint64_t a = FakeHost::kBase + 0x1000;
        auto secret = pattern(128, 40);
        ubuf.memWrite(sb, a, secret.data(), 128, 7, true);
        // Another client closing changes nothing.
        ubuf.clientClosed(9);
        ASSERT_EQ(startJob(ubuf, sb, host), UBUF_SUCCESS);
        std::vector<uint8_t> got(128);
        ubuf.memRead(sb, a, got.data(), 128, 7, true);
        EXPECT_EQ(got, secret);
        // The owner closes; its id is given to a new client.
        ubuf.clientClosed(7);
        ASSERT_EQ(startJob(ubuf, sb, host), UBUF_SUCCESS);
        ubuf_tag_t t{};
        ubuf.get_tag(sb, &t);
        EXPECT_EQ(t.valid, 0u);
        host.log.clear();
        ubuf.memRead(sb, a, got.data(), 128, 7, true);
        EXPECT_EQ(got, std::vector<uint8_t>(128, 0)); // the host memory, untouched
        EXPECT_EQ(host.log.size(), 1u);
        // The new client configures the buffer without a refusal.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ubuf.setConfig(sb, &cfg), UBUF_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A job start of core `sb` for a job of client `client`, as the node walker
// makes it: host functions installed, then the job's client admitted.
ubuf_result_t startClientJob(KesuUbuf &ubuf, ScratchBufId_t sb, FakeHost &host, uint8_t client) {
    const ubuf_result_t r = startJob(ubuf, sb, host);
    return r != UBUF_SUCCESS ? r : ubuf.admitJob(sb, client);
}

// Core 0 configured for 4096 bytes and holding a window of client 3 (64
// bytes written); client 4 then asks for 8192 bytes, which the open window
// refuses. Standard output is being captured on return.
void refuseClient4sConfig(KesuUbuf &ubuf, FakeHost &host) {
    ubuf_config_t first = coreCfg(0x07E00000, 4096), second = coreCfg(0x07E00000, 8192);
    ASSERT_EQ(startClientJob(ubuf, SB_0, host, 3), UBUF_SUCCESS);
    ASSERT_EQ(ubuf.setConfig(SB_0, &first), UBUF_SUCCESS);
    auto data = pattern(64, 1);
    ubuf.memWrite(SB_0, FakeHost::kBase, data.data(), 64, 3, true);
    testing::internal::CaptureStdout();
    ubuf.setConfigClient(4);
    EXPECT_EQ(ubuf.setConfig(SB_0, &second), UBUF_FAIL);
    ubuf.setConfigClient(KesuUbuf::kNoClient);
}

// Writes 8192 bytes from the window's start as `client` and expects core 0's
// window to take `bytes` of them.
void expectWindowTakes(KesuUbuf &ubuf, uint8_t client, uint64_t bytes) {
    std::vector<uint8_t> big(8192, 0x5A);
    ubuf.memWrite(SB_0, FakeHost::kBase, big.data(), 8192, client, true);
    sb_mem_stats_t s{};
    ASSERT_EQ(ubuf.get_mem_stats(SB_0, &s), UBUF_SUCCESS);
    EXPECT_EQ(s.total_sb_write_bytes, bytes);
}

// A configuration the scratch buffer refuses for a client is kept: that
// client's job starts try it again and fail with a line while it stays
// refused; other clients' jobs run on the configuration in place. Once
// accepted (the window cleared), jobs run on the new configuration.
TEST(KesuUbufClientClose, RefusedConfigurationFailsAskersJobsUntilAccepted) {
    KesuUbuf ubuf;
    FakeHost host;
    ASSERT_NO_FATAL_FAILURE(refuseClient4sConfig(ubuf, host));
    for (int job = 0; job < 2; ++job) {
        EXPECT_EQ(startClientJob(ubuf, SB_0, host, 4), UBUF_FAIL);
        // The client owning the window and any other client still run.
        EXPECT_EQ(startClientJob(ubuf, SB_0, host, 3), UBUF_SUCCESS);
        EXPECT_EQ(startClientJob(ubuf, SB_0, host, 9), UBUF_SUCCESS);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SB 0 keeps the configuration client 4 asked for refused: job not run"), std::string::npos)
        << out;
    // The other core is not affected.
    EXPECT_EQ(startClientJob(ubuf, SB_1, host, 4), UBUF_SUCCESS);
    testing::internal::CaptureStdout();
    ubuf.clear(SB_0, 3);
    EXPECT_EQ(startClientJob(ubuf, SB_0, host, 4), UBUF_SUCCESS);
    testing::internal::GetCapturedStdout();
    // The retried configuration holds: 8192 bytes of window.
    ASSERT_NO_FATAL_FAILURE(expectWindowTakes(ubuf, 4, 8192));
    ubuf.clear(SB_0, 4);
}

// A refused configuration ends with the client that asked for it: after its
// close no job start is refused, for any client and whatever id comes next.
TEST(KesuUbufClientClose, RefusedConfigurationEndsWhenItsClientCloses) {
    KesuUbuf ubuf;
    FakeHost host;
    ASSERT_NO_FATAL_FAILURE(refuseClient4sConfig(ubuf, host));
    EXPECT_EQ(startClientJob(ubuf, SB_0, host, 4), UBUF_FAIL);
    ubuf.clientClosed(4);
    int refused = 0;
    for (int job = 0; job < 20; ++job) {
        for (uint8_t client : {3, 4, 9}) {
            refused += startClientJob(ubuf, SB_0, host, client) != UBUF_SUCCESS;
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused, 0);
    // The configuration in place is still the first one: 4096 bytes of window.
    testing::internal::CaptureStdout();
    ubuf.clear(SB_0, 3);
    ASSERT_NO_FATAL_FAILURE(expectWindowTakes(ubuf, 3, 4096));
    ubuf.clear(SB_0, 3);
    testing::internal::GetCapturedStdout();
}

// A configuration the driver writes on its own (no client) and the buffer
// refuses leaves the one in place and holds back no job.
TEST(KesuUbufClientClose, RefusedConfigurationOfNoClientHoldsNoJob) {
    KesuUbuf ubuf;
    FakeHost host;
    ubuf_config_t bad = coreCfg(0x07E00000, 100);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ubuf.setConfig(SB_0, &bad), UBUF_FAIL);
    testing::internal::GetCapturedStdout();
    for (uint8_t client : {0, 3}) {
        EXPECT_EQ(startClientJob(ubuf, SB_0, host, client), UBUF_SUCCESS);
    }
}

// The bytes a client leaves in the array are gone once it closes: a later
// client under the same id that opens a window at the same place reads zeros
// wherever it reads before writing (the tail of its 64-byte line, the gaps
// between its writes), whether the first client cleared its window or not.
TEST(KesuUbufClientClose, ClosedClientsBytesAreZeroed) {
    for (bool clearedFirst : {false, true}) {
        SCOPED_TRACE(clearedFirst);
        KesuUbuf ubuf;
        FakeHost host;
        ubuf_config_t cfg = coreCfg(0x07E00000, 4096);
        ASSERT_EQ(startClientJob(ubuf, SB_0, host, 7), UBUF_SUCCESS);
        ASSERT_EQ(ubuf.setConfig(SB_0, &cfg), UBUF_SUCCESS);
        const uint64_t a = FakeHost::kBase + 0x1000;
        auto secret = pattern(512, 40);
        ubuf.memWrite(SB_0, a, secret.data(), 512, 7, true);
        if (clearedFirst) ubuf.clear(SB_0, 7);
        ubuf.clientClosed(7);
        ASSERT_EQ(startClientJob(ubuf, SB_0, host, 7), UBUF_SUCCESS);
        // The new client writes 10 bytes at a + 0 and 10 at a + 300, then
        // reads the 512 bytes back: its window starts where the first one did.
        auto mine = pattern(10, 99);
        ubuf.memWrite(SB_0, a, mine.data(), 10, 7, true);
        ubuf.memWrite(SB_0, a + 300, mine.data(), 10, 7, true);
        std::vector<uint8_t> got(512, 0xEE);
        ubuf.memRead(SB_0, a, got.data(), 512, 7, true);
        size_t leaked = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const bool written = i < 10 || (i >= 300 && i < 310);
            if (!written && got[i] == secret[i] && secret[i] != 0) ++leaked;
            if (written) {
                EXPECT_EQ(got[i], mine[i % 100]) << i;
            }
        }
        EXPECT_EQ(leaked, 0u);
        EXPECT_GT(std::count(got.begin() + 10, got.begin() + 300, 0), 280);  // read from the array, zeroed
        testing::internal::CaptureStdout();
        ubuf.clear(SB_0, 7);
        testing::internal::GetCapturedStdout();
    }
}

// Another live client that opens a window where one was cleared reads none of
// the first client's bytes either.
TEST(KesuUbufClientClose, OtherClientsWindowStartsWithoutTheirBytes) {
    KesuUbuf ubuf;
    FakeHost host;
    ubuf_config_t cfg = coreCfg(0x07E00000, 4096);
    ASSERT_EQ(startClientJob(ubuf, SB_0, host, 7), UBUF_SUCCESS);
    ASSERT_EQ(ubuf.setConfig(SB_0, &cfg), UBUF_SUCCESS);
    const uint64_t a = FakeHost::kBase + 0x1000;
    auto secret = pattern(256, 40);
    ubuf.memWrite(SB_0, a, secret.data(), 256, 7, true);
    ubuf.clear(SB_0, 7);
    ASSERT_EQ(startClientJob(ubuf, SB_0, host, 8), UBUF_SUCCESS);
    auto mine = pattern(16, 3);
    ubuf.memWrite(SB_0, a + 200, mine.data(), 16, 8, true);
    std::vector<uint8_t> got(256, 0xEE);
    ubuf.memRead(SB_0, a, got.data(), 256, 8, true);
    for (size_t i = 0; i < 256; ++i) {
        if (i >= 200 && i < 216) {
            EXPECT_EQ(got[i], mine[i - 200]) << i;
        } else {
            EXPECT_EQ(got[i], 0) << i;  // host memory below the window, zeros in it
        }
    }
    // The same client reopening keeps reading its own bytes.
    ubuf.clear(SB_0, 8);
    ubuf.memWrite(SB_0, a + 250, mine.data(), 1, 8, true);
    std::vector<uint8_t> again(16, 0xEE);
    ubuf.memRead(SB_0, a + 200, again.data(), 16, 8, true);
    EXPECT_EQ(again, mine);
    ubuf.clear(SB_0, 8);
}
