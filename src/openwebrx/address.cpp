/*
 * Turns a pasted server address into the host, port, TLS flag and WebSocket path to connect to.
 * ws_url trims the text, takes off a known scheme, splits at the first slash, then parses each
 * half by itself. A missing scheme, port or path gets a default, while an empty host is an error.
 */
#include "corvid/openwebrx/connection.hpp"

#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace corvid::openwebrx {
namespace {

struct Scheme {
  std::string_view prefix;
  bool tls;
};

// Checked in this order and case-sensitively: a server's page address is pasted, not typed in
// capitals, and an unknown scheme is better left visible in the host than guessed.
constexpr std::array kSchemes{Scheme{"https://", true}, Scheme{"wss://", true},
                              Scheme{"http://", false}, Scheme{"ws://", false}};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<OwrxAddress, std::string> ws_url(std::string_view address) {
  std::string_view rest = util::trim(address);
  bool tls = false;
  for (const Scheme& s : kSchemes) {
    if (rest.starts_with(s.prefix)) {
      rest.remove_prefix(s.prefix.size());
      tls = s.tls;
      break;
    }
  }

  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  const uint16_t default_port = tls ? 443 : 80;
  uint16_t port = default_port;
  std::string_view host = authority;
  // The last colon starts a port only when nothing but digits follows, so "[::1]" stays whole as
  // the host: its tail is "1]".
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (all_digits(digits)) {
      host = authority.substr(0, colon);
      uint16_t parsed = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      if (ec == std::errc() && end == digits.data() + digits.size()) port = parsed;
    }
  }
  if (host.empty()) return std::unexpected("empty host");

  // Without a query or fragment the search gives npos, and min keeps the full length. "/radio?x=1"
  // is cut to "/radio", and the target becomes "/radio/ws/".
  path.resize(std::min(path.find_first_of("?#"), path.size()));
  if (!path.ends_with('/')) path.push_back('/');

  OwrxAddress a;
  a.host = std::string(host);
  a.port = port;
  a.tls = tls;
  a.target = path + "ws/";
  a.url = fmt::format("{}://{}:{}{}", tls ? "wss" : "ws", a.host, port, a.target);
  // Port 443 is left out under TLS but shown without it, where the default is 80.
  a.display_name = port == default_port ? a.host : fmt::format("{}:{}", a.host, port);
  return a;
}

}  // namespace corvid::openwebrx
