// Trace lines of the simulator host adapter.
//
// Every trace line is one line on standard output, flushed at once:
//   <level prefix><operation>: [<line number>]: <text>\n
// A line of level L prints only when the owner's trace level is at least L.
// Register-access traces use level 0 (empty prefix); the register file's own
// error and warning lines print whatever the trace level.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

enum Kesu_TraceLevel : int32_t {
    KESU_TRACE_NONE = 0,
    KESU_TRACE_FATAL = 1,
    KESU_TRACE_ERROR = 2,
    KESU_TRACE_WARNING = 3,
    KESU_TRACE_INFO = 4,
    KESU_TRACE_DEBUG = 5,
};

constexpr int32_t KESU_TRACE_LEVEL_COUNT = 6;

// Prefix of each trace level, indexed by level. Constant-initialised, so it is
// usable from any static initialiser.
inline constexpr const char *debugStringMap[KESU_TRACE_LEVEL_COUNT] = {
    "", "Fatal Error: ", "Error: ", "Warning: ", "Info: ", "Debug Info: ",
};

// Prefix of `level`; the empty string for a level outside 0-5.
const char *kesuTracePrefix(int32_t level);

// True when a line of `lineLevel` prints at trace level `traceLevel`.
inline bool kesuTraceEnabled(int32_t traceLevel, int32_t lineLevel) {
    return traceLevel >= lineLevel;
}

// Writes one trace line unconditionally.
void kesuTraceWrite(int32_t lineLevel, const char *func, int line, const std::string &text);

// Writes one trace line when the trace level reaches the line's level.
inline void kesuTrace(int32_t traceLevel, int32_t lineLevel, const char *func, int line,
                      const std::string &text) {
    if (kesuTraceEnabled(traceLevel, lineLevel)) {
        kesuTraceWrite(lineLevel, func, line, text);
    }
}

// Builds one trace line with stream syntax and writes it when it goes out of
// scope, if its level is enabled. Number formatting (std::hex ...) stays local
// to the line. A line whose level is off builds no stream at all: trace lines
// sit on the register-write and job paths, where a stream's construction (its
// locale) would cost more than the work they describe.
//   Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
//       << "<KESU6_HW> Incoming value = 0x" << std::hex << value;
class Kesu_TraceLine {
public:
    Kesu_TraceLine(int32_t traceLevel, int32_t lineLevel, const char *func, int line)
        : m_enabled(kesuTraceEnabled(traceLevel, lineLevel)), m_level(lineLevel), m_func(func),
          m_line(line) {
        if (m_enabled) {
            m_text.emplace();
        }
    }
    Kesu_TraceLine(const Kesu_TraceLine &) = delete;
    Kesu_TraceLine &operator=(const Kesu_TraceLine &) = delete;
    ~Kesu_TraceLine() {
        if (m_enabled) {
            kesuTraceWrite(m_level, m_func, m_line, m_text->str());
        }
    }

    template <typename V> Kesu_TraceLine &operator<<(const V &v) {
        if (m_enabled) {
            *m_text << v;
        }
        return *this;
    }
    Kesu_TraceLine &operator<<(std::ios_base &(*manip)(std::ios_base &)) {
        if (m_enabled) {
            *m_text << manip;
        }
        return *this;
    }

private:
    bool m_enabled;
    int32_t m_level;
    const char *m_func;
    int m_line;
    std::optional<std::ostringstream> m_text;
};
