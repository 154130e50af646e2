// Wraps oru_init in a test program (linked with -Wl,--wrap on oru_init's
// mangled name): every model buffer the program initialises is written to
// $ORU_CAPTURE_DIR once, named by the FNV-1a digest of its bytes, and
// recorded in $ORU_CAPTURE_DIR/index.txt with the program and the test that
// built it. Then the real oru_init runs as asked. The model is copied with
// process_vm_readv, so that a test handing oru_init a size past its buffer
// (on purpose) is not made to crash here: such a model is not captured.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "oru_api.h"

// The wrapped symbol is oru_init's C++ mangled name: the check below fails
// the build when its signature no longer matches that name.
#define ORU_INIT_SYMBOL "_Z8oru_initPP11oruh_slot_tP17oru_memory_info_tj"
static_assert(std::is_same_v<decltype(&oru_init), ORU_RESULT (*)(oruh_t *, oru_memory_info_t *, uint32_t)>,
              "oru_init changed: update ORU_INIT_SYMBOL here and in OruTargets.cmake");

ORU_RESULT real_oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags) __asm__("__real_" ORU_INIT_SYMBOL);
ORU_RESULT wrap_oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags) __asm__("__wrap_" ORU_INIT_SYMBOL);

namespace {

// Larger buffers are not kept (no model of the tests comes near).
constexpr uint64_t kMaxBytes = 64ull << 20;

std::mutex g_lock;
std::map<std::string, std::set<uint64_t>> g_per_test;  // models kept per test

uint64_t fnv1a(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Copies n bytes at p, or returns false where any of them cannot be read.
bool copy_readable(const void *p, size_t n, std::vector<uint8_t> &out)
{
    out.resize(n);
    size_t done = 0;
    while (done < n) {
        iovec local{out.data() + done, n - done};
        iovec remote{const_cast<uint8_t *>(static_cast<const uint8_t *>(p)) + done, n - done};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string current_test()
{
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    return t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "-";
}

// Whether the current test may keep this model under ORU_CAPTURE_PER_TEST:
// its first N distinct models are kept, counted whether or not another test
// or program wrote them first, so the set kept does not depend on the order
// in which programs run.
bool under_cap(const std::string &test, uint64_t digest)
{
    const char *cap = std::getenv("ORU_CAPTURE_PER_TEST");
    if (cap == nullptr || *cap == '\0') return true;
    const size_t limit = std::strtoul(cap, nullptr, 10);
    std::set<uint64_t> &seen = g_per_test[test];
    if (seen.count(digest) != 0) return true;
    if (seen.size() >= limit) return false;
    seen.insert(digest);
    return true;
}

void capture(const oru_memory_info_t *model)
{
    const char *dir = std::getenv("ORU_CAPTURE_DIR");
    if (dir == nullptr || *dir == '\0' || model == nullptr || model->addr == nullptr) return;
    if (model->memory_size == 0 || model->memory_size > kMaxBytes) return;
    std::vector<uint8_t> bytes;
    if (!copy_readable(model->addr, model->memory_size, bytes)) return;
    const uint64_t digest = fnv1a(bytes.data(), bytes.size());
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016" PRIx64, digest);
    const std::string base = std::string(dir) + "/" + hash;
    const std::string test = current_test();
    std::lock_guard<std::mutex> hold(g_lock);
    if (!under_cap(test, digest) || access((base + ".oru").c_str(), F_OK) == 0) return;
    // Written whole under a temporary name, then renamed: another process
    // capturing the same bytes meanwhile writes the same file.
    const std::string tmp = std::string(dir) + "/." + hash + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = write_all(fd, bytes.data(), bytes.size());
    if (close(fd) != 0 || !ok || rename(tmp.c_str(), (base + ".oru").c_str()) != 0) {
        unlink(tmp.c_str());
        return;
    }
    // One write per line with O_APPEND: lines of concurrent programs do not mix.
    const std::string line = std::string(hash) + " " + program_invocation_short_name + " " + test + "\n";
    const int ix = open((std::string(dir) + "/index.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (ix >= 0) {
        (void)write_all(ix, line.data(), line.size());
        close(ix);
    }
}

}  // namespace

ORU_RESULT wrap_oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags)
{
    capture(model);
    return real_oru_init(handle, model, init_flags);
}
