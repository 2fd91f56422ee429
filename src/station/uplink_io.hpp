#pragma once
// The few network calls the uploaders make, each with a deadline: Asio's blocking calls ignore
// socket time-outs, so every call here runs asynchronously for at most its time and is cancelled
// after. A read that runs out of time leaves the connection open.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::station {

using Millis = std::chrono::milliseconds;

class TcpLink {
 public:
  TcpLink();
  std::expected<void, std::string> connect(const std::string& host, uint16_t port, Millis timeout);
  std::expected<void, std::string> write(std::string_view bytes, Millis timeout);
  // What has arrived within `wait` (empty when nothing did); an error when the peer closed.
  std::expected<std::string, std::string> read_some(Millis wait);
  void close();
  bool is_open() const { return socket_.is_open(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// One UDP socket for the whole run, so that every datagram leaves from the same port.
class UdpLink {
 public:
  UdpLink();
  std::expected<void, std::string> send(const std::string& host, uint16_t port, std::string_view bytes,
                                        Millis timeout);
  uint16_t local_port() const;

 private:
  std::expected<void, std::string> resolve(const std::string& host, uint16_t port, Millis timeout);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::string resolved_for_;
  boost::asio::ip::udp::endpoint target_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// POST of a form (application/x-www-form-urlencoded) to an http:// address.
std::expected<HttpReply, std::string> http_post_form(const std::string& url, std::string_view body,
                                                     std::string_view user_agent, Millis timeout);

// "127.0.0.1", "::1", "localhost" and the like: where tests may run faster than the networks allow.
bool is_loopback_host(std::string_view host);

// Form encoding of one value: letters, digits and "-._~" stay, everything else is %XX.
std::string form_escape(std::string_view text);

}  // namespace corvid::station
