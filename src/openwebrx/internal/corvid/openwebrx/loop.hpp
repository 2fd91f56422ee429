#pragma once
// The whole life of one OpenWebRX connection on its connection thread: greet the server, ask for
// 48 kHz audio, wait for its description, activate a profile whose band covers the wanted
// frequency, start the audio, and then turn every server message into status updates, events,
// 12 kHz samples for the audio sink and waterfall lines, while applying the tuning, waterfall and
// squelch commands. It never reconnects.
#include "corvid/stream/loop.hpp"

#include <expected>
#include <string>

namespace corvid::openwebrx {

// Connects to context.params.url, then builds its sink with context.make_sink. Runs until the stop
// flag is set (Close sent), every command sender is gone (no Close), or an error ends it: the
// connection's and the server's errors, and "OpenWebRX refused: <name> closed the connection at
// once..." / "OpenWebRX <name> closed the connection..." when the server hangs up. A retune that
// finds no profile keeps the connection and reports itself as "rx:error" and in the status instead.
std::expected<void, std::string> owrx_loop(stream::LoopContext context);

}  // namespace corvid::openwebrx
