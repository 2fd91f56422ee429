/*
 * Sorts the text that ended a connection into what to do next, and reads the new server out of a
 * redirect. classify_end() goes from the specific phrases to the general ban words and falls back
 * to retry. For a reason it calls redirect, redirect_target() builds the new configuration, or
 * returns nothing if the target is unusable.
 */
#include "reasons.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace corvid::station {
namespace {

// Words of a server that has shut this client out for good (whole words, so "bandwidth" is none).
constexpr std::array<std::string_view, 6> kBanWords{"ban", "banned", "bans", "blacklisted", "blocked",
                                                    "forbidden"};

// The word must be given in lower case, as only the text is lowered. Just letters count as part of
// a word: "ban" is not found in "banned", but it is in "ban:" or "ban2".
bool has_word(std::string_view text, std::string_view word) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(lower[at - 1]));
    const std::size_t end = at + word.size();
    const bool ends = end == lower.size() || !std::isalpha(static_cast<unsigned char>(lower[end]));
    if (starts && ends) return true;
  }
  return false;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A % without two hex digits after
// it is kept as it stands.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

EndKind classify_end(std::string_view reason) {
  if (reason.starts_with("KiwiSDR: wrong password") || reason.find("does not allow API clients") != std::string_view::npos) {
    return EndKind::final;
  }
  if (reason.find("receiver is full") != std::string_view::npos) return EndKind::busy;
  // Tested before the ban words, since the host name in a redirect could contain one of them.
  if (reason.starts_with("KiwiSDR: redirect=")) return EndKind::redirect;
  // An OpenWebRX notice that refuses us; closing at once is no notice, only a door shut this time.
  if (reason.starts_with("OpenWebRX refused: ") && reason.find("closed the connection at once") == std::string_view::npos) {
    return EndKind::final;
  }
  for (std::string_view word : kBanWords) {
    if (has_word(reason, word)) return EndKind::final;
  }
  return EndKind::retry;
}

std::optional<ReceiverConfig> redirect_target(std::string_view reason, const ReceiverConfig& from) {
  constexpr std::string_view kPrefix = "KiwiSDR: redirect=";
  if (!reason.starts_with(kPrefix) || from.kind != ServerKind::kiwisdr) return std::nullopt;
  std::string target = percent_decoded(reason.substr(kPrefix.size()));
  for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"}) {
    if (target.starts_with(scheme)) {
      target.erase(0, scheme.size());
      break;
    }
  }
  target = target.substr(0, target.find('/'));
  ReceiverConfig to = from;
  // A target without a port gets 8073, not the port of the configured receiver.
  to.port = 8073;
  if (const auto colon = target.rfind(':'); colon != std::string::npos) {
    const std::string digits = target.substr(colon + 1);
    // At most five digits keeps std::stoi from overflowing; 99999 gets through here and fails the
    // range check below.
    if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    const int port = std::stoi(digits);
    if (port < 1 || port > 65535) return std::nullopt;
    to.port = static_cast<uint16_t>(port);
    target.erase(colon);
  }
  if (target.empty() || std::ranges::any_of(target, [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); })) {
    return std::nullopt;
  }
  // The password was given for the configured receiver; another host chosen by a server must not
  // learn it.
  if (target != from.host) to.password.clear();
  to.host = target;
  return to;
}

}  // namespace corvid::station
