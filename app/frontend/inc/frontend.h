// The filterbank frontend and WAV input in one include.
#pragma once

#include "fbank.h"
#include "frontend_config.h"
#include "wav_input.h"
