// Console text of threads run ahead, held and written after the caller's:
// the streams get the bytes a run in order gives them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "console_hold.h"

namespace {

// Runs `body` with stdout and stderr both going to one fresh file (as a
// console redirected to a file), and returns what the file holds after.
std::string run_redirected(const std::function<void()>& body)
{
    char path[] = "/tmp/console_hold_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "no scratch file";
        return "";
    }
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    body();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    unlink(path);
    return text;
}

// The text one step prints: lines to stdout, a few to stderr, one line
// longer than printf's own staging buffer, and single characters.
void step_text(const char* tag, int lines)
{
    for (int i = 0; i < lines; ++i) {
        printf("%s line %d of %d\n", tag, i, lines);
        if (i % 7 == 3) {
            fprintf(stderr, "%s warning %d\n", tag, i);
        }
    }
    const std::string wide(20000, 'w');
    printf("%s %s\n", tag, wide.c_str());
    fputs("puts-", stdout);
    putchar('x');
    putchar('\n');
}

struct Ahead {
    const char* tag;
    int lines;
};

void* ahead_main(void* arg)
{
    const Ahead* a = static_cast<const Ahead*>(arg);
    step_text(a->tag, a->lines);
    return nullptr;
}

// The caller's step, then the steps of `ahead`, in order on one thread.
void in_order(const std::vector<Ahead>& ahead)
{
    step_text("caller", 40);
    for (const Ahead& a : ahead) {
        step_text(a.tag, a.lines);
    }
    printf("caller done\n");
}

// The same with the steps of `ahead` run on threads of their own, one after
// the other, the first while the caller prints its own step (or, with
// `first_done`, all of it before the caller prints anything).
void held(const std::vector<Ahead>& ahead, int keep, bool first_done = false)
{
    ASSERT_EQ(console_hold_begin(), 0);
    // A second hold cannot open while this one is.
    EXPECT_EQ(console_hold_begin(), -1);
    std::vector<pthread_t> threads(ahead.size());
    pthread_t first;
    ASSERT_EQ(pthread_create(&first, nullptr, ahead_main, const_cast<Ahead*>(&ahead[0])), 0);
    if (first_done) {
        pthread_join(first, nullptr);
    }
    step_text("caller", 40);
    if (!first_done) {
        pthread_join(first, nullptr);
    }
    for (size_t i = 1; i < ahead.size(); ++i) {
        ASSERT_EQ(pthread_create(&threads[i], nullptr, ahead_main, const_cast<Ahead*>(&ahead[i])), 0);
        pthread_join(threads[i], nullptr);
    }
    console_hold_end(keep);
    printf("caller done\n");
}

TEST(ConsoleHold, HeldTextFollowsTheCallersAsInOrder)
{
    const std::vector<std::vector<Ahead>> cases = {
        {{"one", 1}},
        {{"inference", 300}},
        {{"first", 50}, {"second", 5}},
    };
    for (const std::vector<Ahead>& ahead : cases) {
        SCOPED_TRACE(ahead[0].tag);
        const std::string expected = run_redirected([&] { in_order(ahead); });
        for (const bool first_done : {false, true}) {
            const std::string got = run_redirected([&] { held(ahead, 1, first_done); });
            EXPECT_EQ(got, expected) << (first_done ? "ahead done first" : "side by side");
        }
        // The streams are the process's own again.
        EXPECT_EQ(run_redirected([] { printf("after\n"); }), "after\n");
    }
}

TEST(ConsoleHold, DroppedTextNeverShows)
{
    const std::vector<Ahead> ahead = {{"abandoned", 30}};
    const std::string got = run_redirected([&] { held(ahead, 0); });
    EXPECT_EQ(got.find("abandoned"), std::string::npos);
    EXPECT_NE(got.find("caller line 39 of 40\n"), std::string::npos);
    EXPECT_NE(got.find("caller done\n"), std::string::npos);

    // Once everything is dropped, the caller's own text is dropped too.
    const std::string quiet = run_redirected([] {
        ASSERT_EQ(console_hold_begin(), 0);
        printf("shown\n");
        console_hold_drop_all();
        printf("cleanup line\n");
        fprintf(stderr, "cleanup warning\n");
        console_hold_end(0);
        printf("after\n");
    });
    EXPECT_EQ(quiet, "shown\nafter\n");
}

// A held step that runs part of its work early: the early part's text is
// kept aside, with a piece captured on a helper thread put in its place,
// until the lines that come first are printed.
struct EarlyStep {
    int keep_early;
};

void* helper_piece_main(void* arg)
{
    console_text_t* piece = static_cast<console_text_t*>(arg);
    EXPECT_EQ(console_hold_capture(piece), 0);
    step_text("helper piece", 12);
    EXPECT_EQ(console_hold_capture(nullptr), 0);
    return nullptr;
}

void* early_step_main(void* arg)
{
    const EarlyStep* e = static_cast<const EarlyStep*>(arg);
    step_text("head", 3);
    console_hold_aside(1);
    step_text("early", 5);
    console_text_t* piece = console_text_new();
    pthread_t helper;
    EXPECT_EQ(pthread_create(&helper, nullptr, helper_piece_main, piece), 0);
    pthread_join(helper, nullptr);
    console_hold_put(piece);
    console_text_free(piece);
    step_text("after piece", 4);
    console_hold_aside(0);
    step_text("first", 6);
    console_hold_aside_release(e->keep_early);
    step_text("tail", 2);
    return nullptr;
}

TEST(ConsoleHold, TextKeptAsideAndCapturedPiecesLandWhereTheyBelong)
{
    for (const int keep_early : {1, 0}) {
        SCOPED_TRACE(keep_early ? "kept" : "dropped");
        const std::string expected = run_redirected([&] {
            step_text("caller", 40);
            step_text("head", 3);
            step_text("first", 6);
            if (keep_early) {
                step_text("early", 5);
                step_text("helper piece", 12);
                step_text("after piece", 4);
            }
            step_text("tail", 2);
            printf("caller done\n");
        });
        const std::string got = run_redirected([&] {
            ASSERT_EQ(console_hold_begin(), 0);
            EarlyStep e = {keep_early};
            pthread_t t;
            ASSERT_EQ(pthread_create(&t, nullptr, early_step_main, &e), 0);
            step_text("caller", 40);
            pthread_join(t, nullptr);
            console_hold_end(1);
            printf("caller done\n");
        });
        EXPECT_EQ(got, expected);
    }
    // Text left aside when the hold ends never shows.
    const std::string got = run_redirected([] {
        ASSERT_EQ(console_hold_begin(), 0);
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void*) -> void* {
                          printf("held\n");
                          console_hold_aside(1);
                          printf("never released\n");
                          return nullptr;
                      },
                      nullptr),
                  0);
        pthread_join(t, nullptr);
        console_hold_end(1);
        printf("after\n");
    });
    EXPECT_EQ(got, "held\nafter\n");
}

}  // namespace
