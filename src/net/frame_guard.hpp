#pragma once
// A pass-through stream layer that watches the bytes a WebSocket reader receives and refuses a
// frame or a message that is too long as soon as its header arrives.
//
// Beast checks only the message limit, and when it trips it answers with a Close frame and waits for
// the peer to hang up, which a hostile peer need never do. Failing the underlying read instead ends
// the operation at once, before any payload is buffered.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace corvid::net::detail {

enum class GuardError { frame_too_large = 1, message_too_large };

const boost::system::error_category& guard_category();

inline boost::system::error_code make_error_code(GuardError e) {
  return {static_cast<int>(e), guard_category()};
}

// Follows the byte stream of a client connection: first the HTTP upgrade response (which carries no
// body), then WebSocket frames. Only frame headers are examined; payload bytes are counted off.
class FrameScanner {
 public:
  FrameScanner(std::size_t max_frame, std::size_t max_message)
      : max_frame_(max_frame), max_message_(max_message) {}

  bool in_http() const { return in_http_; }
  // While in the response: consumes bytes up to the end of its header block and returns their
  // count; the bytes after it are frames.
  std::size_t scan_http(const uint8_t* p, std::size_t n);
  // Frame bytes in the order received. Returns an error once a limit is exceeded (and from then on).
  boost::system::error_code feed(const uint8_t* p, std::size_t n);

 private:
  boost::system::error_code on_header();

  std::size_t max_frame_;
  std::size_t max_message_;
  boost::system::error_code failed_;
  bool in_http_ = true;
  int crlf_matched_ = 0;           // progress through "\r\n\r\n" while in the HTTP response
  std::array<uint8_t, 14> hdr_{};  // frame header being collected
  std::size_t hdr_have_ = 0;
  std::size_t hdr_need_ = 2;
  uint64_t payload_left_ = 0;
  uint64_t message_bytes_ = 0;  // data bytes announced so far for the current message
};

template <class Next>
class FrameGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit FrameGuard(FrameScanner scanner, Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(scanner) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Frame bytes that arrive together with the upgrade response are held back and handed out by
  // the following reads, so that the WebSocket layer never parses a frame header we did not check.
  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    if (!held_.empty()) {
      std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(held_));
      held_.erase(0, n);
      auto ec = scan_frames(buffers, n);
      boost::asio::post(ex, [h = std::forward<Handler>(handler), ec, n]() mutable {
        std::move(h)(ec, n);
      });
      return;
    }
    next_.async_read_some(
        buffers, boost::asio::bind_executor(
                     ex, [this, buffers, h = std::forward<Handler>(handler)](
                             boost::system::error_code ec, std::size_t n) mutable {
                       std::size_t given = n;
                       if (scanner_.in_http()) {
                         given = hold_after_response(buffers, n);
                       } else if (auto err = scan_frames(buffers, n); err && !ec) {
                         ec = err;
                       }
                       std::move(h)(ec, given);
                     }));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    next_.async_write_some(
        buffers, boost::asio::bind_executor(
                     ex, [this, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                    std::size_t n) mutable {
                       written_ += n;
                       std::move(h)(ec, n);
                     }));
  }

  // Bytes handed to the stream below so far, so that a caller can tell when a frame it sent has
  // left without waiting for the operation that sent it (a close, which then waits for the answer).
  uint64_t written() const { return written_; }

 private:
  template <class Buffers, class Fn>
  static void for_each_chunk(const Buffers& buffers, std::size_t n, Fn fn) {
    auto seq = boost::beast::buffers_prefix(n, buffers);
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq);
         ++it) {
      boost::asio::const_buffer b = *it;
      fn(static_cast<const uint8_t*>(b.data()), b.size());
    }
  }

  template <class Buffers>
  boost::system::error_code scan_frames(const Buffers& buffers, std::size_t n) {
    boost::system::error_code err;
    for_each_chunk(buffers, n, [&](const uint8_t* p, std::size_t len) {
      if (auto e = scanner_.feed(p, len); e && !err) err = e;
    });
    return err;
  }

  // Passes on the bytes of the upgrade response and holds back whatever follows it.
  template <class Buffers>
  std::size_t hold_after_response(const Buffers& buffers, std::size_t n) {
    std::size_t given = 0;
    for_each_chunk(buffers, n, [&](const uint8_t* p, std::size_t len) {
      std::size_t http = scanner_.in_http() ? scanner_.scan_http(p, len) : 0;
      given += http;
      held_.append(reinterpret_cast<const char*>(p) + http, len - http);
    });
    return given;
  }

  Next next_;
  FrameScanner scanner_;
  std::string held_;
  uint64_t written_ = 0;
};

// The closing handshake's teardown goes straight to the wrapped stream.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuard<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;  // TLS streams
  using boost::beast::websocket::async_teardown;  // sockets
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, FrameGuard<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace corvid::net::detail

template <>
struct boost::system::is_error_code_enum<corvid::net::detail::GuardError> : std::true_type {};
