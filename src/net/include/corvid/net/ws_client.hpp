#pragma once
// WebSocket client over plain TCP or TLS, driven synchronously by its one owning thread.
//
// Every operation has a deadline. A read that runs out of time returns "nothing arrived" and leaves
// the stream usable: a message that was partly received stays buffered and the next read goes on
// with it. Pings are answered and fragments assembled inside the client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvid::net {

using namespace std::chrono_literals;

struct ConnectOptions {
  std::string host;    // as typed (an IPv6 address with or without its brackets); also the TLS server
                       // name and the name the certificate must match
  uint16_t port = 0;
  std::string target = "/";  // request path
  bool tls = false;          // verify the chain against the system roots and the host name, with SNI
  std::chrono::milliseconds connect_timeout = 6s;  // for each resolved address
  std::chrono::milliseconds io_timeout = 8s;       // handshake and every write
  // A longer incoming message or frame is an error. Web SDRs send audio and waterfall frames of a
  // few kilobytes and configurations of some hundred; the limits bound what one message can cost
  // (its buffer and its copy) whatever a server announces.
  std::size_t max_message = 4u << 20;
  std::size_t max_frame = 4u << 20;
};

// Why a host name cannot be connected to, before anything is resolved: it is empty, or it holds a
// space or a control character. A NUL would end the name early for the resolver, and a line break
// would carry the rest into the request as headers of its own ("Host: x\r\nX-Injected: yes").
// Nothing when the name may go to the resolver. "[2001:db8::1]" stands for the address inside.
std::optional<std::string> host_problem(std::string_view host);

enum class MessageKind { Text, Binary, Close };

struct CloseFrame {
  uint16_t code = 0;
  std::string reason;
};

struct Message {
  MessageKind kind = MessageKind::Binary;
  std::string data;                 // payload of text and binary messages
  std::optional<CloseFrame> close;  // Close: the peer's status and reason, absent when it sent none
};

class WsClient {
 public:
  // Resolves, tries each address in turn, performs the (TLS and) WebSocket handshakes.
  // Errors are the platform's own texts ("Connection refused", "no address", ...), or the
  // host_problem of a name that is not resolved at all.
  static std::expected<WsClient, std::string> connect(const ConnectOptions& options);

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();  // drops the connection without a Close frame

  // One whole message, or nullopt when none completed within `timeout`. After a Close message
  // or an error the connection is finished.
  std::expected<std::optional<Message>, std::string> read(std::chrono::milliseconds timeout = 300ms);

  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_binary(std::span<const uint8_t> bytes);

  // Sends a Close frame without a status code (best effort, bounded wait) and drops the connection
  // without waiting for the peer's answer.
  void close();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvid::net
