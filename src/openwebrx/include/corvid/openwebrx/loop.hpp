#pragma once
// The whole life of one OpenWebRX connection on its connection thread: greet the server, ask for
// 48 kHz audio, wait for its description, activate a profile whose band covers the wanted
// frequency, start the audio, and then turn every server message into status updates, events,
// 12 kHz samples for the audio chain and waterfall lines, while applying the tuning, waterfall and
// squelch commands. It never reconnects.
#include "corvid/playback/shared.hpp"
#include "corvid/receiver/loop_controls.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/util/clock.hpp"

#include <expected>
#include <memory>
#include <string>

namespace corvid::openwebrx {

// Connects to params.url. Runs until the stop flag is set (Close sent), every command sender is
// gone (no Close), or an error ends it: the connection's and the server's errors, and
// "OpenWebRX refused: <name> closed the connection at once..." / "OpenWebRX <name> closed the
// connection..." when the server hangs up. A retune that finds no profile keeps the connection
// and reports itself as "rx:error" and in the status instead.
std::expected<void, std::string> owrx_loop(const receiver::EventCallback& on_event,
                                           const receiver::StopFlag& stop,
                                           const receiver::StatusHandle& status,
                                           const receiver::StartParams& params,
                                           receiver::CommandReceiver& commands,
                                           const receiver::DecodeCallback& on_decode,
                                           const playback::SharedHandle& playback,
                                           std::shared_ptr<const util::Clock> clock =
                                               util::system_clock());

}  // namespace corvid::openwebrx
