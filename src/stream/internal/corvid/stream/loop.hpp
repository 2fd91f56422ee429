#pragma once
// What a connection thread hands the loop it runs, and the part of every pass that both kinds of
// loop share: draining the commands, noticing a server that has gone quiet or floods audio or waterfall lines.
#include "corvid/playback/shared.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/stream/audio_sink.hpp"
#include "corvid/stream/limits.hpp"
#include "corvid/util/channel.hpp"
#include "corvid/util/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvid::stream {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using CommandReceiver = util::Receiver<receiver::RadioCmd>;
using Outcome = std::expected<void, std::string>;
// Builds the sink once the loop has its connection, on the loop's thread.
using SinkFactory = std::function<std::unique_ptr<AudioSink>()>;

// The connection a set of threads belongs to: events of a connection stopped or replaced since
// are not its own any more.
struct Generation {
  std::shared_ptr<std::atomic<uint64_t>> counter;
  uint64_t mine = 0;
  bool current() const { return !counter || counter->load() == mine; }
};

// What a server may do before its loop gives up on it.
struct Limits {
  std::chrono::seconds silence = kSilenceLimit;
};

// Everything a loop works with, owned by the loop for its whole run (the shared parts by reference
// count), so that nothing it holds points into its caller's frame.
struct LoopContext {
  explicit LoopContext(CommandReceiver receiving) : commands(std::move(receiving)) {}

  receiver::EventCallback on_event;  // already gated by the connection's generation
  StopFlag stop;
  Generation generation;
  receiver::StatusHandle status;
  receiver::StartParams params;
  CommandReceiver commands;
  std::shared_ptr<const util::Clock> clock = util::system_clock();
  Limits limits;
  playback::SharedHandle playback;  // flushed on a band change; fed by the sink, not the loop
  SinkFactory make_sink;            // none for a loop that carries no audio
};

enum class Drained { Empty, Disconnected };
// The loop's own part of one command, after the sink's.
using CommandStep = std::function<Outcome(const receiver::RadioCmd&)>;

// The pass skeleton: every waiting command in order (sink first, then the loop), the silence
// watch and the flood guard. `who` names the server in the errors ("KiwiSDR host:port").
class LoopSkeleton {
 public:
  LoopSkeleton(LoopContext& context, std::string who);

  bool stopping() const { return context_.stop->load(); }
  // Takes every waiting command without blocking; a failing step ends the loop with its error.
  std::expected<Drained, std::string> drain(AudioSink* sink, const CommandStep& own);
  // The server sent something (any message) just now.
  void heard();
  // "<who> sent nothing for 30 s" once the server has been quiet longer than the limit.
  Outcome check_silence() const;
  // `samples` of audio at `rate` arrived just now; the flood error once the stream floods.
  Outcome count_audio(std::size_t samples, uint32_t rate);
  // `lines` of waterfall arrived just now on a stream of `lines_per_second`; the flood error once
  // the stream floods.
  Outcome count_lines(std::size_t lines, uint32_t lines_per_second);

  const std::string& who() const { return who_; }

 private:
  LoopContext& context_;
  std::string who_;
  util::Clock::Instant heard_;
  FloodGuard flood_;
  FloodGuard line_flood_;
};

}  // namespace corvid::stream
