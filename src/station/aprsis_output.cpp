/*
 * Gates heard APRS packets to an APRS-IS server over one TCP link. A packet that passes the gating
 * rules and is no recent duplicate gets the gate's call added to its path and goes into the spool;
 * nothing is sent straight from the record. The tick, run by write, flush and idle alike, expires
 * old entries, logs in if the link is closed, reads what the server said and then sends what is
 * held. A failure closes the link and leaves unsettled entries in the spool for a later
 * connection. A dry run writes the same lines to its own file and never opens the link.
 */
#include "aprsis_output.hpp"

#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>

#ifndef CORVID_VERSION
#define CORVID_VERSION "0"
#endif

namespace corvid::station {
namespace {

constexpr std::string_view kPasscodeEnv = "CORVID_APRSIS_PASSCODE";
constexpr std::string_view kNoGatePath[] = {"NOGATE", "RFONLY", "TCPIP", "TCPXX"};
constexpr char kThirdParty = '}';
constexpr char kQuery = '?';

bool is_passcode(std::string_view text) {
  // "-1" is matched on its own because the digit test would refuse its sign. The length test runs
  // before stoi, so the conversion cannot overflow: "99999" converts and fails the range, while
  // "123456" is refused before it is converted.
  if (text == "-1") return true;
  return !text.empty() && text.size() <= 5 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(text)) <= 32767;
}

// A login the servers take: capital letters, digits and "-SSID"; never exactly eight hex digits,
// which the servers keep for their own ids.
bool is_login_call(std::string_view call) {
  if (call.empty() || call.size() > 9) return false;
  // "DEADBEEF" is refused here. "K1ABC-10" also has eight characters but passes, since K and the
  // hyphen are no hex digits.
  if (call.size() == 8 && std::ranges::all_of(call, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return std::ranges::all_of(call, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

// The first check that matches gives the reason. The reasons are string literals, so the returned
// view stays valid after the packet text is gone.
std::optional<std::string_view> not_gated_because(std::string_view tnc2) {
  const auto colon = tnc2.find(':');
  const auto gt = tnc2.find('>');
  // The first colon ends the header; later colons belong to the information. A '>' found only
  // after that colon is part of the information too, so the packet has no source and destination.
  if (colon == std::string_view::npos || gt == std::string_view::npos || gt > colon) return "not a TNC2 packet";
  const std::string_view info = tnc2.substr(colon + 1);
  if (info.empty()) return "empty";
  if (info.front() == kThirdParty) return "third-party packet";
  if (info.front() == kQuery) return "query";
  // For "K1ABC>APRS,WIDE1-1*:!x" this slice is "APRS,WIDE1-1*", and cutting through the first
  // comma drops the destination and leaves the hops. Without a comma there are no hops and the
  // loop does not run.
  std::string_view path = tnc2.substr(gt + 1, colon - gt - 1);
  const auto comma = path.find(',');
  path = comma == std::string_view::npos ? std::string_view() : path.substr(comma + 1);
  while (!path.empty()) {
    const auto next = path.find(',');
    std::string_view hop = path.substr(0, next);
    // The '*' marks a hop already used, so "RFONLY*" has to match the same as "RFONLY".
    if (hop.ends_with('*')) hop.remove_suffix(1);
    if (std::ranges::find(kNoGatePath, hop) != std::end(kNoGatePath)) return "kept off the Internet by its path";
    if (hop.size() == 3 && hop.starts_with("qA")) return "already on the Internet";
    // The last hop must end the loop here: npos + 1 wraps to 0, so the path would never get
    // shorter.
    if (next == std::string_view::npos) break;
    path.remove_prefix(next + 1);
  }
  // APRS-IS is a protocol of lines, so the rest of such a packet would reach the server as a line
  // of its own.
  if (tnc2.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  return std::nullopt;
}

AprsIsOutput::AprsIsOutput(AprsIsSettings settings, std::string call, std::unique_ptr<Spool> spool,
                           std::shared_ptr<const util::Clock> clock, std::optional<std::string> dry_run_path,
                           uint64_t seed)
    : Uploader(std::move(spool), std::move(clock), std::move(dry_run_path), seed),
      settings_(std::move(settings)),
      call_(std::move(call)) {}

std::string AprsIsOutput::login_line(bool masked) const {
  return fmt::format("user {} pass {} vers corvid {}", call_, masked ? "*****" : settings_.passcode, CORVID_VERSION);
}

std::expected<void, std::string> AprsIsOutput::write(const Record& record) {
  // Records that are not gated still tick, which keeps the link served. Past this test the text is
  // known to hold a '>' before its first colon, and the slicing below relies on that.
  if (record.kind != Kind::packet || record.mode != "APRS" || not_gated_because(record.text)) {
    tick();
    return {};
  }
  const auto now = clock_->now();
  // Old entries go first, because one left behind would make emplace refuse a packet that is due
  // again. A refused copy does not renew the time: of copies at 0, 20 and 35 s, the one at 20 s is
  // dropped and the one at 35 s goes out.
  std::erase_if(recent_, [&](const auto& e) { return now - e.second >= kDuplicateWindow; });
  // The servers' duplicate key: source, destination and information, not the path.
  const std::string_view text = record.text;
  const auto gt = text.find('>'), colon = text.find(':');
  const std::string_view header = text.substr(0, colon);
  // "K1ABC>APRS,WIDE1-1:!x" gives the key "K1ABC>APRS:!x". With no comma in the header the count
  // is far too large, and substr cuts it at the header's end.
  const std::string key = fmt::format("{}>{}:{}", text.substr(0, gt), header.substr(gt + 1, header.find(',', gt) - gt - 1),
                                      text.substr(colon + 1));
  if (!recent_.emplace(key, now).second) {
    tick();
    return {};
  }
  const std::string line = fmt::format("{},qAO,{}{}", header, call_, text.substr(colon));
  // The result is kept so that the tick runs even when the spool refuses the entry.
  auto added = spool().add(clock_->unix_seconds(), {{"line", line}});
  tick();
  return added;
}

void AprsIsOutput::disconnect(std::string why) {
  link_.close();
  verified_ = false;
  // Half a line from this connection must not be joined to the greeting of the next.
  in_.clear();
  failed(std::move(why));
}

// An empty result means that the wait ran out or that the line itself was empty; the callers treat
// both as nothing read. An unfinished line stays in in_ for the next call.
std::expected<std::string, std::string> AprsIsOutput::next_line(Millis wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Buffered lines are handed out before the time is checked, so several lines from one read
    // need no further wait.
    if (const auto end = in_.find('\n'); end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (in_.size() > kMaxLine) in_.clear();  // no line is that long: skip the garbage
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left <= Millis(0)) return std::string();
    auto got = link_.read_some(left);
    if (!got) return std::unexpected(got.error());
    if (!got->empty()) last_heard_ = clock_->now();
    in_ += *got;
  }
}

// On an error the link may still be open; tick closes it through disconnect.
std::expected<void, std::string> AprsIsOutput::log_in() {
  if (auto connected = link_.connect(settings_.host, settings_.port, kConnectTimeout); !connected) return connected;
  last_heard_ = clock_->now();
  auto greeting = next_line(kLoginTimeout);  // "# aprsc 2.1.10-gd72a17c"
  if (!greeting) return std::unexpected(greeting.error());
  if (!greeting->starts_with("#")) return std::unexpected("APRS-IS server sent no greeting");
  if (auto sent = link_.write(login_line(false) + "\r\n", kWriteTimeout); !sent) return sent;
  last_sent_ = clock_->now();
  // "# logresp K1RX-10 verified, server T2USA"
  const auto until = std::chrono::steady_clock::now() + kLoginTimeout;
  // One deadline covers all the lines read here, so a server that keeps sending other comments
  // cannot stretch the login.
  while (std::chrono::steady_clock::now() < until) {
    auto line = next_line(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
    if (!line) return std::unexpected(line.error());
    const auto words = util::split_whitespace(*line);
    // The size test must come first, as it guards words[3]. The empty line of a timeout is passed
    // over here too.
    if (words.size() < 4 || words[0] != "#" || words[1] != "logresp") continue;
    if (words[3] == "verified," || words[3] == "verified") {
      verified_ = true;
      return {};
    }
    return std::unexpected(fmt::format("APRS-IS login as {} {}: check the passcode; nothing is sent", call_,
                                       words[3].substr(0, words[3].find(','))));
  }
  return std::unexpected("APRS-IS server did not answer the login");
}

std::expected<void, std::string> AprsIsOutput::send_line(std::string_view line) {
  if (dry_run()) return dry_write(fmt::format("{}\n", line));
  if (auto sent = link_.write(fmt::format("{}\r\n", line), kWriteTimeout); !sent) return sent;
  last_sent_ = clock_->now();
  return {};
}

std::expected<void, std::string> AprsIsOutput::read_server() {
  for (;;) {
    auto line = next_line(kReadWait);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return {};
    // Comments and keep-alives start with "#"; the packets a filter would bring are not for a
    // receive-only gate.
    if (line->starts_with("#") && clock_->now() - last_sent_ >= kKeepAliveSpacing) {
      // send_line renews last_sent_, so a burst of comments gets one answer, and packets sent
      // lately make the keep-alive needless.
      if (auto answered = send_line(fmt::format("# corvid {} keepalive", CORVID_VERSION)); !answered) return answered;
    }
  }
}

std::expected<void, std::string> AprsIsOutput::send_held() {
  for (const SpoolEntry& e : spool().held(256)) {
    if (auto sent = send_line(e.item.value("line", "")); !sent) return sent;
    // Each entry is settled right after its line went out. If the link fails at the third of five,
    // the first two are not sent again and the other three stay held.
    if (auto settled = spool().settle({e.id}); !settled) return settled;
  }
  return {};
}

void AprsIsOutput::tick() {
  // Expiring comes before sending, so packets that grew too old during an outage are not sent
  // late.
  spool().expire(clock_->unix_seconds());
  if (dry_run()) {
    if (!dry_logged_in_) {
      // The flag stays false when the write fails, so the next tick tries the heading again.
      dry_logged_in_ = static_cast<bool>(dry_write(fmt::format("# {}:{}\n{}\n", settings_.host, settings_.port, login_line(true))));
    }
    if (auto sent = send_held(); !sent) note_error(sent.error());
    return;
  }
  if (!link_.is_open()) {
    if (!retry_due()) return;
    if (auto in = log_in(); !in) {
      disconnect(in.error());
      return;
    }
    succeeded();
    note_error("");
  }
  // Reading comes before the silence check, because bytes already waiting renew last_heard_.
  if (auto read = read_server(); !read) {
    disconnect(fmt::format("APRS-IS: {}", read.error()));
    return;
  }
  if (clock_->now() - last_heard_ >= kServerSilence) {
    disconnect(fmt::format("APRS-IS: the server was silent for {} s", kServerSilence.count()));
    return;
  }
  if (auto sent = send_held(); !sent) disconnect(fmt::format("APRS-IS: {}", sent.error()));
}

std::expected<std::unique_ptr<Output>, std::string> make_aprsis(const OutputConfig& config,
                                                                const StationConfig& station,
                                                                std::shared_ptr<const util::Clock> clock) {
  auto common = read_uploader_settings(config, station, {"host", "port", "passcode"});
  if (!common) return std::unexpected(common.error());
  AprsIsSettings s;
  auto server = read_server(config, {s.host, s.port});
  if (!server) return std::unexpected(server.error());
  s.host = std::move(server->host);
  s.port = server->port;
  // The passcode may be written as a number or as text; the environment serves when the file
  // should not hold it. Messages never quote it.
  if (const auto found = config.settings.find("passcode"); found != config.settings.end()) {
    const auto& v = found->second.value;
    // A value that is neither a whole number nor text becomes "", which is_passcode refuses, so it
    // gets the same message as a bad passcode.
    s.passcode = v.is_number_integer() ? std::to_string(v.get<int64_t>()) : v.is_string() ? v.get<std::string>() : "";
    if (!is_passcode(s.passcode)) {
      return std::unexpected(fmt::format("{}: must be the call's APRS-IS passcode (0 to 32767, or -1)", config.where("passcode")));
    }
  } else if (const char* env = std::getenv(std::string(kPasscodeEnv).c_str()); env && *env) {
    s.passcode = env;
    if (!is_passcode(s.passcode)) {
      return std::unexpected(fmt::format("{}: must be the call's APRS-IS passcode (0 to 32767, or -1)", kPasscodeEnv));
    }
  } else if (!common->dry_run_path) {
    return std::unexpected(fmt::format("output[{}] (line {}): aprsis needs passcode, or {} in the environment",
                                       config.index, config.line, kPasscodeEnv));
  } else {
    s.passcode = "-1";
  }
  // "N0CALL" would pass the character test, so it is refused by name.
  if (!is_login_call(station.call) || station.call == "N0CALL") {
    return std::unexpected(fmt::format("output[{}] (line {}): aprsis logs in as [station] call, which must be a "
                                       "call sign such as K1ABC-10",
                                       config.index, config.line));
  }
  // The spool is opened last, so a refused setting leaves no spool opened.
  auto spool = common->open_spool();
  if (!spool) return std::unexpected(spool.error());
  return std::make_unique<AprsIsOutput>(std::move(s), station.call, std::move(*spool), std::move(clock),
                                        common->dry_run_path, std::random_device{}());
}

}  // namespace corvid::station
