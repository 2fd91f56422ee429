#pragma once
// A simulated KiwiSDR on loopback that speaks the real WebSocket protocol: streams at
// /kiwi/<n>/SND and /kiwi/<n>/W/F, the answer to the login, MSG/SND/W/F frames on demand, and a
// record of every command received. Tests steer what it says; it never decides anything itself.
#include "corvid/testing/ws_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing {

struct KiwiSimOptions {
  // The MSG text sent in answer to "SET auth": "badp=0" accepts, "badp=1" refuses the password,
  // "too_busy=3", "down=1", "redirect=..." and so on; nullopt answers nothing at all.
  std::optional<std::string> auth_reply = "badp=0";
  // MSG texts sent on the sound stream right after an accepting reply, as a real receiver does.
  std::vector<std::string> sound_greeting = {"audio_rate=12000 sample_rate=12000.000",
                                             "bandwidth=30000000"};
  std::string address = "127.0.0.1";
};

struct KiwiCommand {
  std::string stream;  // "SND" or "W/F"
  std::string text;
};

class KiwiSim {
 public:
  explicit KiwiSim(KiwiSimOptions options = {});
  ~KiwiSim();
  KiwiSim(const KiwiSim&) = delete;
  KiwiSim& operator=(const KiwiSim&) = delete;

  uint16_t port() const;

  // Every text message received so far, in arrival order.
  std::vector<KiwiCommand> commands() const;
  std::vector<std::string> targets() const;  // request paths of the accepted streams
  // Waits until `done(commands())` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<KiwiCommand>&)>& done,
                std::chrono::milliseconds timeout) const;
  // Number of streams of that name ("SND", "W/F") open now.
  int open_streams(std::string_view stream) const;

  // Frames to every open stream of that name, in call order.
  void send_msg(std::string_view stream, std::string_view text);
  void send_snd(std::span<const int16_t> samples, uint32_t seq, uint16_t smeter = 0);
  void send_wf(std::span<const uint8_t> bins, uint32_t seq = 0);
  void send_binary(std::string_view stream, std::string bytes);  // any bytes, unchanged
  // Closing handshake with a status and reason, or with an empty Close frame.
  void close(std::string_view stream, std::optional<uint16_t> code, std::string reason = {});
  // The TCP connection goes away without a Close frame.
  void drop(std::string_view stream);

  // A SND frame as the receiver builds it: tag, flags, sequence (LE), S-meter (BE), samples (BE).
  static std::string snd_frame(std::span<const int16_t> samples, uint32_t seq, uint16_t smeter);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<WsServer> server_;
};

}  // namespace corvid::testing
