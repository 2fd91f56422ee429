#pragma once
// The two KiwiSDR stream loops, each on its own thread over its own connection: the sound loop
// feeds the audio chain, the waterfall loop turns W/F frames into "rx:wf" events.
#include "corvid/playback/shared.hpp"
#include "corvid/receiver/loop_controls.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/util/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvid::receiver {

// "SET mod=<mode> low_cut=<lo> high_cut=<hi> freq=<kHz with three decimals>"
std::string tune_cmd(std::string_view mode, int32_t lo_cut, int32_t hi_cut, double freq_khz);

// Run until the stop flag is set (Close sent), every command sender is gone, or an error ends it.
std::expected<void, std::string> snd_loop(const EventCallback& on_event, const StopFlag& stop,
                                          const StatusHandle& status, const StartParams& params,
                                          CommandReceiver& commands,
                                          const DecodeCallback& on_decode,
                                          const playback::SharedHandle& playback,
                                          std::shared_ptr<const util::Clock> clock =
                                              util::system_clock());

std::expected<void, std::string> wf_loop(const EventCallback& on_event, const StopFlag& stop,
                                         const StatusHandle& status, const StartParams& params,
                                         CommandReceiver& commands);

}  // namespace corvid::receiver
