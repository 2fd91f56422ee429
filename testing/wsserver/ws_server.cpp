/*
 * Runs a scripted WebSocket server inside the test process, over plain TCP or TLS. One thread
 * accepts connections, and each accepted connection gets a thread, an io_context and a Session of
 * its own, on which the script makes blocking calls. Beneath these, a Session starts asynchronous
 * operations and pumps its io_context until they complete, a deadline passes or the server stops.
 * The stop flag in Control is what ties the threads together: the destructor raises it, wakes the
 * sleepers and joins them all.
 */
#include "corvid/testing/ws_server.hpp"

#include "corvid/net/run_until.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

namespace corvid::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Names match regardless of case, as in HTTP, and the first match wins. The casts are needed
// because tolower is undefined for negative char values.
std::optional<std::string> WsSession::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const auto& [key, value] : headers()) {
    if (same(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

constexpr auto kSetupTime = 5s;  // TLS handshake plus the upgrade
constexpr auto kWriteTime = 5s;
constexpr auto kCloseTime = 2s;
constexpr auto kLingerTime = 2s;

// What every session needs from its server: the stop flag, and a way to wake sleepers.
struct Control {
  // Atomic so that pumping sessions can read it without the mutex. It is still set under mu, or a
  // session about to sleep on cv could miss the wake-up.
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
};

// One accepted connection. Each has its own io_context, driven only by the session's thread.
struct Slot {
  // Declared before the socket so that it is destroyed after it.
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::thread thread;
  std::atomic<bool> finished{false};  // the session's thread is about to end
};

// Completion of one operation; shared with its handler so an abandoned operation stays harmless.
struct Done {
  // Plain fields suffice, since the handlers run on the session's own thread while it pumps.
  bool done = false;
  error_code ec;
  std::size_t bytes = 0;
};

// Handshakes, pings and closes report just an error code, while reads and writes add a byte count.
struct OnDone {
  std::shared_ptr<Done> d;
  void operator()(error_code ec) const {
    d->ec = ec;
    d->done = true;
  }
  void operator()(error_code ec, std::size_t n) const {
    d->ec = ec;
    d->bytes = n;
    d->done = true;
  }
};

// Next is the layer below the WebSocket: a TCP socket or a TLS stream around one. A session is
// open until end sets dead_, and after that it is not revived. Before the upgrade read returns raw
// bytes, afterwards whole messages.
template <class Next>
class Session final : public WsSession {
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

 public:
  template <class... Args>
  Session(Control& control, asio::io_context& ioc, Args&&... args)
      : control_(control), ioc_(ioc), ws_(std::forward<Args>(args)...) {}

  // Covers the case where the script throws and linger is skipped.
  ~Session() override {
    error_code ignored;
    socket().close(ignored);
  }

  // Without a handshake nothing is read and the script gets the bare connection. Otherwise one
  // deadline covers TLS, the request and the upgrade together. On false the session has already
  // been ended by complete.
  bool setup(bool handshake) {
    if (!handshake) return true;
    auto deadline = Clock::now() + kSetupTime;
    if constexpr (kTls) {
      auto d = std::make_shared<Done>();
      ws_.next_layer().async_handshake(ssl::stream_base::server, OnDone{d});
      if (!complete(d, deadline)) return false;
    }
    // The request is read separately so that its target and headers can be kept for the script. On
    // a timeout, end lets the aborted read finish while these locals still exist.
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto d = std::make_shared<Done>();
    http::async_read(ws_.next_layer(), buffer, req, OnDone{d});
    if (!complete(d, deadline)) return false;
    target_ = std::string(req.target());
    for (const auto& field : req) {
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    ws_.auto_fragment(false);  // a send is exactly one frame, as the script asked
    // Beast calls this while a read is in progress, so pongs and closes are noticed when a read is
    // being pumped.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      if (kind == websocket::frame_type::close) peer_closed_ = true;
    });
    d = std::make_shared<Done>();
    ws_.async_accept(req, OnDone{d});
    if (!complete(d, deadline)) return false;
    // From here on the framed sends are allowed and start_read reads messages.
    upgraded_ = true;
    return true;
  }

  // After the script: half-close and give the client a moment to hang up, so that nothing it has
  // not read yet is lost to a reset.
  void linger() {
    if (!usable()) return;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    auto deadline = Clock::now() + kLingerTime;
    for (;;) {
      start_read();
      if (!pump([&] { return read_->done; }, deadline)) break;
      auto d = std::exchange(read_, nullptr);
      // Throws away what arrived, so the buffer does not grow while the client keeps sending.
      rbuf_.consume(rbuf_.size());
      if (d->ec) break;
    }
    // The empty reason marks a normal end, not an error.
    end({});
  }

  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override {
    return headers_;
  }

  // Returns once the frame is written or the session has ended. The text is not copied, which
  // works because the call waits for the write.
  bool send_text(std::string_view text) override {
    if (!upgraded_ || !usable()) return false;
    ws_.text(true);
    auto d = std::make_shared<Done>();
    ws_.async_write(asio::buffer(text.data(), text.size()), OnDone{d});
    return complete(d, Clock::now() + kWriteTime);
  }

  bool send_binary(std::span<const uint8_t> bytes) override {
    if (!upgraded_ || !usable()) return false;
    ws_.binary(true);
    auto d = std::make_shared<Done>();
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()), OnDone{d});
    return complete(d, Clock::now() + kWriteTime);
  }

  // With fin false the message stays open and the next call continues it. The binary flag counts
  // for the first frame, as later ones go out as continuations.
  bool send_fragment(std::string_view data, bool fin, bool binary) override {
    if (!upgraded_ || !usable()) return false;
    ws_.binary(binary);
    auto d = std::make_shared<Done>();
    ws_.async_write_some(fin, asio::buffer(data.data(), data.size()), OnDone{d});
    return complete(d, Clock::now() + kWriteTime);
  }

  bool ping(std::string_view payload) override {
    // A control frame carries at most 125 bytes; a longer payload would make ping_data throw.
    if (!upgraded_ || !usable() || payload.size() > websocket::ping_data{}.max_size()) {
      return false;
    }
    auto d = std::make_shared<Done>();
    ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), OnDone{d});
    return complete(d, Clock::now() + kWriteTime);
  }

  // Writes below the WebSocket layer, so a script can send frames it built itself, such as with
  // ws_frame_header, or answer before any upgrade. With TLS the bytes are still encrypted.
  bool send_raw(std::string_view bytes) override {
    if (!usable()) return false;
    auto d = std::make_shared<Done>();
    asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), OnDone{d});
    return complete(d, Clock::now() + kWriteTime);
  }

  bool close(uint16_t code, std::string_view reason) override {
    return close_with(websocket::close_reason(static_cast<websocket::close_code>(code),
                                              beast::string_view(reason.data(), reason.size())));
  }

  bool close() override { return close_with(websocket::close_reason{}); }

  // Gives the next message, pong or close, or nothing on a timeout, an error or a stop. A timeout
  // does not cancel the read: read_ stays pending and the next call picks it up, so no message is
  // lost.
  std::optional<WsMessage> read(std::chrono::milliseconds timeout) override {
    if (!pongs_.empty()) return take_pong();
    if (!usable()) return std::nullopt;
    start_read();
    // The control callback can report a pong or a close while the message read itself is still
    // unfinished, so both also end the wait.
    pump([&] { return read_->done || peer_closed_ || !pongs_.empty(); }, Clock::now() + timeout);
    if (!pongs_.empty()) return take_pong();
    // Must come before any use of read_, because a stop during the pump calls end, which resets
    // it.
    if (dead_) return std::nullopt;
    if (peer_closed_) {
      // Let Beast answer the Close before the connection is dropped.
      pump([&] { return read_->done; }, Clock::now() + kCloseTime);
      return closed_by_peer();
    }
    if (!read_->done) return std::nullopt;
    auto d = std::exchange(read_, nullptr);
    if (d->ec == websocket::error::closed) return closed_by_peer();
    if (d->ec) {
      end(d->ec.message());
      return std::nullopt;
    }
    WsMessage m;
    if (upgraded_) {
      m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      m.data = beast::buffers_to_string(rbuf_.data());
      // Without this the next message would be appended to this one.
      rbuf_.consume(rbuf_.size());
    } else {
      m.kind = WsMessage::Kind::Binary;
      // Raw bytes have no message borders: this is what one read delivered, 4096 bytes at most.
      m.data.assign(raw_.data(), d->bytes);
    }
    return m;
  }

  // Does not probe the connection: a client that has gone is noticed by the next read or send.
  bool open() const override { return !dead_ && !control_.stopping; }
  std::string error() const override { return error_; }

  // True when the full time has passed, false as soon as the server stops. The io_context does not
  // run meanwhile, so incoming pings are not answered until the next call that pumps.
  bool wait(std::chrono::milliseconds duration) override {
    std::unique_lock lock(control_.mu);
    return !control_.cv.wait_for(lock, duration, [&] { return control_.stopping.load(); });
  }

 private:
  // The lowest layer is the TCP socket with or without TLS in between.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // The connection can still be used; a stopping server ends it here, on the session's thread.
  bool usable() {
    if (dead_) return false;
    if (control_.stopping) {
      end("server stopping");
      return false;
    }
    return true;
  }

  void start_read() {
    // Beast permits one read at a time, so a read left over from a timeout is continued instead of
    // started again.
    if (read_) return;
    read_ = std::make_shared<Done>();
    if (upgraded_) {
      ws_.async_read(rbuf_, OnDone{read_});
    } else {
      socket().async_read_some(asio::buffer(raw_), OnDone{read_});
    }
  }

  // Runs the session's handlers until `ready` or the deadline; gives up at once when stopping.
  template <class Ready>
  bool pump(Ready ready, Clock::time_point deadline) {
    corvid::net::run_until(ioc_, [&] { return ready() || control_.stopping; }, deadline);
    // Tested before the stop flag, so an operation that completed in the last moment still counts.
    if (ready()) return true;
    if (control_.stopping) end("server stopping");
    return false;
  }

  // Unlike a timeout in read, a missed deadline here ends the session, because the operation may
  // still refer to the caller's buffers. If the stop flag broke the wait, pump has already ended
  // it.
  bool complete(const std::shared_ptr<Done>& d, Clock::time_point deadline) {
    if (!pump([&] { return d->done; }, deadline)) {
      if (!dead_) end("timed out");
      return false;
    }
    if (d->ec) {
      end(d->ec.message());
      return false;
    }
    return true;
  }

  // Sends the Close and waits for the peer's answer. The session is over in either case; the
  // result tells whether the closing handshake completed.
  bool close_with(const websocket::close_reason& reason) {
    if (!upgraded_ || !usable()) return false;
    auto d = std::make_shared<Done>();
    ws_.async_close(reason, OnDone{d});
    bool ok = pump([&] { return d->done; }, Clock::now() + kCloseTime) && !d->ec;
    end({});
    return ok;
  }

  WsMessage take_pong() {
    WsMessage m;
    m.kind = WsMessage::Kind::Pong;
    m.data = std::move(pongs_.front());
    pongs_.pop_front();
    return m;
  }

  WsMessage closed_by_peer() {
    const auto& cr = ws_.reason();
    WsMessage m;
    m.kind = WsMessage::Kind::Close;
    // A Close without a body has no code, and then the message keeps its default fields.
    if (cr.code != websocket::close_code::none) {
      m.close_code = cr.code;
      m.close_reason.assign(cr.reason.data(), cr.reason.size());
    }
    end({});
    return m;
  }

  // Drops the connection and lets abandoned operations finish (aborted) while their buffers live.
  void end(std::string why) {
    // The first reason stays, so a later failure does not hide the cause.
    if (!dead_) error_ = std::move(why);
    dead_ = true;
    // Drops the session's share; a pending handler holds another, so its Done outlives this.
    read_.reset();
    error_code ignored;
    socket().close(ignored);
    // A context that ran out of work counts as stopped, and poll would then run nothing.
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
  }

  Control& control_;
  asio::io_context& ioc_;
  websocket::stream<Next> ws_;
  beast::flat_buffer rbuf_;
  std::array<char, 4096> raw_{};
  // Null when no read is pending and no result waits to be collected.
  std::shared_ptr<Done> read_;
  std::deque<std::string> pongs_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string error_;
  bool upgraded_ = false;
  // Set by the control callback, which can run before the read reports the close.
  bool peer_closed_ = false;
  bool dead_ = false;
};

}  // namespace

// The threads hold plain pointers or references to this, so they must be joined before it is
// released.
struct WsServer::State {
  WsScript script;
  WsServerOptions opt;
  std::optional<ssl::context> tls;
  Control control;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::thread accept_thread;
  // Written by the accept thread and read by connections() from others.
  std::atomic<int> accepted{0};
  std::list<std::shared_ptr<Slot>> slots;  // guarded by control.mu
  uint16_t port = 0;

  void accept_next() {
    // The socket must belong to the session's io_context before the accept, so the slot is made
    // ahead of its client.
    auto slot = std::make_shared<Slot>();
    acceptor.async_accept(slot->socket, [this, slot](error_code ec) {
      // Returning without another accept leaves accept_ioc with no work, which ends the accept
      // thread.
      if (ec || control.stopping) return;
      ++accepted;
      try {
        std::lock_guard lock(control.mu);
        // Tested again under the mutex the destructor sets it with, so no session starts once the
        // flag is up.
        if (control.stopping) return;
        forget_finished();
        slot->thread = std::thread([this, slot] {
          run_session(*slot);
          // Must stay the last step, since forget_finished joins on the strength of it.
          slot->finished = true;
        });
        slots.push_back(slot);
      } catch (const std::exception& e) {
        fmt::print(stderr, "ws server: {}\n", e.what());
      }
      accept_next();
    });
  }

  // A server that clients connect to again and again (a station's reconnects) keeps only the
  // sessions that still run: each ended one would hold its io_context's descriptors.
  void forget_finished() {
    for (auto it = slots.begin(); it != slots.end();) {
      // Runs with control.mu held, so it joins just those threads that have nothing left to do but
      // return.
      if ((*it)->finished) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Exceptions are caught here because one that leaves a thread function ends the process. After a
  // failed setup linger returns at once, as the session is already dead.
  void run_session(Slot& slot) {
    try {
      // Without a handshake the connection is plain TCP even if tls is set; the constructor
      // prepares the context on the same condition.
      if (opt.tls && opt.handshake) {
        Session<ssl::stream<tcp::socket>> s(control, slot.ioc, std::move(slot.socket), *tls);
        if (s.setup(true)) script(s);
        s.linger();
      } else {
        Session<tcp::socket> s(control, slot.ioc, std::move(slot.socket));
        if (s.setup(opt.handshake)) script(s);
        s.linger();
      }
    } catch (const std::exception& e) {
      fmt::print(stderr, "ws server session: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "ws server session: unknown exception\n");
    }
  }
};

// The socket is listening when this returns, so a client may connect right away. Bad PEM text, or
// an address or port that cannot be used, throws from here.
WsServer::WsServer(WsScript script, WsServerOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.script = std::move(script);
  s.opt = std::move(options);
  if (s.opt.tls && s.opt.handshake) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.opt.cert_pem));
    s.tls->use_private_key(asio::buffer(s.opt.key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(s.opt.address), s.opt.port);
  s.acceptor.open(endpoint.protocol());
  // Lets a new server take a port that still has old connections in TIME_WAIT.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // With port 0 the system picks a free one, so the real number is read back.
  s.port = s.acceptor.local_endpoint().port();
  // The first accept must be pending before the thread starts, or run would find no work and
  // return.
  s.accept_next();
  s.accept_thread = std::thread([&s] { s.accept_ioc.run(); });
}

// Blocks until the scripts have returned. The accept thread is joined first so that no session can
// be added while the others are collected.
WsServer::~WsServer() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.control.mu);
    s.control.stopping = true;
  }
  s.control.cv.notify_all();
  // Posted, so that the acceptor is touched on the accept thread alone; closing it cancels the
  // pending accept.
  asio::post(s.accept_ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::list<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(s.control.mu);
    // Takes the list out so that the joins run without the mutex: a session leaving wait needs it
    // back before it can go on, and would otherwise deadlock with this thread.
    slots.swap(s.slots);
  }
  // A session blocked in its io_context wakes on this and then sees the stop flag.
  for (auto& slot : slots) asio::post(slot->ioc, [] {});
  for (auto& slot : slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

uint16_t WsServer::port() const { return state_->port; }
const std::string& WsServer::address() const { return state_->opt.address; }
int WsServer::connections() const { return state_->accepted; }

}  // namespace corvid::testing
