/*
 * Turns TOML text into a StationConfig, or into a message that says where the first error is.
 * load_config reads the file and hands its text to parse_config, which wraps the tables in Readers
 * and passes them to the function for their kind; the first error ends the work. A receiver's own
 * tuning is read before its schedule, since the windows start from it. Output tables are checked
 * here only for a known type and plain values: the settings are kept with their line numbers, and
 * the OutputConfig getters check them when asked.
 */
#include "corvid/station/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace corvid::station {
namespace {

constexpr int kMaxPerServerLimit = 16;
constexpr int kDecodeWorkersLimit = 256;
constexpr double kMaxFreqKhz = 3'000'000.0;  // OpenWebRX receivers reach into the GHz
constexpr int32_t kMaxCutHz = 24'000;
constexpr std::size_t kMaxNameLength = 64;

using Fail = std::unexpected<std::string>;

int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Reads one table, knowing where it is, and refuses what it does not know.
class Reader {
 public:
  // The Reader keeps a reference to the table and a view of the source name, so both must outlive
  // it; the path is its own copy.
  Reader(const toml::table& table, std::string path, std::string_view source)
      : table_(table), path_(std::move(path)), source_(source) {}

  std::string key_path(std::string_view key) const {
    // The top table has an empty path, so its keys appear bare, as in "station"; deeper ones read
    // like "receiver[2].name".
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }
  Fail fail_at(int line, std::string_view key, std::string_view why) const {
    return Fail(fmt::format("{}:{}: {}: {}", source_, line, key_path(key), why));
  }
  Fail fail(std::string_view key, std::string_view why) const {
    const toml::node* node = table_.get(key);
    // A key that is absent has no line of its own, so the message points at the table instead.
    return fail_at(node ? line_of(*node) : line_of(table_), key, why);
  }
  int line() const { return line_of(table_); }
  const toml::node* get(std::string_view key) const { return table_.get(key); }

  std::expected<void, std::string> only(std::initializer_list<std::string_view> known) const {
    for (const auto& [key, node] : table_) {
      if (std::ranges::find(known, key.str()) == known.end()) {
        return fail_at(line_of(node), key.str(), "unknown key");
      }
    }
    return {};
  }

  // Like the other getters here, this has three outcomes: an error, an empty optional when the key
  // is absent, or the value. Callers test the outer result first and then the inner one.
  std::expected<std::optional<std::string>, std::string> text(std::string_view key) const {
    const toml::node* node = get(key);
    if (!node) return std::nullopt;
    if (!node->is_string()) return fail(key, "must be a string");
    std::string value = node->as_string()->get();
    // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and
    // count as control characters.
    if (std::ranges::any_of(value, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      return fail(key, "must not hold control characters");
    }
    return value;
  }
  std::expected<std::optional<int64_t>, std::string> integer(std::string_view key, int64_t min,
                                                             int64_t max) const {
    const toml::node* node = get(key);
    if (!node) return std::nullopt;
    if (!node->is_integer()) return fail(key, "must be a whole number");
    const int64_t value = node->as_integer()->get();
    // Both ends are allowed here, unlike in number(), which leaves out its lower end.
    if (value < min || value > max) return fail(key, fmt::format("must be from {} to {}", min, max));
    return value;
  }
  // Frequencies may be written with or without decimals.
  std::expected<std::optional<double>, std::string> number(std::string_view key, double min,
                                                           double max) const {
    const toml::node* node = get(key);
    if (!node) return std::nullopt;
    double value = 0.0;
    if (node->is_integer()) {
      value = static_cast<double>(node->as_integer()->get());
    } else if (node->is_floating_point()) {
      value = node->as_floating_point()->get();
    } else {
      return fail(key, "must be a number");
    }
    // The lower end is left out, so a frequency of 0 is refused. Writing the test as a negated
    // "inside" also refuses nan, which TOML allows and which fails both comparisons.
    if (!(value > min && value <= max)) return fail(key, fmt::format("must be above {} and at most {}", min, max));
    return value;
  }
  std::expected<std::optional<std::vector<std::string>>, std::string> words(std::string_view key) const {
    const toml::node* node = get(key);
    if (!node) return std::nullopt;
    const toml::array* array = node->as_array();
    if (!array) return fail(key, "must be a list of strings");
    std::vector<std::string> out;
    for (const toml::node& element : *array) {
      // The message gives the line of the element, which helps when a list runs over several
      // lines.
      if (!element.is_string()) return fail_at(line_of(element), key, "must be a list of strings");
      out.push_back(element.as_string()->get());
    }
    return out;
  }

  const toml::table& table() const { return table_; }
  const std::string& path() const { return path_; }
  std::string_view source() const { return source_; }

 private:
  const toml::table& table_;
  std::string path_;
  std::string_view source_;
};

// "HH:MM" as minutes of the day.
std::optional<int> parse_hhmm(std::string_view text) {
  // The length is settled first, so the digit lookups below stay inside the text. "07:45" gives 7
  // * 60 + 45 = 465; "24:00" is refused because the hours stop at 23.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  const auto digit = [&](std::size_t i) -> std::optional<int> {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return text[i] - '0';
  };
  const auto h1 = digit(0), h2 = digit(1), m1 = digit(3), m2 = digit(4);
  if (!h1 || !h2 || !m1 || !m2) return std::nullopt;
  const int hours = *h1 * 10 + *h2, minutes = *m1 * 10 + *m2;
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

// Maidenhead locator of 4, 6 or 8 characters.
bool is_locator(std::string_view g) {
  // The length test also guards the indexes used below. "FN42" passes, "FN4" fails by its length
  // and "SN42" by its first letter, as the first pair ends at R. Letters may be in either case.
  if (g.size() != 4 && g.size() != 6 && g.size() != 8) return false;
  const auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  const auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  if (!in(upper(g[0]), 'A', 'R') || !in(upper(g[1]), 'A', 'R')) return false;
  if (!in(g[2], '0', '9') || !in(g[3], '0', '9')) return false;
  if (g.size() >= 6 && (!in(upper(g[4]), 'A', 'X') || !in(upper(g[5]), 'A', 'X'))) return false;
  if (g.size() == 8 && (!in(g[6], '0', '9') || !in(g[7], '0', '9'))) return false;
  return true;
}

bool is_mode_word(std::string_view mode) {
  return !mode.empty() && mode.size() <= 8 &&
         std::ranges::all_of(mode, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::expected<std::optional<std::string>, std::string> read_grid(const Reader& r) {
  auto grid = r.text("grid");
  if (!grid) return grid;
  // An empty string counts as given and is refused; only a missing key leaves the grid unset.
  if (*grid && !is_locator(**grid)) return r.fail("grid", "must be a Maidenhead locator such as FN42 or JO62qm");
  return grid;
}

// freq_khz, mode, lo_cut, hi_cut and decoders of a receiver or a window; `base` supplies what a
// window leaves out.
std::expected<Tuning, std::string> read_tuning(const Reader& r, const Tuning* base) {
  // Starting from a copy of the base keeps whatever the table leaves out. A null base means a
  // receiver's own table, where freq_khz is required.
  Tuning t = base ? *base : Tuning{};
  auto freq = r.number("freq_khz", 0.0, kMaxFreqKhz);
  if (!freq) return Fail(freq.error());
  if (*freq) {
    t.freq_khz = **freq;
  } else if (!base) {
    return r.fail_at(r.line(), "freq_khz", "missing");
  }
  auto mode = r.text("mode");
  if (!mode) return Fail(mode.error());
  const bool mode_given = mode->has_value();
  if (mode_given) {
    if (!is_mode_word(**mode)) return r.fail("mode", "must be a mode word such as usb, lsb, cw, am or nbfm");
    t.mode = **mode;
  }
  auto lo = r.integer("lo_cut", -kMaxCutHz, kMaxCutHz);
  if (!lo) return Fail(lo.error());
  auto hi = r.integer("hi_cut", -kMaxCutHz, kMaxCutHz);
  if (!hi) return Fail(hi.error());
  // Past this test both cuts are given or neither is, so looking at one is enough below.
  if (lo->has_value() != hi->has_value()) {
    return r.fail(lo->has_value() ? "lo_cut" : "hi_cut", "lo_cut and hi_cut go together");
  }
  // Given cuts win. Without them, a table that names a mode gets the usual passband of that mode,
  // because the base's cuts may belong to another: a usb base with 200 to 3000 and a window in lsb
  // gives -3000 to -200. A window that names no mode keeps the base's cuts.
  if (*lo) {
    if (**lo >= **hi) return r.fail("hi_cut", "must be above lo_cut");
    t.lo_cut = static_cast<int32_t>(**lo);
    t.hi_cut = static_cast<int32_t>(**hi);
  } else if (mode_given || !base) {
    const auto cuts = mode_passband(t.mode);
    if (!cuts) return r.fail("mode", fmt::format("has no usual passband; give lo_cut and hi_cut for \"{}\"", t.mode));
    t.lo_cut = cuts->lo_cut;
    t.hi_cut = cuts->hi_cut;
  }
  auto decoders = r.words("decoders");
  if (!decoders) return Fail(decoders.error());
  // A given list replaces the base's list as a whole, so an empty list leaves a window without
  // decoders.
  if (*decoders) {
    std::set<std::string> seen;
    for (const auto& name : **decoders) {
      if (std::ranges::find(kDecoderNames, name) == std::end(kDecoderNames)) {
        return r.fail("decoders", fmt::format("unknown decoder \"{}\" (known: ft8, ft4, wspr, msk144, cw, rtty, psk31, aprs, sstv, fax)", name));
      }
      if (!seen.insert(name).second) return r.fail("decoders", fmt::format("\"{}\" named twice", name));
    }
    t.decoders = std::move(**decoders);
  }
  return t;
}

// "host" or "host:port".
std::expected<void, std::string> read_kiwi_address(const Reader& r, std::string_view text, ReceiverConfig& rx) {
  std::string_view host = text;
  const auto colon = text.rfind(':');
  // Only a single colon separates a port. Text with several colons, such as the IPv6 address
  // "::1", is kept whole as the host.
  if (colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    int port = 0;
    // The digit and length tests run before stoi, so it can neither throw nor overflow. "70000"
    // has five digits and is refused by the range. The port is assigned inside the condition and
    // used after it.
    if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) ||
        (port = std::stoi(std::string(digits))) < 1 || port > 65535) {
      return r.fail("kiwisdr", "the port must be a number from 1 to 65535");
    }
    rx.port = static_cast<uint16_t>(port);
  }
  if (host.empty() || host.find('/') != std::string_view::npos || host.find(' ') != std::string_view::npos) {
    return r.fail("kiwisdr", "must be host or host:port, such as \"kiwi.example.org:8073\"");
  }
  rx.host = std::string(host);
  return {};
}

std::expected<void, std::string> read_owrx_address(const Reader& r, std::string_view text, ReceiverConfig& rx) {
  const bool schemed = text.starts_with("http://") || text.starts_with("https://") ||
                       text.starts_with("ws://") || text.starts_with("wss://");
  const std::string_view rest = schemed ? text.substr(text.find("//") + 2) : text;
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || text.find(' ') != std::string_view::npos) {
    return r.fail("openwebrx", "must be the receiver's address, such as \"http://sdr.example.org:8073/\"");
  }
  rx.url = std::string(text);
  return {};
}

std::expected<Window, std::string> read_window(const Reader& r, const Tuning& base) {
  if (auto known = r.only({"from", "to", "freq_khz", "mode", "lo_cut", "hi_cut", "decoders"}); !known) {
    return Fail(known.error());
  }
  Window w;
  // Both ends take the same steps, and the pointer puts the result straight into the window.
  for (const auto& [key, minutes] : {std::pair{"from", &w.from_min}, std::pair{"to", &w.to_min}}) {
    auto text = r.text(key);
    if (!text) return Fail(text.error());
    if (!*text) return r.fail_at(r.line(), key, "missing");
    const auto parsed = parse_hhmm(**text);
    if (!parsed) return r.fail(key, fmt::format("\"{}\" is no UTC time of day in the form HH:MM", **text));
    *minutes = *parsed;
  }
  // Equal ends must not get through: contains() would take its past-midnight branch and hold for
  // all minutes of the day.
  if (w.from_min == w.to_min) return r.fail("to", "the window is empty (from and to are the same time)");
  auto tuning = read_tuning(r, &base);
  if (!tuning) return Fail(tuning.error());
  w.tuning = std::move(*tuning);
  return w;
}

std::expected<ReceiverConfig, std::string> read_receiver(const Reader& r) {
  if (auto known = r.only({"name", "kiwisdr", "openwebrx", "password", "freq_khz", "mode", "lo_cut",
                           "hi_cut", "decoders", "grid", "schedule"});
      !known) {
    return Fail(known.error());
  }
  ReceiverConfig rx;
  rx.line = r.line();
  auto name = r.text("name");
  if (!name) return Fail(name.error());
  // A missing name is reported at the table's line, apart from an empty one, which is reported at
  // its own.
  if (!*name) return r.fail_at(r.line(), "name", "missing");
  if ((*name)->empty() || (*name)->size() > kMaxNameLength) {
    return r.fail("name", fmt::format("must be 1 to {} characters", kMaxNameLength));
  }
  rx.name = std::move(**name);

  auto kiwi = r.text("kiwisdr");
  if (!kiwi) return Fail(kiwi.error());
  auto owrx = r.text("openwebrx");
  if (!owrx) return Fail(owrx.error());
  if (*kiwi && *owrx) return r.fail("openwebrx", "give kiwisdr or openwebrx, not both");
  if (!*kiwi && !*owrx) return r.fail_at(r.line(), "kiwisdr", "missing (give kiwisdr or openwebrx)");
  if (*kiwi) {
    rx.kind = ServerKind::kiwisdr;
    if (auto ok = read_kiwi_address(r, **kiwi, rx); !ok) return Fail(ok.error());
  } else {
    rx.kind = ServerKind::openwebrx;
    if (auto ok = read_owrx_address(r, **owrx, rx); !ok) return Fail(ok.error());
  }
  auto password = r.text("password");
  if (!password) return Fail(password.error());
  // Even an empty password is refused here, since the test is whether the key is given.
  if (*password && rx.kind == ServerKind::openwebrx) return r.fail("password", "only KiwiSDR receivers take a password");
  rx.password = password->value_or("");

  auto tuning = read_tuning(r, nullptr);
  if (!tuning) return Fail(tuning.error());
  rx.tuning = std::move(*tuning);
  auto grid = read_grid(r);
  if (!grid) return Fail(grid.error());
  rx.grid = grid->value_or("");

  if (const toml::node* schedule = r.get("schedule")) {
    const toml::array* windows = schedule->as_array();
    // This test makes the as_table() below safe to dereference, as all elements are then tables.
    if (!windows || !windows->is_array_of_tables()) return r.fail("schedule", "must be [[receiver.schedule]] tables");
    int index = 0;
    for (const toml::node& node : *windows) {
      ++index;
      Reader w(*node.as_table(), fmt::format("{}.schedule[{}]", r.path(), index), r.source());
      // The base is the receiver's finished tuning, not the window before, so what one window
      // changes does not carry over to the next.
      auto window = read_window(w, rx.tuning);
      if (!window) return Fail(window.error());
      rx.schedule.push_back(std::move(*window));
    }
  }
  return rx;
}

constexpr std::string_view kOutputTypes[] = {"jsonl",    "all_txt",     "all_wspr", "wsjtx_udp", "kiss_tcp",
                                              "mqtt",     "pskreporter", "wsprnet",  "aprsis"};

std::expected<OutputConfig, std::string> read_output(const Reader& r, int index) {
  OutputConfig out;
  out.index = index;
  out.line = r.line();
  auto type = r.text("type");
  if (!type) return Fail(type.error());
  if (!*type) return r.fail_at(r.line(), "type", "missing");
  if (std::ranges::find(kOutputTypes, **type) == std::end(kOutputTypes)) {
    return r.fail("type", fmt::format("unknown output type \"{}\" (known: {})", **type, fmt::join(kOutputTypes, ", ")));
  }
  out.type = std::move(**type);
  // Unknown keys are let through because the allowed ones depend on the output type;
  // OutputConfig::only does that check. Lists and nested tables are refused, as a setting holds
  // one plain value.
  for (const auto& [key, node] : r.table()) {
    if (key.str() == "type") continue;
    Setting setting;
    setting.line = line_of(node);
    if (node.is_string()) {
      setting.value = node.as_string()->get();
    } else if (node.is_integer()) {
      setting.value = node.as_integer()->get();
    } else if (node.is_floating_point()) {
      setting.value = node.as_floating_point()->get();
    } else if (node.is_boolean()) {
      setting.value = node.as_boolean()->get();
    } else {
      return r.fail_at(setting.line, key.str(), "must be a string, number or true/false");
    }
    out.settings.emplace(std::string(key.str()), std::move(setting));
  }
  return out;
}

std::expected<void, std::string> read_station(const Reader& r, StationConfig& config) {
  // Keys left out get their defaults below: empty text, 2 connections per server, 0 decode workers
  // and deep decoding.
  if (auto known = r.only({"call", "grid", "ident", "max_per_server", "decode_workers", "decode_depth", "status", "spool"}); !known) {
    return known;
  }
  auto call = r.text("call");
  if (!call) return Fail(call.error());
  config.call = call->value_or("");
  auto grid = read_grid(r);
  if (!grid) return Fail(grid.error());
  config.grid = grid->value_or("");
  auto ident = r.text("ident");
  if (!ident) return Fail(ident.error());
  config.ident = ident->value_or("");
  auto per_server = r.integer("max_per_server", 1, kMaxPerServerLimit);
  if (!per_server) return Fail(per_server.error());
  config.max_per_server = static_cast<int>(per_server->value_or(2));
  auto workers = r.integer("decode_workers", 0, kDecodeWorkersLimit);
  if (!workers) return Fail(workers.error());
  config.decode_workers = static_cast<int>(workers->value_or(0));
  auto depth = r.text("decode_depth");
  if (!depth) return Fail(depth.error());
  if (*depth && **depth != "deep" && **depth != "fast") return r.fail("decode_depth", "must be \"deep\" or \"fast\"");
  // An absent key compares unequal to "fast", so it gives deep.
  config.decode_depth = *depth == "fast" ? receiver::SlotDepth::fast : receiver::SlotDepth::deep;
  auto status = r.text("status");
  if (!status) return Fail(status.error());
  config.status_path = status->value_or("");
  auto spool = r.text("spool");
  if (!spool) return Fail(spool.error());
  config.spool_path = spool->value_or("");
  return {};
}

// [[name]] tables only.
std::expected<const toml::array*, std::string> table_array(const Reader& top, std::string_view key) {
  const toml::node* node = top.get(key);
  // A null pointer means the key is absent, which is no error here: parse_config refuses that for
  // receivers and accepts it for outputs.
  if (!node) return nullptr;
  const toml::array* array = node->as_array();
  if (!array || !array->is_array_of_tables()) return top.fail(key, fmt::format("must be [[{}]] tables", key));
  return array;
}

}  // namespace

bool Window::contains(int minute) const {
  // The start belongs to the window and the end does not, so windows set end to end do not
  // overlap. When from is later than to, the window runs past midnight: 22:00 to 06:00 is 1320 to
  // 360, so minutes 1380 and 100 are inside and 360 is not. A window up to midnight ends at
  // "00:00".
  return from_min < to_min ? minute >= from_min && minute < to_min : minute >= from_min || minute < to_min;
}

std::string ReceiverConfig::server_key() const {
  if (kind == ServerKind::kiwisdr) return fmt::format("{}:{}", host, port);
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::optional<Passband> mode_passband(std::string_view mode) {
  // The cuts are in Hz from the carrier, so a lower sideband has negative ones and lo_cut stays
  // below hi_cut. For a mode not listed, read_tuning asks for explicit cuts.
  if (mode == "usb") return Passband{200, 3000};
  if (mode == "lsb") return Passband{-3000, -200};
  if (mode == "cw") return Passband{300, 700};
  if (mode == "am" || mode == "sam") return Passband{-4000, 4000};
  if (mode == "nbfm" || mode == "fm" || mode == "nfm") return Passband{-6000, 6000};
  if (mode == "iq") return Passband{-5000, 5000};
  return std::nullopt;
}

std::string OutputConfig::where(std::string_view key) const {
  const auto found = settings.find(key);
  // For a key that is not in the table, the line is that of the output table itself.
  return fmt::format("output[{}].{} (line {})", index, key, found != settings.end() ? found->second.line : line);
}

std::expected<std::string, std::string> OutputConfig::string(std::string_view key,
                                                             std::optional<std::string> fallback) const {
  const auto found = settings.find(key);
  if (found == settings.end()) {
    // A fallback makes the key optional; without one, its absence is an error. The other typed
    // getters follow the same rule.
    if (fallback) return *fallback;
    return Fail(fmt::format("{}: missing", where(key)));
  }
  if (!found->second.value.is_string()) return Fail(fmt::format("{}: must be a string", where(key)));
  return found->second.value.get<std::string>();
}

std::expected<int64_t, std::string> OutputConfig::integer(std::string_view key, std::optional<int64_t> fallback,
                                                          int64_t min, int64_t max) const {
  const auto found = settings.find(key);
  if (found == settings.end()) {
    if (fallback) return *fallback;
    return Fail(fmt::format("{}: missing", where(key)));
  }
  // A value such as 5.0 is refused, not rounded. The range below applies to what the file gives; a
  // fallback is returned as it is.
  if (!found->second.value.is_number_integer()) return Fail(fmt::format("{}: must be a whole number", where(key)));
  const int64_t value = found->second.value.get<int64_t>();
  if (value < min || value > max) return Fail(fmt::format("{}: must be from {} to {}", where(key), min, max));
  return value;
}

std::expected<std::string, std::string> OutputConfig::host(std::string_view key,
                                                         std::optional<std::string> fallback) const {
  auto value = string(key, std::move(fallback));
  // An empty host is refused whether it came from the file or from the fallback.
  if (value && value->empty()) return std::unexpected(fmt::format("{}: must not be empty", where(key)));
  return value;
}

std::expected<uint16_t, std::string> OutputConfig::port(std::string_view key, std::optional<int64_t> fallback) const {
  auto value = integer(key, fallback, 1, 65535);
  if (!value) return std::unexpected(value.error());
  return static_cast<uint16_t>(*value);
}

std::expected<bool, std::string> OutputConfig::boolean(std::string_view key, std::optional<bool> fallback) const {
  const auto found = settings.find(key);
  if (found == settings.end()) {
    if (fallback) return *fallback;
    return Fail(fmt::format("{}: missing", where(key)));
  }
  if (!found->second.value.is_boolean()) return Fail(fmt::format("{}: must be true or false", where(key)));
  return found->second.value.get<bool>();
}

std::expected<void, std::string> OutputConfig::only(std::initializer_list<std::string_view> known) const {
  for (const auto& [key, setting] : settings) {
    if (key == "raw") continue;  // every output may take every receiver's copy of a spot
    if (std::ranges::find(known, key) == known.end()) return Fail(fmt::format("{}: unknown key", where(key)));
  }
  return {};
}

std::expected<StationConfig, std::string> parse_config(std::string_view text, std::string_view source) {
  // The Readers below refer into this table, so it is declared outside the try block and lives
  // until the function returns.
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("{}:{}: {}", source, e.source().begin.line, e.description()));
  }
  // The top table has no path, and a misspelt table name is caught here as an unknown key.
  const Reader top(root, "", source);
  if (auto known = top.only({"station", "receiver", "output"}); !known) return Fail(known.error());

  StationConfig config;
  if (const toml::node* station = top.get("station")) {
    if (!station->is_table()) return top.fail("station", "must be a [station] table");
    if (auto read = read_station(Reader(*station->as_table(), "station", source), config); !read) {
      return Fail(read.error());
    }
  }
  auto receivers = table_array(top, "receiver");
  if (!receivers) return Fail(receivers.error());
  if (!*receivers || (*receivers)->empty()) return Fail(fmt::format("{}:1: receiver: missing (no [[receiver]] table)", source));
  std::set<std::string> names;
  int index = 0;
  for (const toml::node& node : **receivers) {
    ++index;
    const Reader r(*node.as_table(), fmt::format("receiver[{}]", index), source);
    auto rx = read_receiver(r);
    if (!rx) return Fail(rx.error());
    // Names are compared over all receivers, and the message points at the later of the two.
    if (!names.insert(rx->name).second) return r.fail("name", fmt::format("\"{}\" is the name of an earlier receiver", rx->name));
    config.receivers.push_back(std::move(*rx));
  }
  auto outputs = table_array(top, "output");
  if (!outputs) return Fail(outputs.error());
  if (*outputs) {
    // Outputs are counted from 1 again, apart from the receivers; the number is stored with the
    // output and shows up in its later messages.
    index = 0;
    for (const toml::node& node : **outputs) {
      ++index;
      auto out = read_output(Reader(*node.as_table(), fmt::format("output[{}]", index), source), index);
      if (!out) return Fail(out.error());
      config.outputs.push_back(std::move(*out));
    }
  }
  return config;
}

std::expected<StationConfig, std::string> load_config(const std::string& path) {
  // Binary mode hands the parser the bytes as they are in the file, without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("{}: cannot read the file", path));
  std::ostringstream text;
  text << in.rdbuf();
  // The path serves as the source name, so messages start with it. An empty file arrives as empty
  // text and is refused for having no receiver.
  return parse_config(text.str(), path);
}

}  // namespace corvid::station
