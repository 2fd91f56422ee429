/*
 * Starts, commands and stops one receiver connection at a time. A start first stops the old
 * connection, then gives the new one its own stop flag, generation number and command channels,
 * and runs the sound loop and, if wanted, a waterfall loop on separate threads. Those threads
 * share the status and report through a gated callback, so one that ends late does not disturb its
 * successor. Stopping does not wait for them: a helper thread joins them, and wait_closed tells
 * when that is done.
 */
#include "corvid/receiver/receiver.hpp"

#include "corvid/openwebrx/loop.hpp"
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/kiwi_loops.hpp"
#include "corvid/util/log.hpp"
#include "corvid/util/text.hpp"
#include "decoder_set.hpp"
#include "event_gate.hpp"

#include <fmt/format.h>

#include <system_error>

namespace corvid::receiver {
namespace {

// Builds the connection's audio chain when its loop has connected, on the loop's thread.
stream::SinkFactory audio_chain_for(const stream::LoopContext& context, DecodeCallback on_decode,
                                    SlotTrackerHandle slot_tracker) {
  // Copies what it needs instead of referring to the context: the factory is stored in that same
  // context, which is moved on to the thread and into the loop.
  return [on_event = context.on_event, status = context.status, params = context.params,
          on_decode = std::move(on_decode), playback = context.playback, clock = context.clock,
          slot_tracker = std::move(slot_tracker)]() -> std::unique_ptr<stream::AudioSink> {
    SlotDecoders decoders;
    if (params.slot_depth == SlotDepth::fast) decoders.ft8 = SlotDecoders::ft8_at(ft8::Depth::Fast);
    return std::make_unique<AudioChain>(on_event, status, params, on_decode, playback, clock, std::move(decoders),
                                        slot_tracker);
  };
}

void connection_thread(stream::LoopContext context, bool openwebrx) {
  // These copies are taken before the context is moved into the loop, as they are needed after it
  // returns.
  const EventCallback on_event = context.on_event;
  const stream::StopFlag stop = context.stop;
  const StatusHandle status = context.status;
  const stream::Generation generation = context.generation;
  std::expected<void, std::string> outcome;
  try {
    // The loop owns the context, and with it the command channel's receiving end: once it returns,
    // commands fail to send.
    outcome = openwebrx ? openwebrx::owrx_loop(std::move(context)) : snd_loop(std::move(context));
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("internal error: {}", e.what()));
  }
  if (!outcome) {
    util::logger(util::kLogReceiver)->warn("kiwi sound: {}", outcome.error());
    emit(on_event, event::kError, Json(outcome.error()));
    // A thread of an earlier connection may end after a new one has started, and must not write
    // its error into the new status.
    if (generation.current()) {
      std::lock_guard lock(status->mutex);
      status->status.message = outcome.error();
    }
  }
  stop->store(true);  // the waterfall thread of this connection ends too
  if (generation.current()) {
    std::lock_guard lock(status->mutex);
    auto& s = status->status;
    s.running = false;
    // Replaces just the two progress messages, so that an error stored above stays visible.
    if (s.message == "connecting" || s.message == "receiving") s.message = "stopped";
    emit(on_event, event::kStatus, s.to_json());
  }
}

// A failure here is reported as an event but sets neither the stop flag nor the status, so the
// sound goes on without a waterfall.
void waterfall_thread(stream::LoopContext context) {
  const EventCallback on_event = context.on_event;
  std::expected<void, std::string> outcome;
  try {
    outcome = wf_loop(std::move(context));
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("internal error: {}", e.what()));
  }
  if (!outcome) {
    util::logger(util::kLogReceiver)->warn("kiwi waterfall: {}", outcome.error());
    emit(on_event, event::kError, Json(fmt::format("waterfall: {}", outcome.error())));
  }
}

}  // namespace

Receiver::Receiver()
    : stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      gate_(std::make_shared<EventGate>(generation_)),
      status_(std::make_shared<SharedStatus>()) {
  status_->status = RxStatus::default_for("");
  util::prepare_loggers();  // here, on the caller's thread, not first on a connection's
}

Receiver::~Receiver() {
  // Threads keep running until they notice the closed channels; nobody waits for them.
  for (auto& t : threads_) {
    // Destroying a std::thread that is still joinable terminates the process. The detached threads
    // hold shared pointers to the status and flags, so these outlive the receiver.
    if (t.joinable()) t.detach();
  }
}

void Receiver::start_kiwi(EventFn on_event, const StartParams& params, DecodeFn on_decode,
                          playback::SharedHandle playback) {
  stop();
  // A new flag rather than a reset one: the old threads still watch the old flag, which has to
  // stay true for them.
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  // Read after stop(), so that this connection takes the number in force once the previous one has
  // been closed.
  const uint64_t mine = generation_->load();
  on_event_ = make_event_callback(std::move(on_event));
  // The threads get the gated callback, while on_event_ keeps the plain one, with which stop()
  // sends its final status after the gate has closed.
  const EventCallback gate = gate_->gated(on_event_, mine);
  const DecodeCallback decode = make_decode_callback(std::move(on_decode));
  {
    std::lock_guard lock(status_->mutex);
    // Starts from the defaults, so that counts and messages of the last connection do not carry
    // over.
    RxStatus fresh = RxStatus::default_for(fmt::format("{}:{}", params.host, params.port));
    fresh.mode = params.mode;
    const DecoderSet decoders = DecoderSet::of(params);
    fresh.decoder = decoders.status_text();
    fresh.message = "connecting";
    fresh.freq_khz = params.freq_khz;
    fresh.wf_cf_khz = params.freq_khz;
    fresh.lo_cut = params.lo_cut;
    fresh.hi_cut = params.hi_cut;
    fresh.running = true;
    fresh.ft8 = decoders.slots_on();
    fresh.audio = params.audio;
    fresh.wf_zoom = params.wf_zoom;
    status_->status = std::move(fresh);
  }
  auto [tx, rx] = util::channel<RadioCmd>();
  cmd_tx_ = std::move(tx);
  // A URL that is more than blanks selects OpenWebRX; otherwise host and port lead to a KiwiSDR.
  const bool openwebrx = !util::trim(params.url).empty();
  // Each thread needs a context of its own, because it owns the receiving end of its command
  // channel.
  const auto context_with = [&](stream::CommandReceiver commands) {
    stream::LoopContext context(std::move(commands));
    context.on_event = gate;
    context.stop = stop_flag_;
    context.generation = {generation_, mine};
    context.status = status_;
    context.params = params;
    context.playback = playback;
    return context;
  };
  try {
    stream::LoopContext context = context_with(std::move(rx));
    context.make_sink = audio_chain_for(context, decode, slot_tracker_);
    threads_.emplace_back(connection_thread, std::move(context), openwebrx);
    if (params.waterfall && !openwebrx) {
      auto [wtx, wrx] = util::channel<RadioCmd>();
      wf_tx_ = std::move(wtx);
      threads_.emplace_back(waterfall_thread, context_with(std::move(wrx)));
    }
  } catch (const std::system_error&) {
    emit(gate, event::kError, Json("failed to spawn thread"));
    std::lock_guard lock(status_->mutex);
    status_->status.running = false;
    status_->status.message = "failed to spawn thread";
  }
}

// A waterfall command goes to the waterfall thread if there is one, and otherwise to the main
// loop. Success means the command was queued, not that the server has taken it.
std::expected<void, std::string> Receiver::command(const RadioCmd& cmd) {
  const bool waterfall = std::holds_alternative<cmd::Waterfall>(cmd);
  auto& target = waterfall && wf_tx_ ? wf_tx_ : cmd_tx_;
  if (!target) {
    return std::unexpected(waterfall ? "waterfall is not running" : "receiver is not running");
  }
  if (!target->send(cmd)) return std::unexpected("sending on a closed channel");
  return {};
}

void Receiver::stop() {
  // The flag, the gate and the dropped senders come first, so the threads are already on their way
  // out when the helper starts to join them.
  stop_flag_->store(true);
  gate_->close();  // the final status below is the last event of this connection
  cmd_tx_.reset();
  wf_tx_.reset();
  if (!threads_.empty()) {
    // Held by shared pointer so that the handler below can still reach the threads if the helper
    // cannot be started.
    auto old = std::make_shared<std::vector<std::thread>>(std::move(threads_));
    threads_.clear();
    auto joined = std::make_shared<std::promise<void>>();
    closed_ = joined->get_future().share();
    try {
      // Joining may take as long as a blocked connect or read, so it happens off the caller's
      // thread.
      std::thread([old, joined] {
        for (auto& t : *old) {
          if (t.joinable()) t.join();
        }
        joined->set_value();
      }).detach();
    } catch (const std::system_error&) {
      for (auto& t : *old) {
        if (t.joinable()) t.detach();  // nobody joins them; they end on their own
      }
      joined->set_value();  // nothing left to wait for
    }
  }
  std::lock_guard lock(status_->mutex);
  status_->status.running = false;
  status_->status.message = "stopped";
  // Taking the callback out means that a second stop() sends no further status event.
  if (auto callback = std::exchange(on_event_, nullptr)) {
    emit(callback, event::kStatus, status_->status.to_json());
  }
}

// Speaks of the threads handed over by stop(), not of a running connection: before any have been
// handed over there is nothing to wait for, and it returns true.
bool Receiver::wait_closed(std::chrono::milliseconds timeout) const {
  return !closed_.valid() || closed_.wait_for(timeout) == std::future_status::ready;
}

}  // namespace corvid::receiver
