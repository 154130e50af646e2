/*
 * Builds a trace line from level prefix, function name, line number and text, then writes it to
 * stdout and flushes; unknown levels get no prefix, a null function name is left out.
 */
#include "Kesu_Trace.h"

#include <cstdio>

const char *kesuTracePrefix(int32_t level) {
    if (level < 0 || level >= KESU_TRACE_LEVEL_COUNT) {
        return "";
    }
    return debugStringMap[level];
}

void kesuTraceWrite(int32_t lineLevel, const char *func, int line, const std::string &text) {
    std::string out = kesuTracePrefix(lineLevel);
    out += (func != nullptr) ? func : "";
    out += ": [";
    out += std::to_string(line);
    out += "]: ";
    out += text;
    out += '\n';
    // One write per line keeps lines from different cores' threads whole.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
