#pragma once
// A scripted WebSocket server on loopback, plain or TLS, for tests and simulators.
//
// Every accepted connection runs the caller's script on a thread of its own. The script talks to the
// client through a WsSession: it can read with a deadline and send whole messages, fragments, pings,
// Close frames, or raw bytes that bypass the WebSocket framing (to forge hostile frames). When the
// server is destroyed it stops accepting, every session sees its connection closed (each call returns
// at once with failure) and all threads are joined.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::testing {

struct WsServerOptions {
  std::string address = "127.0.0.1";  // the listening address; port 0 picks a free one
  uint16_t port = 0;
  bool tls = false;
  std::string cert_pem;  // TLS: certificate chain and private key, PEM
  std::string key_pem;
  // false: accept the TCP connection and do nothing else (no TLS, no upgrade answer); the script
  // gets the bare connection (send_raw, wait).
  bool handshake = true;
};

struct WsMessage {
  enum class Kind { Text, Binary, Close, Pong };
  Kind kind = Kind::Text;
  std::string data;                    // message payload, or the payload of a pong
  std::optional<uint16_t> close_code;  // Close: absent when the client sent no status
  std::string close_reason;
};

class WsSession {
 public:
  virtual ~WsSession() = default;

  // The upgrade request (empty without a handshake).
  virtual const std::string& target() const = 0;
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // The value of a request header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;

  // Sends return false when the connection is gone (closed, failed, or the server is stopping).
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::span<const uint8_t> bytes) = 0;
  bool send_binary(std::string_view bytes) {
    return send_binary(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // One frame of a fragmented message; `binary` matters for the first fragment only.
  virtual bool send_fragment(std::string_view data, bool fin, bool binary = false) = 0;
  virtual bool ping(std::string_view payload = {}) = 0;
  // Bytes written straight to the (TLS or TCP) stream under the WebSocket layer.
  virtual bool send_raw(std::string_view bytes) = 0;
  // Starts the closing handshake with a status, or with an empty Close frame, and waits briefly
  // for the client's answer.
  virtual bool close(uint16_t code, std::string_view reason) = 0;
  virtual bool close() = 0;

  // The next message, pong or Close from the client; nullopt when nothing came within `timeout` or
  // the connection is gone (see open()). A message cut short by the deadline is kept for the next
  // call.
  virtual std::optional<WsMessage> read(std::chrono::milliseconds timeout) = 0;

  virtual bool open() const = 0;
  virtual std::string error() const = 0;  // why the connection ended, if it failed

  // Sleeps for `duration`; returns false early when the server is being stopped.
  virtual bool wait(std::chrono::milliseconds duration) = 0;
};

using WsScript = std::function<void(WsSession&)>;

class WsServer {
 public:
  explicit WsServer(WsScript script, WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  uint16_t port() const;
  const std::string& address() const;
  int connections() const;  // accepted so far

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvid::testing
