#include "corvid/receiver/receiver.hpp"

#include "corvid/openwebrx/loop.hpp"
#include "corvid/util/log.hpp"
#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <system_error>

namespace corvid::receiver {
namespace {

// Forwards events only while no later stop or start has happened.
EventCallback gated(std::shared_ptr<std::atomic<uint64_t>> generation, EventCallback on_event,
                    uint64_t mine) {
  return make_event_callback([generation = std::move(generation), on_event = std::move(on_event),
                              mine](std::string_view name, const Json& body) {
    if (generation->load() == mine) emit(on_event, name, body);
  });
}

void connection_thread(EventCallback on_event, StopFlag stop, StatusHandle status,
                       StartParams params, bool openwebrx, CommandReceiver commands,
                       DecodeCallback on_decode, playback::SharedHandle playback,
                       std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t mine) {
  std::expected<void, std::string> outcome;
  try {
    outcome = openwebrx ? openwebrx::owrx_loop(on_event, stop, status, params, commands, on_decode, playback)
                        : snd_loop(on_event, stop, status, params, commands, on_decode, playback);
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("internal error: {}", e.what()));
  }
  if (!outcome) {
    util::logger(util::kLogReceiver)->warn("kiwi sound: {}", outcome.error());
    emit(on_event, event::kError, Json(outcome.error()));
    if (generation->load() == mine) {
      std::lock_guard lock(status->mutex);
      status->status.message = outcome.error();
    }
  }
  { CommandReceiver closed = std::move(commands); }  // from now on commands fail to send
  stop->store(true);  // the waterfall thread of this connection ends too
  if (generation->load() == mine) {
    std::lock_guard lock(status->mutex);
    auto& s = status->status;
    s.running = false;
    if (s.message == "connecting" || s.message == "receiving") s.message = "stopped";
    emit(on_event, event::kStatus, s.to_json());
  }
}

void waterfall_thread(EventCallback on_event, StopFlag stop, StatusHandle status,
                      StartParams params, CommandReceiver commands) {
  std::expected<void, std::string> outcome;
  try {
    outcome = wf_loop(on_event, stop, status, params, commands);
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
      status_(std::make_shared<SharedStatus>()) {
  status_->status = RxStatus::default_for("");
  util::prepare_loggers();  // here, on the caller's thread, not first on a connection's
}

Receiver::~Receiver() {
  // Threads keep running until they notice the closed channels; nobody waits for them.
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void Receiver::start_kiwi(EventFn on_event, const StartParams& params, DecodeFn on_decode,
                          playback::SharedHandle playback) {
  stop();
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  const uint64_t mine = generation_->load();
  on_event_ = make_event_callback(std::move(on_event));
  const EventCallback gate = gated(generation_, on_event_, mine);
  const DecodeCallback decode = make_decode_callback(std::move(on_decode));
  {
    std::lock_guard lock(status_->mutex);
    RxStatus fresh = RxStatus::default_for(fmt::format("{}:{}", params.host, params.port));
    fresh.mode = params.mode;
    fresh.decoder = params.decoder;
    fresh.message = "connecting";
    fresh.freq_khz = params.freq_khz;
    fresh.wf_cf_khz = params.freq_khz;
    fresh.lo_cut = params.lo_cut;
    fresh.hi_cut = params.hi_cut;
    fresh.running = true;
    fresh.ft8 = params.ft8;
    fresh.audio = params.audio;
    fresh.wf_zoom = params.wf_zoom;
    status_->status = std::move(fresh);
  }
  auto [tx, rx] = util::channel<RadioCmd>();
  cmd_tx_ = std::move(tx);
  const bool openwebrx = !util::trim(params.url).empty();
  try {
    threads_.emplace_back(connection_thread, gate, stop_flag_, status_, params, openwebrx,
                          std::move(rx), decode, playback, generation_, mine);
    if (params.waterfall && !openwebrx) {
      auto [wtx, wrx] = util::channel<RadioCmd>();
      wf_tx_ = std::move(wtx);
      threads_.emplace_back(waterfall_thread, gate, stop_flag_, status_, params, std::move(wrx));
    }
  } catch (const std::system_error&) {
    emit(gate, event::kError, Json("failed to spawn thread"));
    std::lock_guard lock(status_->mutex);
    status_->status.running = false;
    status_->status.message = "failed to spawn thread";
  }
}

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
  stop_flag_->store(true);
  generation_->fetch_add(1);
  cmd_tx_.reset();
  wf_tx_.reset();
  if (!threads_.empty()) {
    auto old = std::make_shared<std::vector<std::thread>>(std::move(threads_));
    threads_.clear();
    try {
      std::thread([old] {
        for (auto& t : *old) {
          if (t.joinable()) t.join();
        }
      }).detach();
    } catch (const std::system_error&) {
      for (auto& t : *old) {
        if (t.joinable()) t.detach();  // nobody joins them; they end on their own
      }
    }
  }
  std::lock_guard lock(status_->mutex);
  status_->status.running = false;
  status_->status.message = "stopped";
  if (auto callback = std::exchange(on_event_, nullptr)) {
    emit(callback, event::kStatus, status_->status.to_json());
  }
}

}  // namespace corvid::receiver
