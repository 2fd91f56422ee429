/*
 * Turns the events of a live connection into output and works out how the session ended. note()
 * latches the end of the connection in an atomic flag, print_decoded() routes text, packets and
 * pictures, and listening_end() combines the flag with the wait's outcome into a message and an
 * exit status.
 */
#include "live_output.hpp"

#include "aprs_line.hpp"
#include "corvid/aprs/packet.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"

#include <fmt/core.h>

namespace corvid::rxbench {

void LiveOutput::note(std::string_view name, const util::Json& body) {
  if (name != receiver::event::kStatus || !body.is_object()) return;
  const auto running = body.find("running");
  // Only an explicit false ends the session; a status without a boolean "running" changes nothing.
  if (running != body.end() && running->is_boolean() && !running->get<bool>()) over_ = true;
}

bool LiveOutput::print_decoded(std::string_view name, const util::Json& body, double seconds,
                               std::string_view at) {
  if (name == receiver::event::kText) {
    fmt::print("{}", json_string(body, "text"));
    // Text comes a few characters at a time, without line ends of its own.
    std::fflush(stdout);
    return true;
  }
  if (name == receiver::event::kAprs) {
    // A body that does not parse as a packet prints nothing, yet still counts as handled.
    if (const auto packet = aprs::packet_from_json(body)) fmt::print("{}", packet_line(seconds, *packet));
    return true;
  }
  if (name == receiver::event::kSstv) {
    pictures_.on_event(body, at);
    return true;
  }
  return false;
}

ListeningEnd listening_end(const WaitOutcome& outcome, const LiveOutput& live) {
  // A signal takes precedence: if one ended the wait, the connection is not reported lost even
  // when it is over too.
  return {outcome.signal, !outcome.interrupted() && outcome.ended && live.connection_over()};
}

void ListeningEnd::report(double seconds) const {
  if (signal != 0) {
    fmt::print(stderr, "{} stopped by {}\n", elapsed_prefix(seconds), signal_name(signal));
  } else if (lost) {
    fmt::print(stderr, "{} connection ended\n", elapsed_prefix(seconds));
  }
}

int ListeningEnd::status() const {
  if (signal != 0) return signal_exit_status(signal);
  return lost ? kExitFailure : kExitOk;
}

}  // namespace corvid::rxbench
