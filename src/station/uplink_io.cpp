/*
 * Wraps asynchronous Asio operations in blocking calls with a time limit, for TCP, for UDP and for
 * a single HTTP form post. A call starts its operation, lets run_for drive the io_context, and
 * reads the outcome from local variables that the handlers have set. Failures come back as text in
 * std::expected. After a failed or unfinished TCP write the link is closed and has to be connected
 * again, while a TCP read that merely runs out of time leaves it open. UDP keeps the last address
 * it looked up until a send fails or another host or port is asked for.
 */
#include "uplink_io.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace corvid::station {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 4096;
// Limits the body of an HTTP reply, so a server can't make the parser store an endless answer.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Runs what was started on `io` for at most `timeout`; false when it did not finish, after
// cancelling it through `cancel` and letting the handlers see the cancellation.
template <class Cancel>
bool run_for(asio::io_context& io, Millis timeout, Cancel cancel) {
  // A context that has run out of work stays stopped and would return from the next run at once,
  // so it is restarted before each use.
  io.restart();
  io.run_for(timeout);
  // The context is stopped when no work is left, which means that the handlers have run. If the
  // time ran out first, it is not.
  if (io.stopped()) return true;
  cancel();
  io.restart();
  // The handlers refer to local variables of the caller, so they must have run before the caller
  // returns. This run has no time limit of its own and relies on cancel to end whatever is
  // pending.
  io.run();
  return false;
}

}  // namespace

TcpLink::TcpLink() : socket_(io_) {}

std::expected<void, std::string> TcpLink::connect(const std::string& host, uint16_t port, Millis timeout) {
  close();
  asio::ip::tcp::resolver resolver(io_);
  // Holds a value that counts as an error until a handler stores the real outcome.
  error_code result = asio::error::would_block;
  resolver.async_resolve(host, std::to_string(port), [&](error_code ec, asio::ip::tcp::resolver::results_type r) {
    if (ec) {
      result = ec;
      return;
    }
    // Tries the resolved addresses one after another, so a host with several addresses is reached
    // if one of them answers.
    asio::async_connect(socket_, r, [&](error_code cec, const asio::ip::tcp::endpoint&) { result = cec; });
  });
  // The time limit covers the lookup and the connect together, and either may be pending when it
  // expires, so both are ended.
  if (!run_for(io_, timeout, [&] { resolver.cancel(); error_code ignored; socket_.close(ignored); })) {
    close();
    return std::unexpected(fmt::format("{}:{}: no connection within {} s", host, port, timeout.count() / 1000));
  }
  if (result) {
    close();
    return std::unexpected(fmt::format("{}:{}: {}", host, port, result.message()));
  }
  error_code ignored;
  // Sends small writes without waiting to collect more. A failure here costs some delay but not
  // the connection, so it is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  return {};
}

std::expected<void, std::string> TcpLink::write(std::string_view bytes, Millis timeout) {
  if (!socket_.is_open()) return std::unexpected("not connected");
  error_code result = asio::error::would_block;
  // The bytes are not copied. The caller's view has to stay valid until this method returns, by
  // which time the handler has run.
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) { result = ec; });
  if (!run_for(io_, timeout, [&] { error_code ignored; socket_.cancel(ignored); })) {
    close();  // part of the bytes may have left: the stream is no longer usable
    return std::unexpected("write timed out");
  }
  if (result) {
    close();
    return std::unexpected(result.message());
  }
  return {};
}

// An empty string means that nothing arrived within the wait, not that the connection ended; a
// close by the server comes back as an error. One call returns at most kReadChunk bytes.
std::expected<std::string, std::string> TcpLink::read_some(Millis wait) {
  if (!socket_.is_open()) return std::unexpected("not connected");
  std::string chunk(kReadChunk, '\0');
  error_code result = asio::error::would_block;
  std::size_t got = 0;
  socket_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
    result = ec;
    got = n;
  });
  const bool finished = run_for(io_, wait, [&] { error_code ignored; socket_.cancel(ignored); });
  // Bytes may arrive just as the wait expires. The handler has then set got, and they are returned
  // instead of lost.
  if (!finished || result == asio::error::operation_aborted) {
    chunk.resize(got);
    return chunk;
  }
  if (result) {
    close();
    return std::unexpected(result == asio::error::eof ? std::string("closed by the server") : result.message());
  }
  chunk.resize(got);
  return chunk;
}

void TcpLink::close() {
  error_code ignored;
  // A socket that was never opened can't be shut down, and connect calls this method before its
  // first use.
  if (socket_.is_open()) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

UdpLink::UdpLink() : socket_(io_) {}

std::expected<void, std::string> UdpLink::resolve(const std::string& host, uint16_t port, Millis timeout) {
  const std::string key = fmt::format("{}:{}", host, port);
  // Just the last host and port are remembered, so sending to two hosts in turn looks each one up
  // again every time.
  if (key == resolved_for_) return {};
  asio::ip::udp::resolver resolver(io_);
  error_code result = asio::error::would_block;
  asio::ip::udp::endpoint found;
  resolver.async_resolve(host, std::to_string(port), [&](error_code ec, asio::ip::udp::resolver::results_type r) {
    result = ec;
    if (!ec && !r.empty()) found = *r.begin();
    if (!ec && r.empty()) result = asio::error::host_not_found;
  });
  if (!run_for(io_, timeout, [&] { resolver.cancel(); })) return std::unexpected(fmt::format("{}: no address in time", host));
  if (result) return std::unexpected(fmt::format("{}: {}", host, result.message()));
  // The socket is opened once, for the family of the first address, and keeps its port.
  if (!socket_.is_open()) {
    error_code ec;
    socket_.open(found.protocol(), ec);
    // Port 0 lets the system choose a free port, which local_port then reports.
    if (!ec) socket_.bind(asio::ip::udp::endpoint(found.protocol(), 0), ec);
    if (ec) {
      error_code ignored;
      socket_.close(ignored);
      return std::unexpected(fmt::format("udp socket: {}", ec.message()));
    }
  } else if (found.protocol() != socket_.local_endpoint().protocol()) {
    return std::unexpected(fmt::format("{}: address family changed during the run", host));
  }
  // Set together and after every check, so a failed lookup leaves the previous address and its key
  // as a matching pair.
  target_ = found;
  resolved_for_ = key;
  return {};
}

std::expected<void, std::string> UdpLink::send(const std::string& host, uint16_t port, std::string_view bytes,
                                               Millis timeout) {
  if (auto resolved = resolve(host, port, timeout); !resolved) return resolved;
  error_code ec;
  // Success means that the system took the datagram, not that it arrived. The timeout applies to
  // the lookup alone.
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), target_, 0, ec);
  if (ec) {
    resolved_for_.clear();  // look the name up again next time
    return std::unexpected(fmt::format("{}:{}: {}", host, port, ec.message()));
  }
  return {};
}

uint16_t UdpLink::local_port() const {
  error_code ec;
  const auto local = socket_.local_endpoint(ec);
  // Before the first successful lookup the socket isn't open, and the port is given as 0.
  return ec ? 0 : local.port();
}

std::expected<HttpReply, std::string> http_post_form(const std::string& url, std::string_view body,
                                                     std::string_view user_agent, Millis timeout) {
  std::string_view rest = url;
  if (!rest.starts_with("http://")) return std::unexpected(fmt::format("{}: only http:// addresses", url));
  rest.remove_prefix(7);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host(authority);
  std::string port = "80";
  // The last colon starts a port unless a closing bracket follows it. [::1]:8080 gives port 8080,
  // while [::1] has its colons inside the brackets and keeps port 80.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, std::string(authority));
  request.set(http::field::user_agent, std::string(user_agent));
  request.set(http::field::content_type, "application/x-www-form-urlencoded");
  request.set(http::field::connection, "close");
  request.body() = std::string(body);
  // Sets the Content-Length from the body, so it has to come after the body is filled in.
  request.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  parser.header_limit(16 * 1024);
  error_code result = asio::error::would_block;

  // Set once and not renewed, so connecting, writing and reading share one time limit.
  stream.expires_after(timeout);
  resolver.async_resolve(host, port, [&](error_code ec, asio::ip::tcp::resolver::results_type found) {
    if (ec) {
      result = ec;
      return;
    }
    stream.async_connect(found, [&](error_code cec, const asio::ip::tcp::endpoint&) {
      if (cec) {
        result = cec;
        return;
      }
      http::async_write(stream, request, [&](error_code wec, std::size_t) {
        if (wec) {
          result = wec;
          return;
        }
        http::async_read(stream, buffer, parser, [&](error_code rec, std::size_t) { result = rec; });
      });
    });
  });
  // The stream's limit doesn't cover the name lookup, so this one does. The extra 500 ms let the
  // stream's own timeout come first in the usual case.
  if (!run_for(io, timeout + Millis(500), [&] { resolver.cancel(); stream.cancel(); })) {
    return std::unexpected(fmt::format("{}: no answer within {} s", url, timeout.count() / 1000));
  }
  if (result == boost::beast::error::timeout) return std::unexpected(fmt::format("{}: no answer in time", url));
  if (result) return std::unexpected(fmt::format("{}: {}", url, result.message()));
  HttpReply reply;
  // Any complete reply counts as success here, including one with status 500 or a redirect; the
  // caller has to check the status.
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = parser.get().body();
  return reply;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

std::string form_escape(std::string_view text) {
  std::string out;
  // Works byte by byte and unsigned, so a byte above 127 gives exactly two hex digits: é in UTF-8
  // becomes %C3%A9. A space becomes %20, not a plus sign.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace corvid::station
