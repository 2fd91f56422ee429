#pragma once
// A simulated OpenWebRX receiver on loopback that speaks the real protocol from the server's side:
// it answers the client's "SERVER DE CLIENT ..." greeting with its own, announces its
// configuration, clients, profiles and name as JSON messages, switches profile on
// "selectprofile" (announcing the new configuration), keeps the "dspcontrol" settings, and
// after the "start" action streams 48 kHz audio (binary type 2: raw 16-bit or IMA ADPCM sync
// blocks, cut across messages) with S-meter messages. Waterfall lines (type 1: raw f32 or ADPCM)
// follow its greeting. Every text the clients send is recorded.
//
// Tests steer its misbehaviour through the options (silence, closing after the greeting, no
// name, a stalled or too fast stream) and can make it say or do anything at any time.
#include "corvid/testing/ws_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing {

struct OwrxSimProfile {
  std::string id;           // the client sees "<sdr_id>|<id>"
  std::string name;         // shown to users, e.g. "40m 7.0-7.2 MHz"
  double center_freq = 0.0;  // Hz
  double samp_rate = 0.0;    // Hz
};

// 40m (named with its range), 20m, 2m FM and an air band, on one SDR.
std::vector<OwrxSimProfile> owrx_sim_default_profiles();

struct OwrxSimAudio {
  std::vector<float> samples;  // full scale 1.0
  double sample_rate = 48000.0;  // of `samples`; resampled to `rate`
  uint32_t rate = 48000;         // samples per second of streamed audio; a real server sends 48000
  double speed = 1.0;            // pace relative to `rate`: below 1 a slow stream, above a fast one
  bool loop = true;              // else the stream ends after the last sample
  std::size_t message_samples = 2048;  // raw audio: samples per message
  // ADPCM audio: bytes per message. Not a multiple of the 1008-byte block, so that sync headers
  // fall across message borders now and then, as a real server's do.
  std::size_t adpcm_message_bytes = 1021;
};

struct OwrxSimClose {
  std::optional<uint16_t> code;  // absent: an empty Close frame
  std::string reason;
};

struct OwrxSimTls {
  uint16_t port = 0;  // 0 picks a free one
  std::string cert_pem;
  std::string key_pem;
};

// The DSP settings the clients have asked for with "dspcontrol" messages, each parameter as last
// sent (by any connection); those never sent keep these values.
struct OwrxSimDsp {
  std::string mod;
  int64_t offset_freq = 0;  // Hz from the active profile's centre
  int64_t low_cut = 0;
  int64_t high_cut = 0;
  double squelch_level = 0.0;
  uint64_t starts = 0;  // "start" actions received
};

struct OwrxSimOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free one
  std::optional<OwrxSimTls> tls;  // a second listener, for wss:// clients

  // Misbehaviour.
  bool silent = false;  // reads what clients send and never says anything
  std::optional<OwrxSimClose> close_after_greeting;
  std::optional<uint64_t> stall_after;  // audio messages; then nothing more is sent, the
                                        // connection stays open

  // What it announces.
  std::string sdr_id = "sim";
  std::vector<OwrxSimProfile> profiles = owrx_sim_default_profiles();
  std::size_t active_profile = 0;
  bool send_profiles = true;
  std::optional<std::string> receiver_name = "corvid simulated receiver";  // none: no details sent
  std::string receiver_location = "Loopback";
  std::string locator = "JN58td";
  std::optional<uint32_t> max_clients = 20;  // in the configuration
  bool audio_adpcm = true;
  bool fft_adpcm = true;
  uint32_t fft_size = 1024;

  // Streamed after "start"; nothing when absent.
  std::optional<OwrxSimAudio> audio;
  // A waterfall line this often once a client has greeted; none when absent.
  std::optional<std::chrono::milliseconds> wf_interval;

  // One line per notable event (connections, greetings, profile switches, tuning, start), for a
  // program that shows what its clients do. Called on the connections' threads.
  std::function<void(std::string_view)> on_log;
};

class OwrxSim {
 public:
  explicit OwrxSim(OwrxSimOptions options = {});
  ~OwrxSim();
  OwrxSim(const OwrxSim&) = delete;
  OwrxSim& operator=(const OwrxSim&) = delete;

  uint16_t port() const;
  uint16_t tls_port() const;  // 0 without TLS

  // Every text message received so far from any client, in arrival order.
  std::vector<std::string> received() const;
  std::vector<std::string> targets() const;  // request paths of the accepted connections
  // Waits until `done(received())` holds; false after `timeout`. `done` runs under the
  // simulator's lock, so it must not call back into the simulator.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout) const;
  int open_connections() const;
  // "<sdr_id>|<id>" of the active profile.
  std::string active_profile() const;
  OwrxSimDsp dsp() const;
  // Streamed audio so far on all connections together.
  uint64_t audio_messages() const;
  uint64_t audio_samples() const;

  // To every greeted connection, in call order: a text message (JSON or not), binary bytes as
  // they are, a Close with a status and reason (or an empty one), the TCP connection dropped
  // without a Close.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void close(std::optional<uint16_t> code, std::string reason = {});
  void drop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<WsServer> server_;
  std::unique_ptr<WsServer> tls_server_;
};

}  // namespace corvid::testing
