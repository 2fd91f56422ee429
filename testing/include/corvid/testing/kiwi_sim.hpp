#pragma once
// A simulated KiwiSDR on loopback that speaks the real WebSocket protocol: streams at
// /kiwi/<n>/SND and /kiwi/<n>/W/F, the answer to the login, MSG/SND/W/F frames on demand, and a
// record of every command received. Tests steer what it says; it never decides anything itself.
//
// Given audio, it is also a usable local receiver: every sound stream whose login it accepted
// gets the audio as SND frames of 512 samples in real time, with running sequence numbers and an
// S-meter (optionally aligned to wall-clock slots); every accepted waterfall stream gets W/F frames
// at a steady pace. Tuning commands are recorded (tuning()) but do not change the audio.
#include "corvid/testing/ws_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing {

// Audio a simulated receiver streams.
struct KiwiAudio {
  std::vector<int16_t> samples;
  uint32_t rate = 12000;  // paces the frames; announce it with sound_greeting = greeting(rate)
  bool loop = true;       // start over after the last sample, else stop after the last frame
  std::size_t frame_samples = 512;
  double speed = 1.0;     // playback speed relative to real time, so that tests need not wait
  // The S-meter of every frame; absent: it follows the frame's level (dBFS − 40 dB as dBm).
  std::optional<uint16_t> smeter;
  // Start the clip on the next whole multiple of this many seconds of wall-clock time after the
  // login, with silence before it, and start every further pass on such a multiple too, so that a
  // recorded FT8 or WSPR slot arrives in step with the listener's slot clock. At speed 1 on the
  // system clock, or at any speed on a `wall_seconds` that runs that much faster too.
  std::optional<double> align_s;
  // The wall clock (Unix seconds) that align_s follows; the system clock when empty.
  std::function<double()> wall_seconds;
};

struct KiwiSimOptions {
  // The MSG text sent in answer to "SET auth": "badp=0" accepts, "badp=1" refuses the password,
  // "too_busy=3", "down=1", "redirect=..." and so on; nullopt answers nothing at all.
  std::optional<std::string> auth_reply = "badp=0";
  // MSG texts sent on the sound stream right after an accepting reply, as a real receiver does.
  std::vector<std::string> sound_greeting = {"audio_rate=12000 sample_rate=12000.000",
                                             "bandwidth=30000000"};
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free one

  // Streamed on every sound stream once the login is accepted; nothing is streamed when absent.
  std::optional<KiwiAudio> audio;
  // W/F frames of `wf_bins` bins this often on every accepted waterfall stream; none when absent.
  std::optional<std::chrono::milliseconds> wf_interval;
  std::size_t wf_bins = 1024;

  // One line for each notable event (a stream opens or ends, a login is answered, a retune), for
  // a program that wants to show what its clients do. Called on the streams' threads.
  std::function<void(std::string_view)> on_log;
};

// The receiver's tuning as the last "SET mod=... low_cut=... high_cut=... freq=..." set it.
struct KiwiTuning {
  std::string mode;
  int low_cut = 0;
  int high_cut = 0;
  double freq_khz = 0.0;
  bool operator==(const KiwiTuning&) const = default;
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
  // Waits until `done(commands())` holds; false after `timeout`. `done` runs under the
  // simulator's lock, so it must not call back into the simulator.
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

  // Streamed audio: the next `frames` frames of every open sound stream are lost on the way (their
  // sequence numbers and audio are used up but nothing is sent), as when a network drops them.
  void skip_frames(uint32_t frames);
  // Streamed audio: the next frame of every open sound stream carries sequence number `seq` and
  // the numbers run on from there (a restarted or wrapping counter); the audio is not interrupted.
  void set_sequence(uint32_t seq);
  // Streamed frames sent so far on all sound streams together, and the samples in them.
  uint64_t frames_streamed() const;
  uint64_t samples_streamed() const;
  // The last complete tuning command received on any stream.
  std::optional<KiwiTuning> tuning() const;

  // A SND frame as the receiver builds it: tag, flags, sequence (LE), S-meter (BE), samples (BE).
  static std::string snd_frame(std::span<const int16_t> samples, uint32_t seq, uint16_t smeter);
  // A hostile receiver on a session of a plain WsServer: its audio rate, then SND frames as fast as
  // the connection takes them, until the client goes.
  static void flood(WsSession& s);
  // The MSG texts a receiver announces its audio rate and bandwidth (in Hz) with.
  static std::vector<std::string> greeting(uint32_t rate, uint64_t bandwidth_hz = 30000000);
  // Options of a receiver that streams `samples` (looping, in real time) and announces `rate`.
  static KiwiSimOptions playing(std::vector<int16_t> samples, uint32_t rate);
  // The S-meter field (tenths of a dB above -127 dBm) for audio of this level, as streaming uses.
  static uint16_t smeter_of(std::span<const int16_t> samples);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<WsServer> server_;
};

}  // namespace corvid::testing
