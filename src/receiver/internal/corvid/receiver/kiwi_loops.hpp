#pragma once
// The two KiwiSDR stream loops, each on its own thread over its own connection: the sound loop
// feeds its audio sink, the waterfall loop turns W/F frames into "rx:wf" events.
#include "corvid/stream/loop.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvid::receiver {

// "SET mod=<mode> low_cut=<lo> high_cut=<hi> freq=<kHz with three decimals>"
std::string tune_cmd(std::string_view mode, int32_t lo_cut, int32_t hi_cut, double freq_khz);

// Connects to the sound stream, then builds its sink with context.make_sink. Runs until the stop
// flag is set (Close sent), every command sender is gone, or an error ends it.
std::expected<void, std::string> snd_loop(stream::LoopContext context);

// The waterfall stream; context.make_sink is not used.
std::expected<void, std::string> wf_loop(stream::LoopContext context);

}  // namespace corvid::receiver
