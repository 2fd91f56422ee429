// owrxsim [port] [wav file] [tls port] [certificate.pem] [key.pem]: an OpenWebRX receiver on
// 127.0.0.1 for trying the bench without a radio. It plays the WAV file (resampled to 48 kHz) over
// and over to every client that starts its audio, or a generated PSK31 call when no file is given
// (an empty argument counts as none), until it is interrupted. Given a certificate chain and its
// key (PEM files), it also serves wss:// on the TLS port.
#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/stop_signals.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kDefaultPort = 8073;
constexpr uint16_t kDefaultTlsPort = 8443;
constexpr double kGeneratedRate = 48000.0;

corvid::testing::OwrxSimAudio generated_audio() {
  corvid::testing::Psk31Signal psk;
  psk.carrier_hz = 1000.0;
  psk.amplitude = 0.3;
  psk.lead_s = 2.0;
  psk.tail_s = 2.0;
  psk.noise = corvid::testing::Noise{25.0, 11};
  corvid::testing::OwrxSimAudio audio;
  audio.samples = corvid::testing::psk31_signal("CQ CQ DE N0CALL N0CALL PSE K ", kGeneratedRate, psk);
  audio.sample_rate = kGeneratedRate;
  return audio;
}

int fail(std::string_view why) {
  fmt::print(stderr, "owrxsim: {}\n", why);
  return 1;
}

int usage(std::string_view why) {
  fmt::print(stderr,
             "owrxsim: {}\nusage: owrxsim [<port, {}>] [<wav file>] [<tls port, {}> <certificate.pem> "
             "<key.pem>]\n",
             why, kDefaultPort, kDefaultTlsPort);
  return 1;
}

std::optional<std::string> read_text(std::string_view path, std::string& error) {
  const auto bytes = corvid::rxbench::read_file(std::string(path));
  if (!bytes) {
    error = fmt::format("{}: {}", path, bytes.error());
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

std::optional<uint16_t> port_argument(const corvid::rxbench::Args& args, std::size_t index,
                                      uint16_t fallback) {
  const auto text = args.at(index);
  if (!text || text->empty()) return fallback;
  return corvid::rxbench::parse_u16(*text);
}

}  // namespace

int main(int argc, char** argv) {
  const corvid::rxbench::Args args(argc, argv);
  corvid::testing::OwrxSimOptions options;
  const auto port = port_argument(args, 1, kDefaultPort);
  if (!port) return usage(fmt::format("not a port number: {}", *args.at(1)));
  options.port = *port;

  std::string what;
  if (const auto path = args.at(2); path && !path->empty()) {
    const auto bytes = corvid::rxbench::read_file(std::string(*path));
    if (!bytes) return fail(fmt::format("wav: {}", bytes.error()));
    const auto wav = corvid::rxbench::read_wav(*bytes);
    if (!wav) return fail(fmt::format("wav: {}", wav.error()));
    if (wav->rate == 0 || wav->samples.empty()) return fail("wav: no audio in the file");
    options.audio.emplace();
    options.audio->samples = wav->samples;
    options.audio->sample_rate = wav->rate;
    what = fmt::format("{} ({:.1f} s at {} Hz)", *path, static_cast<double>(wav->samples.size()) / wav->rate,
                       wav->rate);
  } else {
    options.audio = generated_audio();
    what = "a generated PSK31 call at 1000 Hz";
  }

  if (args.has(3)) {
    const auto tls_port = port_argument(args, 3, kDefaultTlsPort);
    if (!tls_port) return usage(fmt::format("not a port number: {}", *args.at(3)));
    if (!args.has(5)) return usage("TLS needs a certificate and a key");
    std::string error;
    const auto cert = read_text(*args.at(4), error);
    if (!cert) return fail(fmt::format("certificate: {}", error));
    const auto key = read_text(*args.at(5), error);
    if (!key) return fail(fmt::format("key: {}", error));
    options.tls = corvid::testing::OwrxSimTls{*tls_port, *cert, *key};
  }

  options.wf_interval = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  options.on_log = [start](std::string_view line) {
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    fmt::print(stderr, "owrxsim {:6.1f}s {}\n", t.count(), line);
  };

  corvid::testing::StopSignals stop_signals;

  try {
    corvid::testing::OwrxSim sim(options);
    const std::string tls = sim.tls_port() ? fmt::format(" and wss on 127.0.0.1:{}", sim.tls_port()) : "";
    fmt::print(stderr, "owrxsim: listening on 127.0.0.1:{}{}, playing {}\n", sim.port(), tls, what);
    stop_signals.wait();
    fmt::print(stderr, "owrxsim: stopping\n");
  } catch (const std::exception& e) {
    fmt::print(stderr, "owrxsim: cannot serve on 127.0.0.1:{}: {}\n", options.port, e.what());
    return 1;
  }
  return 0;
}
