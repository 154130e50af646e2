// The post-processing settings vadprobe and tailcheck both run with.
#pragma once

#include "postprocess.h"

// Threshold 0.6, ratio 1.0, 10 ms frames, a 20-frame window with switch
// counts of 15, start delay 40, end look-ahead 10, 65 silence frames to end a
// segment, 16 kHz, extra flag 1; segments are written to `output_file`.
vad_postprocess_config_t program_postprocess_config(const char* output_file);
