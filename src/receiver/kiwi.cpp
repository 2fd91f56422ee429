/*
 * Opens a KiwiSDR WebSocket stream, logs in, and turns what the server sends into messages,
 * timeouts or error texts. Connecting comes first and yields the connection that sending and
 * reading then work on; both the login and later commands go out through one helper that reports
 * before it sends. MSG texts are judged in two ways: a running stream looks for tokens that end it
 * and picks up the bandwidth, while the probe needs an explicit yes or no to its empty password.
 */
#include "corvid/receiver/kiwi.hpp"

#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace corvid::receiver {
namespace {

// Shown in "rx:sent" instead of a password; the same length whatever the password.
constexpr std::string_view kPasswordMask = "********";

// A clock set before 1970 gives 0, since a negative count would wrap to a huge number in the
// unsigned result.
uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Takes the sent and the reported text separately so that a password stays out of the event. The
// event goes out first, so a command whose send fails has still been reported.
std::expected<void, std::string> send_reported(KiwiConnection& conn, const EventCallback& on_event,
                                               std::string_view wire, std::string_view reported) {
  emit(on_event, event::kSent, Json(std::string(reported)));
  return conn.send_text(wire);
}

}  // namespace

std::expected<KiwiConnection, std::string> kiwi_connect_to(std::string_view host, uint16_t port,
                                                           std::string_view stream,
                                                           std::string_view password,
                                                           const EventCallback& on_event,
                                                           std::chrono::milliseconds timeout) {
  net::ConnectOptions options;
  options.host = std::string(host);
  options.port = port;
  options.target = fmt::format("/kiwi/{}/{}", epoch_millis(), stream);
  options.connect_timeout = timeout;
  options.io_timeout = timeout + std::chrono::seconds(2);
  auto conn = net::WsClient::connect(options);
  if (!conn) {
    return std::unexpected(fmt::format("KiwiSDR {}:{}: {}", host, port, conn.error()));
  }
  const std::string login = fmt::format("SET auth t=kiwi p={}", password);
  // With an empty password there is nothing to mask, so the login is reported exactly as sent.
  const std::string reported =
      password.empty() ? login : fmt::format("SET auth t=kiwi p={}", kPasswordMask);
  if (auto sent = send_reported(*conn, on_event, login, reported); !sent) {
    return std::unexpected(sent.error());  // the connection is dropped with `conn`
  }
  return std::move(*conn);
}

std::expected<void, std::string> kiwi_send(KiwiConnection& conn, const EventCallback& on_event,
                                           std::string_view command) {
  return send_reported(conn, on_event, command, command);
}

ReadOutcome kiwi_read(KiwiConnection& conn) {
  auto got = conn.read(kKiwiReadTimeout);
  if (!got) {
    return std::unexpected(fmt::format("KiwiSDR connection lost: {}", got.error()));
  }
  // An empty optional passes through as success: a quiet 300 ms is not a lost connection.
  return got;
}

std::string kiwi_msg_text(std::string_view payload_after_tag) {
  return std::string(util::trim(util::utf8_lossy(payload_after_tag)));
}

// Tokens are taken left to right and the first fatal one decides the error; a bandwidth that stood
// before it has already been stored.
std::expected<void, std::string> handle_msg(std::string_view text, SharedStatus& status) {
  for (std::string_view token : util::split_whitespace(text)) {
    if (token == "badp=1" || token == "badp=2") {
      return std::unexpected("KiwiSDR: wrong password");
    }
    if (token == "down=1") {
      return std::unexpected("KiwiSDR: receiver is offline");
    }
    // Must precede the prefix test below, which would also match it and report a full receiver;
    // "too_busy=4" falls through to that one.
    if (token == "too_busy=0") {
      return std::unexpected(
          "KiwiSDR: this receiver does not allow API clients (owner set 0 API channels); pick "
          "another one");
    }
    if (token.starts_with("too_busy=")) {
      return std::unexpected("KiwiSDR: receiver is full (all channels busy)");
    }
    if (token.starts_with("redirect=")) {
      return std::unexpected(fmt::format("KiwiSDR: {}", token));
    }
    if (token.starts_with("bandwidth=")) {
      // The value is in Hz: "bandwidth=30000000" stores 30000 kHz. Text that does not parse leaves
      // the old limit in place.
      if (auto hz = util::parse_double(token.substr(10))) {
        std::lock_guard lock(status.mutex);
        status.status.max_freq_khz = *hz / 1000.0;
      }
    }
  }
  return {};
}

namespace {

// The probe's reading of one MSG text: success, a failure text, or no verdict yet.
enum class Verdict { None, Accepted, Refused };
// `error` is filled only for Refused.
struct ProbeVerdict {
  Verdict verdict = Verdict::None;
  std::string error;
};

// The first token that decides wins. "badp=0" accepts, while any other "badp=" value, even an
// empty or longer one, refuses. The length tests only skip tokens too short for the prefixes that
// follow.
ProbeVerdict judge(std::string_view text) {
  for (std::string_view token : util::split_whitespace(text)) {
    if (token.size() == 6) {
      if (token == "badp=0") return {Verdict::Accepted, {}};
      if (token.starts_with("badp=")) return {Verdict::Refused, "password required"};
      if (token == "down=1") return {Verdict::Refused, std::string(token)};
      continue;
    }
    if (token.size() < 5) continue;
    if (token.starts_with("badp=")) return {Verdict::Refused, "password required"};
    if (token.size() < 9) continue;
    if (token.starts_with("too_busy=") || token.starts_with("redirect=")) {
      return {Verdict::Refused, std::string(token)};
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> probe(std::string_view host, uint16_t port,
                                       std::chrono::milliseconds timeout) {
  const EventCallback discard;  // the probe reports nothing while it runs
  auto conn = kiwi_connect_to(host, port, kSoundStream, "", discard, timeout);
  if (!conn) return std::unexpected(conn.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline starts after connecting and is checked between reads, so the wait can overrun it
  // by about one read timeout.
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = kiwi_read(*conn);
    if (!got) return std::unexpected(got.error());
    if (!got->has_value()) continue;
    const net::Message& msg = **got;
    // Other traffic, such as sound frames, carries no verdict and is passed over.
    if (msg.kind != net::MessageKind::Binary || !msg.data.starts_with("MSG")) continue;
    const ProbeVerdict v = judge(kiwi_msg_text(std::string_view(msg.data).substr(3)));
    if (v.verdict == Verdict::Accepted) {
      conn->close();
      return {};
    }
    if (v.verdict == Verdict::Refused) return std::unexpected(v.error);
  }
  return std::unexpected("no auth reply");
}

}  // namespace corvid::receiver
