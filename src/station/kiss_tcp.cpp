/*
 * Serves KISS frames to TCP clients over non-blocking sockets. write() and idle() both run on the
 * output's thread, so clients_ needs no lock; each takes in waiting clients and then gives them
 * all a turn in service(). An APRS packet is turned into AX.25 bytes, wrapped once as a KISS frame
 * and added to each client's pending bytes, from which service() sends as much as the kernel
 * takes.
 */
#include "kiss_tcp.hpp"

#include "corvid/util/json.hpp"
#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvid::station {
namespace kiss {
namespace {

constexpr uint8_t kFend = 0xC0;
constexpr uint8_t kFesc = 0xDB;
constexpr uint8_t kTfend = 0xDC;
constexpr uint8_t kTfesc = 0xDD;
constexpr uint8_t kUiControl = 0x03;
constexpr uint8_t kNoLayer3 = 0xF0;
constexpr std::size_t kMaxDigipeaters = 8;
// A heard frame holds two addresses, control and PID at the least, and at most what the
// decoder takes in (400 bytes with the FCS).
constexpr std::size_t kLeastFrame = 16;
constexpr std::size_t kMostFrame = 398;

// Escapes the two special bytes, so that a 0xC0 on the line can only be a frame's edge: 0xC0
// becomes DB DC and 0xDB becomes DB DD.
void put(std::string& out, uint8_t byte) {
  if (byte == kFend) {
    out += static_cast<char>(kFesc);
    out += static_cast<char>(kTfend);
  } else if (byte == kFesc) {
    out += static_cast<char>(kFesc);
    out += static_cast<char>(kTfesc);
  } else {
    out += static_cast<char>(byte);
  }
}

// "CALL-SSID" (a trailing "*" for a repeated digipeater) as the 7 bytes of an AX.25 address.
bool address(std::string_view call, bool high_bit, bool last, std::vector<uint8_t>& out) {
  int ssid = 0;
  if (const auto dash = call.find('-'); dash != std::string_view::npos) {
    const std::string_view digits = call.substr(dash + 1);
    if (digits.empty() || digits.size() > 2) return false;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      ssid = ssid * 10 + (c - '0');
    }
    if (ssid > 15) return false;
    call = call.substr(0, dash);
  }
  if (call.empty() || call.size() > 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = i < call.size() ? call[i] : ' ';
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) return false;
    // Shifted up one bit because the lowest bit of an address byte marks the end of the address
    // field: 'K', 0x4B, becomes 0x96.
    out.push_back(static_cast<uint8_t>(c << 1));
  }
  // The SSID sits in bits 1 to 4 and the lowest bit is set on the last address: SSID 12 without
  // the high bit gives 0x78, or 0x79 when last.
  out.push_back(static_cast<uint8_t>((high_bit ? 0x80 : 0) | 0x60 | (ssid << 1) | (last ? 1 : 0)));
  return true;
}

}  // namespace

std::string frame(std::span<const uint8_t> ax25, uint8_t port) {
  std::string out;
  out += static_cast<char>(kFend);
  // The port in the upper half, 0 for data in the lower. It is escaped as well, since port 12
  // gives 0xC0.
  put(out, static_cast<uint8_t>(port << 4));
  for (const uint8_t b : ax25) put(out, b);
  out += static_cast<char>(kFend);
  return out;
}

std::optional<std::vector<uint8_t>> ax25_frame(const Record& packet) {
  const util::Json& p = packet.detail;
  std::vector<std::string> path;
  if (const auto hops = p.find("path"); hops != p.end() && hops->is_array()) {
    for (const auto& hop : *hops) {
      if (hop.is_string()) path.push_back(hop.get<std::string>());
    }
  }
  if (path.size() > kMaxDigipeaters) return std::nullopt;
  std::vector<uint8_t> out;
  // The destination carries the command bit, the source not: what APRS transmitters send.
  if (!address(util::json_string(p, "dst"), true, false, out)) return std::nullopt;
  // The source ends the address field when no digipeater follows.
  if (!address(util::json_string(p, "src"), false, path.empty(), out)) return std::nullopt;
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::string_view hop = path[i];
    // The star is no part of the call sign; it becomes the high bit of the address's last byte.
    const bool repeated = hop.ends_with('*');
    if (repeated) hop.remove_suffix(1);
    if (!address(hop, repeated, i + 1 == path.size(), out)) return std::nullopt;
  }
  out.push_back(kUiControl);
  out.push_back(kNoLayer3);
  // One character per byte of the frame (U+0000-U+00FF).
  for (const char32_t c : util::utf8_code_points(util::json_string(p, "info"))) {
    out.push_back(static_cast<uint8_t>(c <= 0xFF ? c : ' '));
  }
  return out;
}

std::optional<std::vector<uint8_t>> frame_to_send(const Record& packet) {
  if (auto heard = util::from_hex(util::json_string(packet.detail, "frame"))) {
    // A frame of another size is passed over and rebuilt from the packet's fields.
    if (heard->size() >= kLeastFrame && heard->size() <= kMostFrame) return heard;
  }
  return ax25_frame(packet);
}

}  // namespace kiss

std::expected<std::unique_ptr<KissTcpOutput>, std::string> KissTcpOutput::create(const std::string& bind, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    return std::unexpected(fmt::format("kiss_tcp: bind \"{}\" is no IPv4 address", bind));
  }
  // Non-blocking, so that accept_clients() can look for clients and return at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("kiss_tcp: socket: {}", std::strerror(errno)));
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    // Kept before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("kiss_tcp {}:{}: {}", bind, port, why));
  }
  // With port 0 the system picks one; this reads back which, for port().
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return std::unique_ptr<KissTcpOutput>(new KissTcpOutput(fd, ntohs(address.sin_port)));
}

KissTcpOutput::~KissTcpOutput() {
  for (const auto& c : clients_) ::close(c.fd);
  ::close(listener_);
}

void KissTcpOutput::accept_clients() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Usually nobody is waiting; after another error the next write or idle tries again.
    if (fd < 0) return;
    const int yes = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A fixed send buffer: the kernel would otherwise grow it to megabytes for a client that does
    // not read, and that client would be noticed only that much later.
    const int send_buffer = static_cast<int>(kMaxPendingBytes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    clients_.push_back({fd, {}});
  }
}

void KissTcpOutput::service(bool reading) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool broken = false;
    while (!it->pending.empty()) {
      // Without MSG_NOSIGNAL a client that has gone could raise SIGPIPE, which by default ends the
      // program.
      const ssize_t n = ::send(it->fd, it->pending.data(), it->pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // The kernel may take only part of a frame; the rest stays at the front, so the client's
        // byte stream keeps its order.
        it->pending.erase(0, static_cast<std::size_t>(n));
      } else {
        broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        break;
      }
    }
    if (reading && !broken) {
      char ignored[512];
      // Reads until nothing is left, which also notices a client that has closed its side (0
      // bytes) when there is nothing to send.
      for (;;) {
        const ssize_t n = ::recv(it->fd, ignored, sizeof ignored, 0);
        if (n > 0) continue;
        broken = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    // Checked after sending, so only what the kernel would not take counts against the client.
    if (broken || it->pending.size() > kMaxPendingBytes) {
      ::close(it->fd);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void KissTcpOutput::idle() {
  accept_clients();
  service(true);
}

std::expected<void, std::string> KissTcpOutput::write(const Record& record) {
  accept_clients();
  if (record.kind != Kind::packet || record.mode != "APRS") {
    service(true);
    return {};
  }
  const auto ax25 = kiss::frame_to_send(record);
  if (!ax25) return std::unexpected(fmt::format("kiss_tcp: {} has no AX.25 address form", record.text));
  const std::string bytes = kiss::frame(*ax25);
  // Queued for those connected now; a client that comes later starts with a later packet.
  for (auto& c : clients_) c.pending += bytes;
  service(true);
  return {};
}

}  // namespace corvid::station
