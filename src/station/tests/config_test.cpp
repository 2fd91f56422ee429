// Reading a station's configuration: a complete file, and every kind of mistake refused with its
// key and line before anything connects.
#include "corvid/station/config.hpp"
#include "corvid/station/output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvid::station {
namespace {

// Parses configuration text held in strings and compares either the resulting fields or the exact
// error message. Mistakes are caught in two stages: parse_config refuses the general ones with
// file, line and key, while settings that belong to one output type pass through it and are
// refused by make_outputs in a second message form. The helper with() supplies a minimal receiver
// of fixed length, so a case can hold a single mistake and its line number can be counted by hand.
constexpr std::string_view kExample = R"(
[station]
call = "N0CALL"
grid = "FN42"
max_per_server = 3
decode_depth = "fast"
status = "status.json"

[[receiver]]
name = "kiwi-20m"
kiwisdr = "127.0.0.1:8074"
freq_khz = 14074
mode = "usb"
decoders = ["ft8", "wspr"]
grid = "JO62"
  [[receiver.schedule]]
  from = "22:00"
  to = "06:00"
  freq_khz = 7074.5

[[receiver]]
name = "owrx-2m"
openwebrx = "http://127.0.0.1:8073/"
freq_khz = 144800.0
mode = "nbfm"
decoders = ["aprs"]

[[output]]
type = "jsonl"
path = "spots-%Y%m%d.jsonl"
)";

TEST(StationConfig, ReadsACompleteFile) {
  auto config = parse_config(kExample, "station.toml");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->call, "N0CALL");
  EXPECT_EQ(config->max_per_server, 3);
  EXPECT_EQ(config->decode_depth, receiver::SlotDepth::fast);
  EXPECT_EQ(config->status_path, "status.json");
  ASSERT_EQ(config->receivers.size(), 2u);
  const auto& kiwi = config->receivers[0];
  EXPECT_EQ(kiwi.kind, ServerKind::kiwisdr);
  EXPECT_EQ(kiwi.host, "127.0.0.1");
  EXPECT_EQ(kiwi.port, 8074);
  // The key is host and port joined by a colon. The OpenWebRX receiver below gets the same form
  // from its URL, without scheme or trailing slash.
  EXPECT_EQ(kiwi.server_key(), "127.0.0.1:8074");
  EXPECT_EQ(kiwi.tuning.freq_khz, 14074.0);
  EXPECT_EQ(kiwi.tuning.lo_cut, 200);  // the mode's cuts
  EXPECT_EQ(kiwi.tuning.hi_cut, 3000);
  EXPECT_EQ(kiwi.tuning.decoders, (std::vector<std::string>{"ft8", "wspr"}));
  ASSERT_EQ(kiwi.schedule.size(), 1u);
  const Window& night = kiwi.schedule[0];
  // Times are kept as minutes after midnight UTC: 22:00 becomes 1320 and 06:00 becomes 360.
  EXPECT_EQ(night.from_min, 22 * 60);
  EXPECT_EQ(night.to_min, 6 * 60);
  EXPECT_EQ(night.tuning.freq_khz, 7074.5);
  EXPECT_EQ(night.tuning.mode, "usb");  // what the window leaves out is the receiver's
  EXPECT_EQ(night.tuning.decoders, kiwi.tuning.decoders);
  // The start is later than the end, so the window runs across midnight. Minute 1380 lies after
  // the start and 359 before the end, so both are inside; 360 is outside because the end is
  // exclusive, and 720 falls in the gap.
  EXPECT_TRUE(night.contains(23 * 60));
  EXPECT_TRUE(night.contains(5 * 60 + 59));
  EXPECT_FALSE(night.contains(6 * 60));
  EXPECT_FALSE(night.contains(12 * 60));
  const auto& owrx = config->receivers[1];
  EXPECT_EQ(owrx.kind, ServerKind::openwebrx);
  EXPECT_EQ(owrx.server_key(), "127.0.0.1:8073");
  // The file gives no cuts for this receiver, so they come from nbfm; the lower one is negative
  // because that passband reaches below the carrier.
  EXPECT_EQ(owrx.tuning.lo_cut, -6000);
  ASSERT_EQ(config->outputs.size(), 1u);
  EXPECT_EQ(config->outputs[0].type, "jsonl");
  // parse_config does not vouch for an output's own settings, so the output is made as well to
  // show that the example is good to the end.
  EXPECT_TRUE(make_output(config->outputs[0], *config, util::system_clock()));
}

// The smallest good receiver, with one line replaced or added.
std::string with(std::string_view extra, std::string_view kiwi = "kiwisdr = \"127.0.0.1\"") {
  return std::string("[[receiver]]\nname = \"a\"\n") + std::string(kiwi) + "\nfreq_khz = 7074\n" + std::string(extra) + "\n";
}

TEST(StationConfig, EveryMistakeIsRefusedWithItsKeyAndLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {"[[receiver]]\nkiwisdr = \"h\"\nfreq_khz = 7074\n", "t.toml:1: receiver[1].name: missing"},
      {"[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\n", "t.toml:1: receiver[1].freq_khz: missing"},
      {"[[receiver]]\nname = \"a\"\nfreq_khz = 7074\n", "t.toml:1: receiver[1].kiwisdr: missing (give kiwisdr or openwebrx)"},
      {with("openwebrx = \"http://h/\""), "t.toml:5: receiver[1].openwebrx: give kiwisdr or openwebrx, not both"},
      {with("decoders = [\"ft8\", \"js8\"]"),
       "t.toml:5: receiver[1].decoders: unknown decoder \"js8\" (known: ft8, ft4, wspr, msk144, cw, rtty, psk31, aprs, sstv, fax)"},
      {with("decoders = [\"cw\", \"cw\"]"), "t.toml:5: receiver[1].decoders: \"cw\" named twice"},
      {with("[[receiver.schedule]]\nfrom = \"25:00\"\nto = \"06:00\""),
       "t.toml:6: receiver[1].schedule[1].from: \"25:00\" is no UTC time of day in the form HH:MM"},
      {with("[[receiver.schedule]]\nfrom = \"22:00\""), "t.toml:5: receiver[1].schedule[1].to: missing"},
      {with("[[receiver.schedule]]\nfrom = \"2200\"\nto = \"06:00\""),
       "t.toml:6: receiver[1].schedule[1].from: \"2200\" is no UTC time of day in the form HH:MM"},
      {with("[[receiver.schedule]]\nfrom = \"06:00\"\nto = \"06:00\""),
       "t.toml:7: receiver[1].schedule[1].to: the window is empty (from and to are the same time)"},
      {with("", "kiwisdr = \"h:99999\""), "t.toml:3: receiver[1].kiwisdr: the port must be a number from 1 to 65535"},
      {with("", "openwebrx = \"http:///x\""),
       "t.toml:3: receiver[1].openwebrx: must be the receiver's address, such as \"http://sdr.example.org:8073/\""},
      {with("mode = \"drm\""), "t.toml:5: receiver[1].mode: has no usual passband; give lo_cut and hi_cut for \"drm\""},
      {with("lo_cut = 300"), "t.toml:5: receiver[1].lo_cut: lo_cut and hi_cut go together"},
      {with("lo_cut = 900\nhi_cut = 300"), "t.toml:6: receiver[1].hi_cut: must be above lo_cut"},
      {with("freq = 7074"), "t.toml:5: receiver[1].freq: unknown key"},
      {with("grid = \"XX99\""), "t.toml:5: receiver[1].grid: must be a Maidenhead locator such as FN42 or JO62qm"},
      {with("") + with("", "kiwisdr = \"other\""), "t.toml:7: receiver[2].name: \"a\" is the name of an earlier receiver"},
      {"[station]\nmax_per_server = 0\n" + with(""), "t.toml:2: station.max_per_server: must be from 1 to 16"},
      {"[station]\ncall = 7\n" + with(""), "t.toml:2: station.call: must be a string"},
      {"[station]\ndecode_depth = \"slow\"\n" + with(""), "t.toml:2: station.decode_depth: must be \"deep\" or \"fast\""},
      {"[station]\ncall = \"N0CALL\"\n", "t.toml:1: receiver: missing (no [[receiver]] table)"},
      {with("") + "[[output]]\npath = \"x\"\n", "t.toml:6: output[1].type: missing"},
      {with("") + "[[output]]\ntype = \"csv\"\n", "t.toml:7: output[1].type: unknown output type \"csv\" (known: jsonl, all_txt, all_wspr, wsjtx_udp, kiss_tcp, mqtt, pskreporter, wsprnet, aprsis)"},
      {with("freq_khz = 14074"), "t.toml:5: Error while parsing key-value pair: cannot redefine existing integer 'freq_khz'"},
      {"[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\nfreq_khz = \"7074\"\n", "t.toml:4: receiver[1].freq_khz: must be a number"},
      {"[[receiver]]\nname = \"a\\u0007\"\nkiwisdr = \"h\"\nfreq_khz = 7074\n", "t.toml:2: receiver[1].name: must not hold control characters"},
  };
  for (const auto& c : cases) {
    // Prints the configuration text with a failure, as the cases share the same assertions.
    SCOPED_TRACE(c.text);
    const auto config = parse_config(c.text, "t.toml");
    // Stops the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(config);
    // The whole message is compared, so a change of wording, key path or line number has to be
    // made in the table too.
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(StationConfig, OutputSettingsAreCheckedByTheirOutput) {
  const auto output_error = [](std::string_view table) {
    auto config = parse_config(with("") + std::string(table), "t.toml");
    // The parser must accept these tables; a mistake caught there would never reach the output
    // that is meant to refuse it.
    EXPECT_TRUE(config) << config.error();
    auto made = make_outputs(*config);
    return made ? std::string() : made.error();
  };
  EXPECT_EQ(output_error("[[output]]\ntype = \"jsonl\"\n"), "output[1].path (line 6): missing");
  EXPECT_EQ(output_error("[[output]]\ntype = \"jsonl\"\npath = 3\n"), "output[1].path (line 8): must be a string");
  // The integer 1 is not taken as true.
  EXPECT_EQ(output_error("[[output]]\ntype = \"jsonl\"\npath = \"-\"\nraw = 1\n"), "output[1].raw (line 9): must be true or false");
  EXPECT_EQ(output_error("[[output]]\ntype = \"jsonl\"\npath = \"-\"\nrow = true\n"), "output[1].row (line 9): unknown key");
  EXPECT_EQ(output_error("[[output]]\ntype = \"wsjtx_udp\"\nport = 70000\n"), "output[1].port (line 8): must be from 1 to 65535");
  // + and # are wildcards for MQTT subscriptions and are not allowed in a topic that is published
  // to.
  EXPECT_EQ(output_error("[[output]]\ntype = \"mqtt\"\ntopic = \"spots/#\"\n"), "output[1].topic (line 8): must be a topic to publish to, without + or #");
  // Relies on this variable being absent from the environment the tests run in.
  EXPECT_EQ(output_error("[[output]]\ntype = \"mqtt\"\npassword_env = \"CORVID_TEST_NO_SUCH\"\n"), "output[1].password_env (line 8): the environment has no CORVID_TEST_NO_SUCH");
  // Two outputs may name the same "-" path; the empty string means that both were made.
  EXPECT_EQ(output_error("[[output]]\ntype = \"jsonl\"\npath = \"-\"\n[[output]]\ntype = \"jsonl\"\npath = \"-\"\n"), "");
}

}  // namespace
}  // namespace corvid::station
