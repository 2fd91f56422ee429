/*
 * Encodes decodes as WSJT-X datagrams and sends them to one address that is resolved once, at
 * creation. The encoders build each message as a byte string, and an empty string means that the
 * record has no message. The output keeps one client per receiver, made at its first encodable
 * decode, and compares each new record with it to choose which messages must go ahead of the
 * decode. Heartbeats go out from both write and idle, so a quiet receiver still shows as alive as
 * long as idle is called.
 */
#include "wsjtx_udp.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace corvid::station {
namespace wsjtx {
namespace {

constexpr uint32_t kNotAvailable = 0xFFFFFFFF;
constexpr uint32_t kMaxSchema = 3;
constexpr double kDaySeconds = 86400.0;

// Qt's QDataStream: big-endian integers, doubles as IEEE-754, strings as a byte count and UTF-8.
class Stream {
 public:
  Stream& u8(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Stream& boolean(bool v) { return u8(v ? 1 : 0); }
  Stream& u32(uint32_t v) {
    // The most significant byte goes first: 0xADBCCBDA leaves as AD BC CB DA.
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(v >> shift));
    return *this;
  }
  Stream& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Stream& u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
  }
  Stream& f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
  // The count is in bytes, not characters. An empty string is a zero count with nothing after it.
  Stream& utf8(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  // Moves the buffer out, so this must be the last call on a stream.
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Every message starts with these four fields; the caller appends the body to the returned stream.
Stream header(Type type, std::string_view id) {
  Stream s;
  s.u32(kMagic).u32(kSchema).u32(static_cast<uint32_t>(type)).utf8(id);
  return s;
}

// Milliseconds since UTC midnight of the record's time (the slot start for slot decodes).
uint32_t qtime(double unix_seconds) {
  // 12:00:15 UTC is 43215 s into the day and gives 43215000. Negative times are clamped to 0
  // first, because fmod would keep their sign.
  const double of_day = std::fmod(std::max(unix_seconds, 0.0), kDaySeconds);
  return static_cast<uint32_t>(std::floor(of_day * 1000.0));
}

// WSJT-X's one-character decoder flag of the mode.
std::string_view mode_flag(std::string_view mode) {
  // The empty result for other modes is what makes decode drop their records.
  if (mode == "FT8") return "~";
  if (mode == "FT4") return "+";
  if (mode == "MSK144") return "&";
  return "";
}

}  // namespace

std::string heartbeat(std::string_view id) {
  // The messages themselves are written in kSchema; this field names the highest schema,
  // kMaxSchema.
  return header(Type::heartbeat, id).u32(kMaxSchema).utf8("corvid").utf8("").take();
}

std::string status(std::string_view id, const StatusFields& f) {
  Stream s = header(Type::status, id);
  // The fields carry no names on the wire, so a reader finds them by position alone: their order
  // and widths must not change. The transmit flags are fixed at false, and the Tx mode repeats the
  // receive mode.
  s.u64(f.dial_hz).utf8(f.mode).utf8("").utf8("").utf8(f.mode);  // dial, mode, DX call, report, Tx mode
  s.boolean(false).boolean(false).boolean(true);                  // Tx enabled, transmitting, decoding
  s.u32(1500).u32(1500);                                          // Rx DF, Tx DF
  s.utf8(f.de_call).utf8(f.de_grid).utf8("");                     // DE call, DE grid, DX grid
  s.boolean(false).utf8("").boolean(false);                       // Tx watchdog, sub-mode, fast mode
  s.u8(0).u32(kNotAvailable).u32(kNotAvailable);                  // special operation, tolerance, T/R
  s.utf8("").utf8("");                                            // configuration name, Tx message
  return s.take();
}

std::string clear(std::string_view id) { return header(Type::clear, id).take(); }
std::string close(std::string_view id) { return header(Type::close, id).take(); }

std::string decode(std::string_view id, const Record& r) {
  if (r.kind != Kind::decode) return {};
  const auto snr = static_cast<int32_t>(std::lround(r.snr.value_or(0.0f)));
  if (r.mode == "WSPR") {
    // "K1ABC FN42 37 dBm"
    std::string_view text = r.text;
    // "K1ABC FN42 37 dBm" is cut to "K1ABC FN42 37", and what follows the last space gives 37.
    // Text without a space, or without digits there, leaves the power at 0.
    if (text.ends_with(" dBm")) text.remove_suffix(4);
    const auto last = text.rfind(' ');
    int32_t power = 0;
    if (last != std::string_view::npos) {
      // strtol needs a terminating zero, which a string_view does not promise, hence the copy.
      const std::string digits(text.substr(last + 1));
      power = static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, 10));
    }
    const double rf_hz = r.rf_hz.value_or(r.dial_khz * 1000.0 + r.freq_hz.value_or(0.0f));
    Stream s = header(Type::wspr_decode, id);
    s.boolean(true).u32(qtime(r.time)).i32(snr).f64(r.dt.value_or(0.0f));
    s.u64(static_cast<uint64_t>(std::llround(rf_hz))).i32(static_cast<int32_t>(std::lround(r.drift_hz.value_or(0.0f))));
    s.utf8(r.call).utf8(r.grid).i32(power).boolean(false);
    return s.take();
  }
  const std::string_view flag = mode_flag(r.mode);
  if (flag.empty()) return {};
  Stream s = header(Type::decode, id);
  s.boolean(true).u32(qtime(r.time)).i32(snr).f64(r.dt.value_or(0.0f));
  // A negative audio frequency would wrap to a huge unsigned number, so it is sent as 0.
  s.u32(static_cast<uint32_t>(std::max(0L, std::lround(r.freq_hz.value_or(0.0f)))));
  s.utf8(flag).utf8(r.text).boolean(false).boolean(false);
  return s.take();
}

}  // namespace wsjtx

std::expected<std::unique_ptr<WsjtxUdpOutput>, std::string> WsjtxUdpOutput::create(
    Settings settings, std::shared_ptr<const util::Clock> clock) {
  // The zeroed hints leave the address family open, so the host may resolve to IPv4 or IPv6. The
  // first result is the one used.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(settings.port);
  if (const int rc = getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("wsjtx_udp {}: {}", settings.host, gai_strerror(rc)));
  }
  const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The address is copied because freeaddrinfo releases the memory it lies in; the multicast test
  // and the family are read before that call too.
  std::vector<uint8_t> address(reinterpret_cast<const uint8_t*>(found->ai_addr),
                               reinterpret_cast<const uint8_t*>(found->ai_addr) + found->ai_addrlen);
  bool multicast = false;
  if (found->ai_family == AF_INET) {
    // The address is stored in network byte order, while IN_MULTICAST expects host order.
    multicast = IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr));
  } else if (found->ai_family == AF_INET6) {
    multicast = IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  }
  const int family = found->ai_family;
  freeaddrinfo(found);
  // Tested only after freeaddrinfo, so that this return does not leak the address list.
  if (fd < 0) return std::unexpected(fmt::format("wsjtx_udp: socket: {}", std::strerror(errno)));
  if (multicast) {
    // The limit is set for multicast alone; unicast keeps the system's default. With a ttl of 1
    // the datagrams do not pass a router.
    const int ttl = settings.ttl;
    if (family == AF_INET) {
      (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    } else {
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    }
  }
  // The constructor is private, out of reach of make_unique. From here on the object owns fd, and
  // its destructor closes it.
  return std::unique_ptr<WsjtxUdpOutput>(new WsjtxUdpOutput(std::move(settings), std::move(clock), fd, std::move(address)));
}

WsjtxUdpOutput::WsjtxUdpOutput(Settings settings, std::shared_ptr<const util::Clock> clock, int fd,
                               std::vector<uint8_t> address)
    : settings_(std::move(settings)), clock_(std::move(clock)), fd_(fd), address_(std::move(address)) {}

WsjtxUdpOutput::~WsjtxUdpOutput() {
  // The Close messages need the socket, so they go out before it is closed. A destructor has no
  // way to report a failed send, so the results are dropped.
  for (const auto& [id, client] : clients_) (void)send(wsjtx::close(id));
  ::close(fd_);
}

std::expected<void, std::string> WsjtxUdpOutput::send(const std::string& datagram) {
  const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(address_.data()),
                                static_cast<socklen_t>(address_.size()));
  // Nobody listening is no fault: a program may start later and hear what follows.
  if (sent < 0 && errno != ECONNREFUSED) return std::unexpected(fmt::format("wsjtx_udp: {}", std::strerror(errno)));
  return {};
}

void WsjtxUdpOutput::heartbeats(bool all) {
  const auto now = clock_->now();
  for (auto& [id, client] : clients_) {
    if (all || now - client.last_heartbeat >= kHeartbeatInterval) {
      // The time is set whether or not the send succeeds, so a lost heartbeat is not repeated
      // before the next interval.
      client.last_heartbeat = now;
      (void)send(wsjtx::heartbeat(id));
    }
  }
}

void WsjtxUdpOutput::idle() { heartbeats(false); }

std::expected<void, std::string> WsjtxUdpOutput::write(const Record& record) {
  const std::string id = "corvid-" + record.receiver;
  std::string datagram = wsjtx::decode(id, record);
  // Returning before the client is looked up means that a receiver with no encodable decode never
  // gets an entry, and so no heartbeat or Close.
  if (datagram.empty()) return {};
  auto [it, fresh] = clients_.try_emplace(id);
  Client& client = it->second;
  const auto now = clock_->now();
  if (fresh) {
    // Setting the time here keeps the heartbeats call further down from sending a second one for
    // the same record.
    client.last_heartbeat = now;
    if (auto sent = send(wsjtx::heartbeat(id)); !sent) return sent;
  }
  wsjtx::StatusFields status;
  // Rounding matters because the product may fall just below a whole hertz, and a plain cast would
  // then lose one.
  status.dial_hz = static_cast<uint64_t>(std::llround(record.dial_khz * 1000.0));
  status.mode = record.mode;
  status.de_call = settings_.de_call;
  const auto grid = settings_.grids.find(record.receiver);
  status.de_grid = grid != settings_.grids.end() && !grid->second.empty() ? grid->second : settings_.station_grid;
  // A new client's band is still empty and would always differ, so fresh is tested first to avoid
  // a Clear at the start.
  if (!fresh && record.band != client.band) {
    if (auto sent = send(wsjtx::clear(id)); !sent) return sent;
  }
  client.band = record.band;
  // Only the dial and the mode are compared. The Status goes ahead of the decode, so that a
  // listener knows the frequency the decode belongs to.
  if (fresh || status.dial_hz != client.status.dial_hz || status.mode != client.status.mode) {
    client.status = status;
    if (auto sent = send(wsjtx::status(id, status)); !sent) return sent;
  }
  heartbeats(false);
  return send(datagram);
}

}  // namespace corvid::station
