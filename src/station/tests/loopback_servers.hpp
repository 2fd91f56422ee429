#pragma once
// Stand-ins for the reporting networks on 127.0.0.1, each reading what arrives the way the
// network would: a UDP and a TCP catcher of IPFIX messages, an HTTP server that records forms
// (and can fail the first requests), and an APRS-IS-like server that checks the login.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvid::station::testing {

inline int loopback_socket(int type, uint16_t port = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

class UdpCatcher {
 public:
  UdpCatcher() : fd_(loopback_socket(SOCK_DGRAM)) {}
  ~UdpCatcher() { ::close(fd_); }
  uint16_t port() const { return local_port(fd_); }
  // One datagram, and the port it came from.
  std::optional<std::pair<std::string, uint16_t>> receive(int wait_ms) {
    if (!readable(fd_, wait_ms)) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(got));
    return std::pair{buf, ntohs(from.sin_port)};
  }

 private:
  int fd_;
};

// Accepts connections one after another on its own thread and hands each to `serve`, which
// returns when it is done with it. `serve` gets the descriptor and the stop flag.
class TcpServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit TcpServer(Serve serve, uint16_t port = 0) : serve_(std::move(serve)) {
    fd_ = loopback_socket(SOCK_STREAM, port);
    ::listen(fd_, 8);
    port_ = local_port(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!readable(fd_, 50)) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve_(c, stop_);
        ::close(c);
      }
    });
  }
  ~TcpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads up to `want` more bytes (or until a line end when `want` is 0); false on close or stop.
inline bool read_more(int fd, std::string& into, const std::atomic<bool>& stop, int total_ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
  while (!stop && std::chrono::steady_clock::now() < until) {
    if (!readable(fd, 20)) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

inline void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string form_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Form = std::map<std::string, std::string>;

inline Form parse_form(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    form[form_unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return form;
}

// WSPRnet's upload page as far as the uploader sees it: answers "1 spot(s) added" to each POST of
// a form, after failing the first `fail_first` requests with a 503.
class FormServer {
 public:
  explicit FormServer(int fail_first = 0, uint16_t port = 0)
      : fail_left_(fail_first), server_([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }, port) {}
  uint16_t port() const { return server_.port(); }
  std::vector<Form> forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(mutex_);
    return content_types_;
  }
  int requests() const { return requests_; }

 private:
  void serve(int fd, const std::atomic<bool>& stop) {
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, in, stop)) return;
    }
    const std::string head = in.substr(0, head_end);
    std::size_t length = 0;
    std::string type;
    for (std::size_t at = 0; at < head.size();) {
      const auto end = std::min(head.find("\r\n", at), head.size());
      std::string line = head.substr(at, end - at);
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
      if (line.starts_with("content-type:")) type = line.substr(line.find_first_not_of(' ', 13));
      at = end + 2;
    }
    while (in.size() < head_end + 4 + length) {
      if (!read_more(fd, in, stop)) return;
    }
    ++requests_;
    if (fail_left_ > 0) {
      --fail_left_;
      send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      forms_.push_back(parse_form(std::string_view(in).substr(head_end + 4, length)));
      content_types_.push_back(type);
    }
    const std::string body = "1 spot(s) added\n";
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::atomic<int> fail_left_;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<Form> forms_;
  std::vector<std::string> content_types_;
  TcpServer server_;
};

}  // namespace corvid::station::testing

namespace corvid::station::testing {

// An APRS-IS server as an iGate meets it: a greeting, the login checked against the passcode it
// expects, "# logresp" with verified or unverified, then every line the client sends recorded.
// It can send a comment (a keep-alive) and drop a connection after some packets.
class AprsIsServer {
 public:
  explicit AprsIsServer(std::string passcode, int close_after_packets = -1, uint16_t port = 0)
      : passcode_(std::move(passcode)),
        close_after_(close_after_packets),
        server_([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }, port) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> packets() const { return copy(packets_); }
  std::vector<std::string> comments() const { return copy(comments_); }
  std::vector<std::string> logins() const { return copy(logins_); }
  int connections() const { return connections_; }
  void send_comment(std::string line) {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(line));
  }

 private:
  std::vector<std::string> copy(const std::vector<std::string>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }
  void serve(int fd, const std::atomic<bool>& stop) {
    ++connections_;
    send_all(fd, "# aprsc 2.1.10-test\r\n");
    std::string in;
    bool logged_in = false;
    int packets_here = 0;
    while (!stop) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& line : outbox_) send_all(fd, line + "\r\n");
        outbox_.clear();
      }
      std::size_t end;
      while ((end = in.find("\r\n")) != std::string::npos) {
        const std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        if (!logged_in) {
          logged_in = true;
          {
            std::lock_guard lock(mutex_);
            logins_.push_back(line);
          }
          // "user CALL pass CODE vers NAME VERSION"
          std::string call, pass;
          const auto user = line.find("user "), code = line.find(" pass ");
          if (user == 0 && code != std::string::npos) {
            call = line.substr(5, code - 5);
            pass = line.substr(code + 6, line.find(' ', code + 6) - code - 6);
          }
          verified_here_ = !passcode_.empty() && pass == passcode_ && line.find(" vers corvid ") != std::string::npos;
          send_all(fd, "# logresp " + call + (verified_here_ ? " verified" : " unverified") + ", server TEST\r\n");
          continue;
        }
        std::lock_guard lock(mutex_);
        if (line.starts_with("#")) {
          comments_.push_back(line);
        } else if (verified_here_) {
          packets_.push_back(line);
          ++packets_here;
        }
      }
      if (close_after_ >= 0 && packets_here >= close_after_) {
        close_after_ = -1;  // once
        return;
      }
      if (!readable(fd, 20)) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string passcode_;
  std::atomic<int> close_after_;
  std::atomic<int> connections_{0};
  bool verified_here_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> packets_, comments_, logins_, outbox_;
  TcpServer server_;
};

// Real time, for what a server thread does in answer.
template <class Pred>
bool eventually(Pred pred, int ms = 3000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvid::station::testing
