#pragma once
// KiwiSDR connections: one WebSocket per stream ("SND" sound, "W/F" waterfall), the login command,
// reading with a short time-out, the server's MSG verdicts, and the reachability probe.
#include "corvid/net/ws_client.hpp"
#include "corvid/receiver/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::receiver {

using KiwiConnection = net::WsClient;
// A message; nothing within the read time-out (nullopt); or an error text.
using ReadOutcome = std::expected<std::optional<net::Message>, std::string>;

inline constexpr std::string_view kSoundStream = "SND";
inline constexpr std::string_view kWaterfallStream = "W/F";
inline constexpr std::chrono::milliseconds kKiwiReadTimeout{300};

// Opens the stream at ws://host:port/kiwi/<ms since epoch>/<stream> and sends the login
// "SET auth t=kiwi p=<password>" (reported in "rx:sent" with the password masked).
std::expected<KiwiConnection, std::string> kiwi_connect_to(std::string_view host, uint16_t port,
                                                           std::string_view stream,
                                                           std::string_view password,
                                                           const EventCallback& on_event,
                                                           std::chrono::milliseconds timeout);

// Reports the command as "rx:sent", then sends it as one text message.
std::expected<void, std::string> kiwi_send(KiwiConnection& conn, const EventCallback& on_event,
                                           std::string_view command);

// One message within about 300 ms; a lost connection is "KiwiSDR connection lost: ...".
ReadOutcome kiwi_read(KiwiConnection& conn);

// The text of a MSG frame (after the tag): the bytes as lossy UTF-8, trimmed.
std::string kiwi_msg_text(std::string_view payload_after_tag);

// Checks a MSG text for the tokens that end a connection; "bandwidth=" sets max_freq_khz.
std::expected<void, std::string> handle_msg(std::string_view text, SharedStatus& status);

// Connects to the sound stream without a password and waits up to `timeout` for the verdict.
std::expected<void, std::string> probe(std::string_view host, uint16_t port,
                                       std::chrono::milliseconds timeout);

}  // namespace corvid::receiver
