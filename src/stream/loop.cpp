/*
 * Supplies the steps a connection loop repeats on each pass. Commands are drained through the sink
 * and then the loop's own step, while arrivals reset the silence watch and feed the flood guards.
 * Failures come back as error text for the loop to end with.
 */
#include "corvid/stream/loop.hpp"

#include <utility>
#include <variant>

namespace corvid::stream {

// The silence limit runs from construction, so a server that never sends anything is caught too.
// The context is held by reference and must outlive this object.
LoopSkeleton::LoopSkeleton(LoopContext& context, std::string who)
    : context_(context), who_(std::move(who)), heard_(context.clock->now()) {}

std::expected<Drained, std::string> LoopSkeleton::drain(AudioSink* sink, const CommandStep& own) {
  for (;;) {
    auto got = context_.commands.try_recv();
    if (std::holds_alternative<util::Empty>(got)) return Drained::Empty;
    if (std::holds_alternative<util::Disconnected>(got)) return Drained::Disconnected;
    const receiver::RadioCmd& cmd = std::get<receiver::RadioCmd>(got);
    if (sink) sink->handle_cmd(cmd);
    if (auto done = own(cmd); !done) return std::unexpected(std::move(done.error()));
  }
}

void LoopSkeleton::heard() { heard_ = context_.clock->now(); }

Outcome LoopSkeleton::check_silence() const {
  if (context_.clock->now() - heard_ > context_.limits.silence) {
    return std::unexpected(silence_error(who_, context_.limits.silence));
  }
  return {};
}

Outcome LoopSkeleton::count_audio(std::size_t samples, uint32_t rate) {
  if (!flood_.count(samples, rate, context_.clock->now())) {
    return std::unexpected(FloodGuard::flood_error(who_, rate));
  }
  return {};
}

// Lines have their own guard because a pile mixing lines with samples would fit neither rate.
Outcome LoopSkeleton::count_lines(std::size_t lines, uint32_t lines_per_second) {
  if (!line_flood_.count(lines, lines_per_second, context_.clock->now())) {
    return std::unexpected(FloodGuard::line_flood_error(who_, lines_per_second));
  }
  return {};
}

}  // namespace corvid::stream
