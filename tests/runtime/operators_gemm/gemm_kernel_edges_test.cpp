// The narrow product kernels at the edges of their blocks: partial row and
// column blocks, lengths around the vector width and the exact-sum chunk,
// overlapping and padded rows, strided results, type extremes across a full
// chunk and the rounding shifts, for s16 x s8, s8 x s8 and s8 x s16. Every
// operand ends just before an inaccessible page, so a read or write of one
// element past it fails in every build, and every result is checked against
// a plain 64-bit loop.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "oru_op_gemm.h"

namespace gemm_kernel_edges {
namespace {

// Bytes that end exactly at an inaccessible page.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes + page - 1) / page * page + page;
        void *p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        base_ = static_cast<uint8_t *>(p);
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
            munmap(base_, span_);
            base_ = nullptr;
            return;
        }
        data_ = base_ + span_ - page - bytes;
    }
    ~GuardedBytes()
    {
        if (base_ != nullptr) {
            munmap(base_, span_);
        }
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    template <typename T>
    T *as() const
    {
        return reinterpret_cast<T *>(data_);
    }
    bool ok() const { return data_ != nullptr; }

private:
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t span_ = 0;
};

// The sum after the rounding shift (right, rounding half up, or left), then
// saturated to 32 bits; 128-bit arithmetic, so no shift can overflow it.
int32_t expected_result(int64_t sum, int shift)
{
    __int128 s = sum;
    if (shift > 0) {
        s = (s + (static_cast<__int128>(1) << (shift - 1))) >> shift;
    } else if (shift < 0) {
        s = s * (static_cast<__int128>(1) << -shift);
    }
    if (s > INT32_MAX) {
        return INT32_MAX;
    }
    if (s < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(s);
}

enum class Fill {
    kRandom,   // uniform over the whole type
    kExtreme,  // rows of minima, rows of maxima, rows of both at random
};

struct Case {
    const char *what;
    int32_t N, M, K;
    int32_t a_step;  // elements between rows of A (0: K)
    int32_t b_step;  // elements between rows of B (0: K)
    int32_t c_h;     // elements between rows of C (0: M)
    int32_t c_w;     // elements between columns of C (0: 1)
    Fill fill;
    int shift;
};

const Case kCases[] = {
    {"single element", 1, 1, 1, 0, 0, 0, 0, Fill::kRandom, 0},
    {"partial row and column blocks", 7, 5, 33, 0, 0, 0, 0, Fill::kRandom, 0},
    {"single rows only", 3, 4, 64, 0, 0, 0, 0, Fill::kRandom, 0},
    {"rows past a row group", 69, 6, 40, 0, 0, 0, 0, Fill::kRandom, 0},
    {"one column", 9, 1, 100, 0, 0, 0, 0, Fill::kRandom, 0},
    {"K one short of a vector", 5, 4, 31, 0, 0, 0, 0, Fill::kRandom, 0},
    {"K one past a vector", 5, 7, 33, 0, 0, 0, 0, Fill::kRandom, 0},
    {"K one short of a chunk", 9, 7, 479, 0, 0, 0, 0, Fill::kRandom, 0},
    {"K one past a chunk", 9, 7, 481, 0, 0, 0, 0, Fill::kRandom, 0},
    {"K over three chunks and a bit", 6, 3, 1443, 0, 0, 0, 0, Fill::kRandom, 0},
    {"overlapping rows of A", 11, 6, 96, 16, 0, 0, 0, Fill::kRandom, 0},
    {"sliding window of the encoder", 9, 5, 1024, 64, 0, 0, 0, Fill::kRandom, 0},
    {"padded rows of A and B", 6, 6, 50, 53, 57, 0, 0, Fill::kRandom, 0},
    {"padded rows of C", 6, 7, 20, 0, 0, 10, 0, Fill::kRandom, 0},
    {"transposed C", 6, 7, 20, 0, 0, 1, 6, Fill::kRandom, 0},
    {"extremes over a full chunk", 9, 6, 480, 0, 0, 0, 0, Fill::kExtreme, 0},
    {"extremes past a chunk", 9, 6, 481, 0, 0, 0, 0, Fill::kExtreme, 0},
    {"extremes over two chunks", 5, 5, 960, 0, 0, 0, 0, Fill::kExtreme, 0},
    {"extremes in a sliding window", 6, 5, 1024, 64, 0, 0, 0, Fill::kExtreme, 0},
    {"left shift", 5, 6, 70, 0, 0, 0, 0, Fill::kRandom, -3},
    {"right shift by 1", 5, 6, 70, 0, 0, 0, 0, Fill::kRandom, 1},
    {"right shift by 13", 5, 7, 70, 0, 0, 0, 0, Fill::kRandom, 13},
    {"right shift by 13, transposed C", 5, 7, 70, 0, 0, 1, 5, Fill::kRandom, 13},
    {"right shift by 62", 5, 6, 70, 0, 0, 0, 0, Fill::kExtreme, 62},
    {"right shift by 63", 5, 6, 70, 0, 0, 0, 0, Fill::kExtreme, 63},
    {"right shift by 100", 5, 6, 70, 0, 0, 0, 0, Fill::kExtreme, 100},
    {"left shift of extremes", 5, 6, 481, 0, 0, 0, 0, Fill::kExtreme, -2},
    {"encoder 128x64x400", 128, 64, 400, 0, 0, 0, 0, Fill::kRandom, 0},
    {"encoder 128x64x1024 window", 128, 64, 1024, 64, 0, 0, 0, Fill::kRandom, 0},
    {"encoder 128x248x64", 128, 248, 64, 0, 0, 0, 0, Fill::kRandom, 0},
};

template <typename T>
void fill_rows(T *p, int32_t rows, int32_t step, int32_t K, Fill fill, std::mt19937 &rng)
{
    const int64_t lo = std::numeric_limits<T>::min();
    const int64_t hi = std::numeric_limits<T>::max();
    const size_t n = static_cast<size_t>(rows - 1) * step + K;
    std::uniform_int_distribution<int64_t> any(lo, hi);
    std::bernoulli_distribution coin;
    for (size_t e = 0; e < n; ++e) {
        if (fill == Fill::kRandom) {
            p[e] = static_cast<T>(any(rng));
            continue;
        }
        // Element e belongs to row e / step first (overlapping rows share it).
        const int64_t row = step > 0 ? static_cast<int64_t>(e) / step : 0;
        switch (row % 3) {
        case 0:
            p[e] = static_cast<T>(lo);
            break;
        case 1:
            p[e] = static_cast<T>(hi);
            break;
        default:
            p[e] = static_cast<T>(coin(rng) ? lo : hi);
            break;
        }
    }
}

template <typename TA, typename TB>
void check_case(const Case &c, dw_igemm_intf kernel, uint32_t seed)
{
    const int32_t a_step = c.a_step > 0 ? c.a_step : c.K;
    const int32_t b_step = c.b_step > 0 ? c.b_step : c.K;
    const int32_t c_h = c.c_h > 0 ? c.c_h : c.M;
    const int32_t c_w = c.c_w > 0 ? c.c_w : 1;
    const size_t a_elems = static_cast<size_t>(c.N - 1) * a_step + c.K;
    const size_t b_elems = static_cast<size_t>(c.M - 1) * b_step + c.K;
    const size_t c_elems = static_cast<size_t>(c.N - 1) * c_h + static_cast<size_t>(c.M - 1) * c_w + 1;
    GuardedBytes a(a_elems * sizeof(TA));
    GuardedBytes b(b_elems * sizeof(TB));
    GuardedBytes out(c_elems * sizeof(int32_t));
    ASSERT_TRUE(a.ok() && b.ok() && out.ok());
    std::mt19937 rng(seed);
    fill_rows(a.as<TA>(), c.N, a_step, c.K, c.fill, rng);
    fill_rows(b.as<TB>(), c.M, b_step, c.K, c.fill, rng);
    const int32_t sentinel = 0x5A5A5A5A;
    for (size_t e = 0; e < c_elems; ++e) {
        out.as<int32_t>()[e] = sentinel;
    }
    kernel(c.N, c.M, c.K, a.as<TA>(), a_step * static_cast<int32_t>(sizeof(TA)), b.as<TB>(),
           b_step * static_cast<int32_t>(sizeof(TB)), out.as<int32_t>(), c_h, c_w, static_cast<int8_t>(c.shift));
    std::vector<bool> written(c_elems, false);
    for (int32_t i = 0; i < c.N; ++i) {
        const TA *arow = a.as<TA>() + static_cast<size_t>(i) * a_step;
        for (int32_t j = 0; j < c.M; ++j) {
            const TB *brow = b.as<TB>() + static_cast<size_t>(j) * b_step;
            int64_t sum = 0;
            for (int32_t k = 0; k < c.K; ++k) {
                sum += static_cast<int64_t>(arow[k]) * static_cast<int64_t>(brow[k]);
            }
            const size_t at = static_cast<size_t>(i) * c_h + static_cast<size_t>(j) * c_w;
            written[at] = true;
            ASSERT_EQ(out.as<int32_t>()[at], expected_result(sum, c.shift)) << "i " << i << " j " << j;
        }
    }
    for (size_t e = 0; e < c_elems; ++e) {
        if (!written[e]) {
            ASSERT_EQ(out.as<int32_t>()[e], sentinel) << "element " << e << " outside the result was written";
        }
    }
}

TEST(GemmKernelEdges, NarrowKernelsMatchThePlainLoop)
{
    uint32_t seed = 20261215;
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.what) + ": N " + std::to_string(c.N) + " M " + std::to_string(c.M) + " K " +
                     std::to_string(c.K));
        {
            SCOPED_TRACE("s16 x s8");
            check_case<int16_t, int8_t>(c, dw_igemm_s32_s16_s8_default, ++seed);
        }
        {
            SCOPED_TRACE("s8 x s8");
            check_case<int8_t, int8_t>(c, dw_igemm_s32_s8_s8_default, ++seed);
        }
        {
            SCOPED_TRACE("s8 x s16");
            check_case<int8_t, int16_t>(c, dw_igemm_s32_s8_s16_default, ++seed);
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Sums of products of the two minima, worked by hand, for s16 x s8 and
// s8 x s16: each product is 2^22; 480 of them make 2013265920, the largest
// sum one chunk holds, just inside 32 bits; 512 of them make 2^31, which
// saturates (and would wrap to the minimum in a 32-bit sum).
TEST(GemmKernelEdges, FullChunkOfMinimaIsExact)
{
    struct Want {
        int32_t K;
        int32_t result;
    };
    const Want wants[] = {{480, 2013265920}, {511, 2143289344}, {512, INT32_MAX}, {1024, INT32_MAX}};
    for (const Want &w : wants) {
        SCOPED_TRACE("K " + std::to_string(w.K));
        std::vector<int16_t> a16(static_cast<size_t>(w.K), INT16_MIN);
        std::vector<int8_t> b8(static_cast<size_t>(w.K), INT8_MIN);
        int32_t out = 0;
        dw_igemm_s32_s16_s8_default(1, 1, w.K, a16.data(), 2 * w.K, b8.data(), w.K, &out, 1, 1, 0);
        EXPECT_EQ(out, w.result);
        out = 0;
        dw_igemm_s32_s8_s16_default(1, 1, w.K, b8.data(), w.K, a16.data(), 2 * w.K, &out, 1, 1, 0);
        EXPECT_EQ(out, w.result);
    }
}

}  // namespace
}  // namespace gemm_kernel_edges
