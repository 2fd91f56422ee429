#pragma once
// The WebSocket of one OpenWebRX receiver: the address a user types for the receiver's web page
// turned into the WebSocket address, opening it over TCP or TLS, reading with a short time-out and
// sending the client's JSON messages.
#include "corvid/net/ws_client.hpp"
#include "corvid/util/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::openwebrx {

// Where the receiver's WebSocket is.
struct OwrxAddress {
  std::string url;           // "ws://host:8073/owrx/ws/" or "wss://host:443/ws/"
  std::string host;          // as typed
  uint16_t port = 0;         // as typed, else 443 with TLS and 80 without
  bool tls = false;          // "https://" and "wss://" addresses
  std::string target;        // the request path, "/owrx/ws/"
  std::string display_name;  // "host" on the scheme's own port, else "host:port"; for texts
};

// Accepts "host", "host:port/path/", "http(s)://..." and "ws(s)://..." (schemes in lower case);
// query and fragment are dropped. The only failure is "empty host".
std::expected<OwrxAddress, std::string> ws_url(std::string_view address);

inline constexpr std::chrono::milliseconds kOwrxReadTimeout{300};

struct Connection {
  net::WsClient ws;
  std::string display_name;
  std::chrono::milliseconds read_timeout{0};  // how long read() waits for a message
};

// A message; nothing within the read time-out (nullopt); or an error text.
using ReadOutcome = std::expected<std::optional<net::Message>, std::string>;

// Opens the WebSocket (verifying a TLS server against the system's trust store and the host name).
// Each resolved address gets `timeout` to connect; the handshakes, writes and reads get two seconds
// more until set_read_timeout. Failures read "OpenWebRX <display name>: <reason>".
std::expected<Connection, std::string> connect(std::string_view address,
                                               std::chrono::milliseconds timeout);

// From now on a read waits at most 300 ms.
void set_read_timeout(Connection& conn);

// One whole message, or nullopt when none arrived in time (the stream stays usable). Any other
// failure, the peer hanging up included, is "OpenWebRX connection lost: <reason>".
ReadOutcome read(Connection& conn);

// Sends `value` as compact JSON text (traced on stderr as "owrx -> ..." when OWRX_DEBUG is set).
std::expected<void, std::string> send_json(Connection& conn, const util::Json& value);

}  // namespace corvid::openwebrx
