/*
 * Walks a received byte stream without storing any payload. scan_http finds the blank line that
 * ends the upgrade response; feed then collects each frame header byte by byte and gives it to
 * on_header, which checks the announced length and sets how many payload bytes feed skips next.
 * Progress lives in members, so a header may be split between calls at any byte. The first error
 * is kept and stops feed for good.
 */
#include "frame_guard.hpp"

#include <algorithm>
#include <string>

namespace corvid::net::detail {

namespace {

class GuardCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvid.websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<GuardError>(ev)) {
      case GuardError::frame_too_large:
        return "frame too large";
      case GuardError::message_too_large:
        return "message too large";
    }
    return "websocket limit exceeded";
  }
};

}  // namespace

const boost::system::error_category& guard_category() {
  static const GuardCategory category;
  return category;
}

std::size_t FrameScanner::scan_http(const uint8_t* p, std::size_t n) {
  static constexpr char kEnd[] = "\r\n\r\n";
  std::size_t i = 0;
  while (i < n && in_http_) {
    char c = static_cast<char>(p[i++]);
    if (c == kEnd[crlf_matched_]) {
      if (++crlf_matched_ == 4) in_http_ = false;
    } else {
      // A '\r' that breaks a match may itself begin the terminator, so it counts as one matched
      // byte.
      crlf_matched_ = c == '\r' ? 1 : 0;
    }
  }
  return i;
}

boost::system::error_code FrameScanner::feed(const uint8_t* p, std::size_t n) {
  while (n > 0 && !failed_) {
    if (payload_left_ > 0) {
      auto skip = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, n));
      payload_left_ -= skip;
      p += skip;
      n -= skip;
      continue;
    }
    hdr_[hdr_have_++] = *p++;
    --n;
    if (hdr_have_ == 2) {
      uint8_t len7 = hdr_[1] & 0x7f;
      // The longest header is 2 + 8 + 4 = 14 bytes, the size of hdr_.
      hdr_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
    }
    if (hdr_have_ == hdr_need_) failed_ = on_header();
  }
  return failed_;
}

boost::system::error_code FrameScanner::on_header() {
  uint8_t len7 = hdr_[1] & 0x7f;
  uint64_t len = len7;
  if (len7 >= 126) {
    std::size_t bytes = len7 == 126 ? 2 : 8;
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | hdr_[2 + i];
  }
  bool fin = (hdr_[0] & 0x80) != 0;
  bool control = (hdr_[0] & 0x08) != 0;
  hdr_have_ = 0;
  hdr_need_ = 2;
  payload_left_ = len;
  if (control) return {};  // the WebSocket layer itself caps control frames at 125 bytes
  if (len > max_frame_) return make_error_code(GuardError::frame_too_large);
  // message_bytes_ never exceeds max_message_, so this subtraction cannot wrap, while adding a
  // 64-bit length could.
  if (len > max_message_ - message_bytes_) return make_error_code(GuardError::message_too_large);
  message_bytes_ += len;
  if (fin) message_bytes_ = 0;
  return {};
}

}  // namespace corvid::net::detail
