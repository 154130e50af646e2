// Helpers of the HAL unit tests: console capture and ERR-line counting.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs `fn` with standard output captured; returns what it printed.
template <typename Fn>
std::string capture_stdout(Fn &&fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

inline int count_err_lines(const std::string &out) {
    int n = 0;
    size_t at = 0;
    while ((at = out.find("ERR ", at)) != std::string::npos) {
        if (at == 0 || out[at - 1] == '\n') n++;
        at += 4;
    }
    return n;
}
