#include "corvid/openwebrx/connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace corvid::openwebrx {
namespace {

// The handshakes and every write may take this much longer than a TCP connect.
constexpr std::chrono::seconds kIoGrace{2};

// The path goes into the request line as it was typed; a space or a line break there would end
// the line early and let the rest of the address write headers of its own. Such bytes (and
// non-ASCII ones) travel percent-encoded, as a browser sends them; a '%' already there stays.
std::string request_target(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::expected<Connection, std::string> connect(std::string_view address,
                                               std::chrono::milliseconds timeout) {
  auto parsed = ws_url(address);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  net::ConnectOptions options;
  options.host = parsed->host;
  options.port = parsed->port;
  options.target = request_target(parsed->target);
  options.tls = parsed->tls;
  options.connect_timeout = timeout;
  options.io_timeout = timeout + kIoGrace;
  auto ws = net::WsClient::connect(options);
  if (!ws) return std::unexpected(fmt::format("OpenWebRX {}: {}", parsed->display_name, ws.error()));
  return Connection{std::move(*ws), std::move(parsed->display_name), options.io_timeout};
}

void set_read_timeout(Connection& conn) { conn.read_timeout = kOwrxReadTimeout; }

ReadOutcome read(Connection& conn) {
  auto got = conn.ws.read(conn.read_timeout);
  if (!got) return std::unexpected(fmt::format("OpenWebRX connection lost: {}", got.error()));
  return got;
}

std::expected<void, std::string> send_json(Connection& conn, const util::Json& value) {
  const std::string text = util::to_text(value);
  if (std::getenv("OWRX_DEBUG") != nullptr) fmt::print(stderr, "owrx -> {}\n", text);
  return conn.ws.send_text(text);
}

}  // namespace corvid::openwebrx
