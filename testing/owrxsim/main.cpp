// owrxsim [port] [wav file] [tls port] [certificate.pem] [key.pem]: an OpenWebRX receiver on
// 127.0.0.1 for trying the bench without a radio. It plays the WAV file (resampled to 48 kHz) over
// and over to every client that starts its audio, or a generated PSK31 call when no file is given
// (an empty argument counts as none), until it is interrupted. Given a certificate chain and its
// key (PEM files), it also serves wss:// on the TLS port.
#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/sim_program.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kDefaultPort = 8073;
constexpr uint16_t kDefaultTlsPort = 8443;
constexpr double kGeneratedRate = 48000.0;
constexpr std::string_view kProgram = "owrxsim";

corvid::testing::OwrxSimAudio generated_audio() {
  const corvid::testing::Psk31Signal psk{.carrier_hz = 1000.0,
                                         .amplitude = 0.3,
                                         .lead_s = 2.0,
                                         .tail_s = 2.0,
                                         .noise = corvid::testing::Noise{25.0, 11}};
  return {.samples = corvid::testing::psk31_signal("CQ CQ DE N0CALL N0CALL PSE K ", kGeneratedRate, psk),
          .sample_rate = kGeneratedRate};
}

int fail(std::string_view why) { return corvid::testing::sim_fail(kProgram, why); }

int usage(std::string_view why) {
  fmt::print(stderr,
             "owrxsim: {}\nusage: owrxsim [<port, {}>] [<wav file>] [<tls port, {}> <certificate.pem> "
             "<key.pem>]\n",
             why, kDefaultPort, kDefaultTlsPort);
  return 1;
}

// Reads a whole file as text. The error starts with the path, and main puts the file's role before
// that.
std::expected<std::string, std::string> read_text(std::string_view path) {
  const auto bytes = corvid::rxbench::read_file(std::string(path));
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// A missing or empty argument gives the fallback. An empty result therefore means that text was
// there but did not parse, which is why main can dereference args.at() in its error message.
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
  // Accepting an empty argument here lets the TLS arguments follow without a WAV file.
  if (const auto path = args.at(2); path && !path->empty()) {
    const auto wav = corvid::testing::sim_wav(*path);
    if (!wav) return fail(wav.error());
    // Starts from the default audio settings and replaces just the samples and their rate; the
    // simulator resamples from that rate to its own.
    options.audio.emplace();
    options.audio->samples = wav->samples;
    options.audio->sample_rate = wav->rate;
    // The length is samples divided by rate: 480000 samples at 48000 Hz print as 10.0 s.
    what = fmt::format("{} ({:.1f} s at {} Hz)", *path, static_cast<double>(wav->samples.size()) / wav->rate,
                       wav->rate);
  } else {
    options.audio = generated_audio();
    what = "a generated PSK31 call at 1000 Hz";
  }

  // A third argument turns TLS on, and then both PEM paths are required.
  if (args.has(3)) {
    const auto tls_port = port_argument(args, 3, kDefaultTlsPort);
    if (!tls_port) return usage(fmt::format("not a port number: {}", *args.at(3)));
    if (!args.has(5)) return usage("TLS needs a certificate and a key");
    const auto cert = read_text(*args.at(4));
    if (!cert) return fail(fmt::format("certificate: {}", cert.error()));
    const auto key = read_text(*args.at(5));
    if (!key) return fail(fmt::format("key: {}", key.error()));
    // The options take the PEM text itself, not the paths.
    options.tls = corvid::testing::OwrxSimTls{*tls_port, *cert, *key};
  }

  // Setting an interval is what switches the waterfall on; 100 ms makes ten lines a second.
  options.wf_interval = std::chrono::milliseconds(100);
  options.on_log = corvid::testing::sim_stderr_log(std::string(kProgram));

  // The lambda refers to options and what, which live in main until serving ends.
  return corvid::testing::serve_until_stopped(kProgram, options.port, [&] {
    auto sim = std::make_unique<corvid::testing::OwrxSim>(options);
    // tls_port() is 0 without a TLS server, and the wss part is then left out. The ports come from
    // the running simulator, not from the options.
    const std::string tls = sim->tls_port() ? fmt::format(" and wss on 127.0.0.1:{}", sim->tls_port()) : "";
    fmt::print(stderr, "owrxsim: listening on 127.0.0.1:{}{}, playing {}\n", sim->port(), tls, what);
    return sim;
  });
}
