// All of Beast lives here, behind WsClient's pimpl, so that nothing else pays for compiling it.
//
// Each client owns a private io_context that only runs while one of its methods is executing. Every
// wait is a run of that context bounded by a deadline; a read that runs out of time leaves its
// operation outstanding so that the next read carries on with the same message.
#include "corvid/net/ws_client.hpp"

#include "corvid/net/run_until.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include "frame_guard.hpp"

namespace corvid::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

// A connection thread may still be closing its TLS stream when the program exits (stop() does not
// wait for it), and OpenSSL's clean-up at exit would free the locks it is using. Without that
// clean-up the system reclaims what OpenSSL holds when the process ends. The first initialisation
// decides, so this runs before the first context is made.
void keep_openssl_past_exit() {
  static const bool initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
}
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How long a Close from the peer may take to finish the closing handshake.
constexpr auto kCloseWait = 1s;
// How long close() may take to get its own Close frame out. It does not wait for the answer.
constexpr auto kCloseSend = 500ms;
constexpr uint64_t kCloseFrameBytes = 6;  // header and mask of a client's Close without a status
constexpr std::string_view kClosedText = "connection closed";
constexpr std::string_view kTimedOut = "timed out";

// Completion record of one asynchronous operation. Handlers share ownership so that an operation
// abandoned at its deadline never writes into a dead stack frame.
struct Pending {
  bool done = false;
  error_code ec;
};

auto completion(const std::shared_ptr<Pending>& p) {
  return [p](error_code ec, auto&&...) {
    p->ec = ec;
    p->done = true;
  };
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "[2001:db8::1]" as typed in an address is the host 2001:db8::1 for the resolver.
std::string unbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

class Link {
 public:
  virtual ~Link() = default;
  virtual std::expected<std::optional<Message>, std::string> read(std::chrono::milliseconds) = 0;
  virtual std::expected<void, std::string> send(bool text, asio::const_buffer data) = 0;
  virtual void close() = 0;
};

template <class Next>
class LinkOver final : public Link {
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;
  using Stream = websocket::stream<detail::FrameGuard<Next>, false>;

 public:
  LinkOver(const ConnectOptions& options, std::unique_ptr<ssl::context> ctx)
      : opt_(options), ctx_(std::move(ctx)), ws_(make_stream()) {}

  ~LinkOver() override {
    error_code ignored;
    socket().close(ignored);
  }

  std::expected<void, std::string> open() {
    tcp::resolver resolver(ioc_);
    error_code ec;
    auto results = resolver.resolve(opt_.host, std::to_string(opt_.port), ec);
    if (ec) return std::unexpected(ec.message());
    if (!connect_any(results)) return std::unexpected(last_error_);

    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);

    auto deadline = Clock::now() + opt_.io_timeout;
    if constexpr (kTls) {
      auto& tls = ws_.next_layer().next_layer();
      // SNI carries names only; an address literal is left out as the TLS rules ask.
      if (!is_ip_literal(opt_.host)) SSL_set_tlsext_host_name(tls.native_handle(), opt_.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(opt_.host));
      auto p = std::make_shared<Pending>();
      tls.async_handshake(ssl::stream_base::client, completion(p));
      if (auto r = wait(p, deadline); !r) return r;
    }

    // Only the headers the protocol needs: some receivers treat unknown clients differently.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws_.read_message_max(opt_.max_message);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peer_closed_ = true;
    });
    bool v6 = opt_.host.find(':') != std::string::npos;
    auto host_header = v6 ? fmt::format("[{}]:{}", opt_.host, opt_.port)
                          : fmt::format("{}:{}", opt_.host, opt_.port);
    auto p = std::make_shared<Pending>();
    ws_.async_handshake(host_header, opt_.target, completion(p));
    return wait(p, deadline);
  }

  std::expected<std::optional<Message>, std::string> read(std::chrono::milliseconds timeout) override {
    if (finished_) return std::unexpected(finish_text_);
    if (!read_) {
      read_ = std::make_shared<Pending>();
      ws_.async_read(rbuf_, completion(read_));
    }
    run_until([&] { return read_->done || peer_closed_; }, Clock::now() + timeout);
    if (peer_closed_) {
      // Beast answers the Close and then waits for the peer to hang up; give that a moment so the
      // answer goes out, but never wait on a peer that keeps the socket open.
      run_until([&] { return read_->done; }, Clock::now() + kCloseWait);
      return closed_by_peer();
    }
    if (!read_->done) return std::optional<Message>{};
    auto p = std::exchange(read_, nullptr);
    if (p->ec == websocket::error::closed) return closed_by_peer();
    if (p->ec) {
      finish(p->ec.message());
      return std::unexpected(finish_text_);
    }
    Message m;
    m.kind = ws_.got_text() ? MessageKind::Text : MessageKind::Binary;
    m.data = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    return m;
  }

  std::expected<void, std::string> send(bool text, asio::const_buffer data) override {
    if (finished_) return std::unexpected(finish_text_);
    ws_.text(text);
    auto p = std::make_shared<Pending>();
    ws_.async_write(data, completion(p));
    if (!run_until([&] { return p->done; }, Clock::now() + opt_.io_timeout)) {
      finish(std::string(kTimedOut));
      return std::unexpected(finish_text_);
    }
    if (p->ec && peer_closed_) {
      // The peer's Close came in while we were writing: the write fails, and the next read still
      // reports the Close with its status.
      return std::unexpected(p->ec.message());
    }
    if (p->ec) {
      finish(p->ec.message());
      return std::unexpected(finish_text_);
    }
    return {};
  }

  // Sends the Close frame and hangs up once it has left; the peer's answer is not awaited (a peer
  // that never answers would hold every caller up). Our end of the stream is shut after the
  // frame, so that the peer reads the Close before it sees the connection end.
  void close() override {
    if (finished_) return;
    if (!peer_closed_) {
      const uint64_t before = ws_.next_layer().written();
      auto p = std::make_shared<Pending>();
      ws_.async_close(websocket::close_reason{}, completion(p));
      run_until([&] { return p->done || ws_.next_layer().written() - before >= kCloseFrameBytes; },
                Clock::now() + kCloseSend);
      error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    finish(std::string(kClosedText));
  }

 private:
  Stream make_stream() {
    detail::FrameScanner scanner(opt_.max_frame, opt_.max_message);
    if constexpr (kTls) {
      return Stream(scanner, ioc_.get_executor(), *ctx_);
    } else {
      return Stream(scanner, ioc_.get_executor());
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  bool connect_any(const tcp::resolver::results_type& results) {
    last_error_ = "no address";
    for (const auto& entry : results) {
      error_code ignored;
      socket().close(ignored);
      auto p = std::make_shared<Pending>();
      socket().async_connect(entry.endpoint(), completion(p));
      if (!run_until([&] { return p->done; }, Clock::now() + opt_.connect_timeout)) {
        socket().close(ignored);
        ioc_.poll();
        last_error_ = asio::error::make_error_code(asio::error::timed_out).message();
        continue;
      }
      if (!p->ec) return true;
      last_error_ = p->ec.message();
    }
    error_code ignored;
    socket().close(ignored);
    return false;
  }

  // Waits for one operation that must finish by `deadline`; a miss or a failure finishes the client.
  std::expected<void, std::string> wait(const std::shared_ptr<Pending>& p, Clock::time_point deadline) {
    if (!run_until([&] { return p->done; }, deadline)) {
      finish(std::string(kTimedOut));
      return std::unexpected(finish_text_);
    }
    if (p->ec) {
      finish(p->ec.message());
      return std::unexpected(finish_text_);
    }
    return {};
  }

  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    return corvid::net::run_until(ioc_, done, deadline);
  }

  std::expected<std::optional<Message>, std::string> closed_by_peer() {
    const auto& cr = ws_.reason();
    Message m;
    m.kind = MessageKind::Close;
    if (cr.code != websocket::close_code::none) {
      m.close = CloseFrame{cr.code, std::string(cr.reason.data(), cr.reason.size())};
    }
    finish(std::string(kClosedText));
    return m;
  }

  // The connection is over: drop the socket and let every abandoned operation complete (aborted),
  // so that none of them still refers to a caller's buffer once we return.
  void finish(std::string text) {
    finished_ = true;
    finish_text_ = std::move(text);
    read_.reset();
    error_code ignored;
    socket().close(ignored);
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
  }

  asio::io_context ioc_;  // first member: outlives the stream and every handler
  ConnectOptions opt_;
  std::unique_ptr<ssl::context> ctx_;
  Stream ws_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<Pending> read_;  // the outstanding read, kept across time-outs
  bool peer_closed_ = false;
  bool finished_ = false;
  std::string finish_text_;
  std::string last_error_;
};

template <class Next>
std::expected<std::unique_ptr<Link>, std::string> open_link(const ConnectOptions& options,
                                                            std::unique_ptr<ssl::context> ctx) {
  auto link = std::make_unique<LinkOver<Next>>(options, std::move(ctx));
  if (auto r = link->open(); !r) return std::unexpected(r.error());
  return link;
}

}  // namespace

// Runs one operation of a client; a client that was closed or moved from answers with an error, and
// an exception (only ever an allocation failure) ends the connection instead of escaping.
template <class ImplPtr, class Op>
auto guarded(ImplPtr& impl, Op op) -> decltype(op(*impl->link)) {
  if (!impl) return std::unexpected(std::string(kClosedText));
  try {
    return op(*impl->link);
  } catch (...) {
    impl.reset();
    return std::unexpected(exception_text(std::current_exception()));
  }
}

struct WsClient::Impl {
  std::unique_ptr<Link> link;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

std::optional<std::string> host_problem(std::string_view host) {
  if (host.empty() || host == "[]") return "empty host name";
  const bool unfit = std::ranges::any_of(host, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
  if (unfit) return "host name with a space or control character";
  return std::nullopt;
}

std::expected<WsClient, std::string> WsClient::connect(const ConnectOptions& given) {
  if (auto problem = host_problem(given.host)) return std::unexpected(std::move(*problem));
  try {
    ConnectOptions options = given;
    options.host = unbracketed(given.host);
    std::expected<std::unique_ptr<Link>, std::string> link;
    if (options.tls) {
      keep_openssl_past_exit();
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      // A fresh context per connection, so SSL_CERT_FILE / SSL_CERT_DIR are read every time.
      error_code ignored;
      ctx->set_default_verify_paths(ignored);
      ctx->set_verify_mode(ssl::verify_peer);
      link = open_link<ssl::stream<tcp::socket>>(options, std::move(ctx));
    } else {
      link = open_link<tcp::socket>(options, nullptr);
    }
    if (!link) return std::unexpected(std::move(link.error()));
    return WsClient(std::make_unique<Impl>(Impl{std::move(*link)}));
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

std::expected<std::optional<Message>, std::string> WsClient::read(std::chrono::milliseconds timeout) {
  return guarded(impl_, [&](Link& link) { return link.read(timeout); });
}

std::expected<void, std::string> WsClient::send_text(std::string_view text) {
  return guarded(impl_, [&](Link& link) { return link.send(true, asio::buffer(text.data(), text.size())); });
}

std::expected<void, std::string> WsClient::send_binary(std::span<const uint8_t> bytes) {
  return guarded(impl_, [&](Link& link) { return link.send(false, asio::buffer(bytes.data(), bytes.size())); });
}

void WsClient::close() {
  if (!impl_) return;
  try {
    impl_->link->close();
  } catch (...) {
  }
  impl_.reset();
}

}  // namespace corvid::net
