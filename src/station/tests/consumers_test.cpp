// The station's outputs read by the programs hams run, started here for real: WSJT-X's
// udp_daemon, direwolf's kissutil, a mosquitto broker with mosquitto_sub. Records come from
// connections the test steers, so that no test waits for wall-clock slots.
#include "corvid/aprs/aprs.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/station/station.hpp"
#include "corvid/testing/aprs.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/wspr.hpp"
#include "feed.hpp"
#include "wsjtx_files.hpp"
#include "tests/fake_link.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace corvid::station {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kNoon = 1'797'638'400.0 + 12 * 3600.0;  // 2026-12-19 12:00 UTC

// A loopback port free a moment ago.
uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A program whose standard output and error come as lines.
std::unique_ptr<testing::BackgroundProcess> tool(const std::string& command) {
  return std::make_unique<testing::BackgroundProcess>("/bin/sh",
                                                      std::vector<std::string>{"-c", "exec stdbuf -oL " + command + " 1>&2"});
}

// Lines of `p` until `done` holds for the lines so far, or `timeout`.
bool read_until(testing::BackgroundProcess& p, std::vector<std::string>& lines,
                const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done(lines)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto line = p.stderr_line(left);
    if (!line) return done(lines);
    lines.push_back(std::move(*line));
  }
  return true;
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const auto& l) { return l.find(text) != std::string::npos; }));
}

OutputConfig output(std::string type, std::vector<std::pair<std::string, util::Json>> settings) {
  static int index = 0;
  OutputConfig out;
  out.type = std::move(type);
  out.index = ++index;
  for (auto& [key, value] : settings) out.settings[key] = {std::move(value), 0};
  return out;
}

// A station of two receivers whose connections the test feeds.
struct FedStation {
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kNoon + 14.0);
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::unique_ptr<Station> station;

  explicit FedStation(std::vector<OutputConfig> outputs) {
    StationConfig config;
    config.call = "N0CALL";
    config.grid = "FN42";
    for (const char* name : {"a", "b"}) {
      ReceiverConfig rx;
      rx.name = name;
      rx.host = "127.0.0.1";
      rx.port = name[0] == 'a' ? 8073 : 8074;
      rx.tuning = Tuning{14074.0, "usb", 200, 3000, {"ft8", "aprs"}};
      config.receivers.push_back(rx);
    }
    config.outputs = std::move(outputs);
    auto queues = make_outputs(config, clock);
    EXPECT_TRUE(queues) << queues.error();
    StationOptions options;
    options.clock = clock;
    options.connector = connector;
    station = std::make_unique<Station>(config, std::move(*queues), options);
    station->poll();
  }
  FakeConnection& rx(std::size_t i) { return *connector->all().at(i); }
  void ft8(std::size_t i, std::string text, float snr, uint32_t slot_ms = 43'200'000) {
    rx(i).on_decode({"120000", std::move(text), "20m", "FT8", 14074.0, slot_ms, snr, 0.1f, 1000.0f});
  }
  // Lets the merged spots leave.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      clock->advance_seconds(0.5);
      station->poll();
    }
    station->drain_outputs();
  }
};

const std::vector<std::string> kMessages{"CQ K1ABC FN42", "K1ABC W9XYZ EN37", "W9XYZ K1ABC -11", "K1ABC W9XYZ R-09",
                                         "CQ DX VK2DEF QF56"};

TEST(Consumers, UdpDaemonListsEveryDecode) {
  const uint16_t port = free_port(SOCK_DGRAM);
  auto daemon = tool(fmt::format("udp_daemon -p {}", port));
  std::this_thread::sleep_for(500ms);  // the daemon binds its port
  {
    FedStation run({output("wsjtx_udp", {{"port", port}})});
    for (std::size_t i = 0; i < kMessages.size(); ++i) run.ft8(i % 2, kMessages[i], -10.0f);
    run.settle();
    std::vector<std::string> lines;
    EXPECT_TRUE(read_until(*daemon, lines, [](const auto& l) {
      return std::ranges::all_of(kMessages, [&](const auto& m) { return lines_with(l, "Decoded " + m) > 0; });
    }, 10s)) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_GE(lines_with(lines, "Discovered WSJT-X instance: corvid-a"), 1u);
    EXPECT_GE(lines_with(lines, "Discovered WSJT-X instance: corvid-b"), 1u);
    EXPECT_GE(lines_with(lines, "Dial frequency changed to 14074000"), 1u);
  }
  daemon->stop(SIGTERM);
}

TEST(Consumers, KissutilPrintsEveryPacketOfAGenPacketsRecording) {
  const auto wav = rxbench::read_wav(rxbench::read_file(CORVID_FIXTURES_DIR "/aprs/gen_packets_12000.wav").value()).value();
  aprs::Aprs decoder(wav.rate);
  auto packets = decoder.push(wav.samples);
  ASSERT_EQ(packets.size(), 5u);
  // A status with a control byte in it, which the packet's printable info shows as a space: the
  // client gets the frame as it was heard.
  auto unprintable = testing::ax25_ui_frame("N0CALL-7>APRS:>bell");
  unprintable.push_back(0x07);
  packets.push_back(aprs::parse_ax25(unprintable).value());
  const uint16_t port = free_port(SOCK_STREAM);
  FedStation run({output("kiss_tcp", {{"port", port}})});
  // kissutil ends at the end of its input: it reads a pipe that nobody writes.
  const fs::path fifo = fs::temp_directory_path() / fmt::format("corvid-kissutil-{}", ::getpid());
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto kissutil = tool(fmt::format("kissutil -h 127.0.0.1 -p {} 0<>{}", port, fifo.string()));
  std::vector<std::string> lines;
  std::this_thread::sleep_for(2s);  // connected, and taken in by the server at its next round
  for (const auto& p : packets) run.rx(0).on_event("rx:aprs", aprs::to_json(p));
  run.settle();
  const std::vector<std::string> heard{
      "N0CALL-9>APRS,WIDE1-1,WIDE2-1:!4903.50N/07201.75W-Test 001234",
      "KB1ABC>APRS,WIDE2-2*:=4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wRSW",
      "N0CALL>S32U6T,WIDE1-1:`(_fn\"Oj/]Comment text=", "W1AW>APRS:;LEADER   *092345z4903.50N/07201.75W>088/036",
      "W1AW>APRS::BLN1     :Net tonight", "N0CALL-7>APRS:>bell<0x07>"};
  EXPECT_TRUE(read_until(*kissutil, lines, [&](const auto& l) {
    return std::ranges::all_of(heard, [&](const auto& h) { return lines_with(l, h) > 0; });
  }, 10s)) << fmt::format("{}", fmt::join(lines, "\n"));
  kissutil->stop(SIGTERM);
  fs::remove(fifo);
}

// A mosquitto broker on a free loopback port that keeps its sessions across a restart.
struct Broker {
  fs::path dir;
  uint16_t port = free_port(SOCK_STREAM);
  std::unique_ptr<testing::BackgroundProcess> process;
  std::vector<std::string> log;

  Broker() : dir(fs::temp_directory_path() / fmt::format("corvid-mqtt-{}", ::getpid())) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "mosquitto.conf") << fmt::format(
        "listener {} 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location {}/\nuser {}\n", port,
        dir.string(), ::getpwuid(::geteuid())->pw_name);  // as root it would switch to a user that cannot write here
    start();
  }
  ~Broker() {
    if (process) process->stop(SIGTERM);
    fs::remove_all(dir);
  }
  void start() {
    process = tool(fmt::format("mosquitto -v -c {}", (dir / "mosquitto.conf").string()));
    log.clear();
    EXPECT_TRUE(read_until(*process, log, [](const auto& l) { return lines_with(l, "Opening ipv4 listen socket") > 0; }, 10s));
  }
  void stop() {
    process->stop(SIGTERM);
    process.reset();
  }
  // Until the broker's log shows `text`.
  bool wait_log(std::string_view text, std::chrono::milliseconds timeout) {
    return read_until(*process, log, [&](const auto& l) { return lines_with(l, text) > 0; }, timeout);
  }
  std::unique_ptr<testing::BackgroundProcess> subscriber() {
    return tool(fmt::format("mosquitto_sub -h 127.0.0.1 -p {} -q 1 -c -i corvid-test-sub -t 'corvid/#' -v", port));
  }
};

TEST(Consumers, MosquittoSubReceivesEverySpotAlsoThoseMadeWhileTheBrokerWasAway) {
  Broker broker;
  auto sub = broker.subscriber();
  ASSERT_TRUE(broker.wait_log("Received SUBSCRIBE from corvid-test-sub", 10s));
  FedStation run({output("mqtt", {{"port", broker.port}})});
  ASSERT_TRUE(broker.wait_log("as corvid-N0CALL", 10s));
  for (std::size_t i = 0; i < 3; ++i) run.ft8(0, kMessages[i], -10.0f);
  run.settle();
  std::vector<std::string> got;
  ASSERT_TRUE(read_until(*sub, got, [](const auto& l) { return lines_with(l, "\"kind\":\"decode\"") >= 3; }, 10s));
  EXPECT_EQ(lines_with(got, "corvid/N0CALL/a/FT8/20m {"), 3u);

  broker.stop();
  for (std::size_t i = 3; i < kMessages.size(); ++i) run.ft8(1, kMessages[i], -10.0f);
  run.settle();
  std::this_thread::sleep_for(2s);  // spots wait while the broker is away
  broker.start();  // the subscriber comes back by itself; its session kept the spots for it
  EXPECT_TRUE(read_until(*sub, got, [](const auto& l) {
    return std::ranges::all_of(kMessages, [&](const auto& m) { return lines_with(l, "\"text\":\"" + m + "\"") > 0; });
  }, 40s)) << fmt::format("{}\n{}", fmt::join(got, "\n"), fmt::join(broker.log, "\n"));
  EXPECT_EQ(lines_with(got, "corvid/N0CALL/b/FT8/20m {"), 2u);
}

TEST(Consumers, ASlowKissClientAndAStoppedBrokerDelayNoOtherOutput) {
  const uint16_t kiss_port = free_port(SOCK_STREAM);
  const fs::path spots = fs::temp_directory_path() / fmt::format("corvid-slow-{}.jsonl", ::getpid());
  fs::remove(spots);
  FedStation run({output("kiss_tcp", {{"port", kiss_port}}), output("mqtt", {{"port", free_port(SOCK_STREAM)}}),
           output("jsonl", {{"path", spots.string()}, {"raw", true}})});
  // A client that takes nothing, with a small window.
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 2048;
  (void)::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kiss_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(1500ms);  // taken in by the server

  constexpr int kPackets = 5'000;  // some 500 KB of KISS frames: far more than the client's socket and ours hold
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    run.rx(i % 2).on_event("rx:aprs", {{"src", "N0CALL-9"}, {"dst", "APRS"}, {"path", {"WIDE1-1"}},
                                       {"info", fmt::format(">status {:05} {}", i, std::string(60, 'x'))}});
  }
  run.settle();  // the merged packets go to the KISS and MQTT outputs too
  const auto took = std::chrono::steady_clock::now() - start;
  std::ifstream in(spots);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kPackets) + 2);  // and the two "connecting" states
  EXPECT_LT(took, 10s);
  // The slow client was let go: what it holds ends with the server's close.
  const timeval patience{5, 0};
  (void)::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char buffer[4096];
  ssize_t n = 0;
  std::size_t received = 0;
  while ((n = ::recv(slow, buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
  EXPECT_EQ(n, 0) << "not closed by the server";
  EXPECT_LT(received, static_cast<std::size_t>(kPackets) * 80);
  ::close(slow);
  const auto report = run.station->report();
  for (const auto& o : report.outputs) EXPECT_EQ(o.dropped, 0u) << o.name;
  fs::remove(spots);
}

}  // namespace
}  // namespace corvid::station

namespace corvid::station {
namespace {

// Every decode line of a jsonl file: (slot time, text) → receivers that heard it, per line.
std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::string>>> decodes_in(const fs::path& path) {
  std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::string>>> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto r = util::Json::parse(line);
    if (r["kind"] == "decode") out[{r["time"], r["text"]}].push_back(r["heard_by"]);
  }
  return out;
}

TEST(Consumers, TwoReceiversOnOneSignalGiveEachMessageOnceMergedAndTwiceRaw) {
  const auto wav = rxbench::read_wav(rxbench::read_file(CORVID_FIXTURES_DIR "/ft8/ft8sim_crowded.wav").value()).value();
  std::set<std::string> slot_messages;
  for (const auto& d : ft8::decode(wav.samples, wav.rate, false)) slot_messages.insert(d.text);
  ASSERT_GE(slot_messages.size(), 10u);
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvid-two-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);

  StationConfig config;
  config.call = "N0CALL";
  std::vector<std::unique_ptr<testing::KiwiSim>> sims;
  for (const char* name : {"a", "b"}) {
    auto options = testing::KiwiSim::playing(testing::to_pcm16(wav.samples), wav.rate);
    options.audio->align_s = 15.0;
    sims.push_back(std::make_unique<testing::KiwiSim>(options));
    ReceiverConfig rx;
    rx.name = name;
    rx.host = "127.0.0.1";
    rx.port = sims.back()->port();
    rx.tuning = Tuning{14074.0, "usb", 200, 3000, {"ft8"}};
    config.receivers.push_back(rx);
  }
  config.outputs = {output("jsonl", {{"path", (dir / "merged.jsonl").string()}}),
                    output("jsonl", {{"path", (dir / "raw.jsonl").string()}, {"raw", true}}),
                    output("all_txt", {{"path", (dir / "ALL.TXT").string()}})};
  auto queues = make_outputs(config);
  ASSERT_TRUE(queues) << queues.error();
  Station station(config, std::move(*queues));
  station.start();
  // Until one slot has been decoded by both receivers.
  const auto complete = [&] {
    station.drain_outputs();
    std::map<std::string, std::size_t> per_slot;
    for (const auto& [key, copies] : decodes_in(dir / "raw.jsonl")) per_slot[key.first] += copies.size();
    return std::ranges::any_of(per_slot, [&](const auto& e) { return e.second >= 2 * slot_messages.size(); });
  };
  for (int i = 0; i < 800 && !complete(); ++i) std::this_thread::sleep_for(100ms);  // slower under TSan
  station.stop();
  station.drain_outputs();

  const auto raw = decodes_in(dir / "raw.jsonl");
  const auto merged = decodes_in(dir / "merged.jsonl");
  std::string slot;
  for (const auto& [key, copies] : raw) {
    if (copies.size() == 2 && slot_messages.contains(key.second)) slot = key.first;
  }
  ASSERT_FALSE(slot.empty()) << "no slot heard by both";
  std::ifstream all_txt(dir / "ALL.TXT");
  std::vector<std::string> lines;
  for (std::string line; std::getline(all_txt, line);) lines.push_back(line);
  for (const auto& message : slot_messages) {
    SCOPED_TRACE(message);
    ASSERT_EQ(raw.count({slot, message}), 1u);
    EXPECT_EQ(raw.at({slot, message}).size(), 2u);
    ASSERT_EQ(merged.count({slot, message}), 1u);
    ASSERT_EQ(merged.at({slot, message}).size(), 1u);
    auto heard = merged.at({slot, message})[0];
    std::ranges::sort(heard);
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
    // WSJT-X's columns: time, dial MHz, Rx, mode, snr, dt, audio frequency, message.
    const std::string stamp = slot.substr(2, 2) + slot.substr(5, 2) + slot.substr(8, 2) + "_" + slot.substr(11, 2) +
                              slot.substr(14, 2) + slot.substr(17, 2);
    EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) {
                return l.starts_with(stamp + "    14.074 Rx FT8   ") && l.size() == 48 + message.size() &&
                       l.substr(48) == message;
              }), 1);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvid::station

namespace corvid::station {
namespace {

// Our ALL_WSPR.TXT lines beside those wsprd writes for the same slot: same columns, same calls,
// locators and powers, frequencies and SNRs within what two decoders may differ by.
TEST(Consumers, AllWsprLinesLineUpWithWsprds) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvid-wsprd-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // wsprd takes the date and time of its lines from the file name.
  fs::copy_file(CORVID_FIXTURES_DIR "/wspr/wsprsim_slot.c2", dir / "261219_1200.c2");
  testing::RunOptions in_dir;
  in_dir.cwd = dir.string();
  const auto ran = testing::run_process("/usr/bin/wsprd", {"261219_1200.c2"}, in_dir);
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::ifstream theirs_in(dir / "ALL_WSPR.TXT");
  std::map<std::string, std::string> theirs;  // by message
  for (std::string line; std::getline(theirs_in, line);) theirs[line.substr(35, 22)] = line;
  ASSERT_GE(theirs.size(), 3u);

  const auto c2 = testing::read_c2((dir / "261219_1200.c2").string()).value();
  std::vector<Record> records;
  auto sink = std::make_shared<RecordSink>([&](const Record& r) { records.push_back(r); },
                                           std::vector<std::unique_ptr<OutputQueue>>{});
  const auto clock = std::make_shared<util::ManualClock>(kNoon + 118.0);
  Feed feed("kiwi-30m", sink, clock);
  for (const auto& d : wspr::decode(testing::c2_to_audio(c2.samples), 12000, 1500.0)) {
    feed.on_decode({"120000", fmt::format("{} {} {} dBm", d.call, d.grid, d.power), "30m", "WSPR", c2.dial_mhz * 1000.0,
                    43'200'000, static_cast<float>(d.snr), static_cast<float>(d.dt), static_cast<float>(d.freq),
                    static_cast<float>(d.drift)});
  }
  std::size_t matched = 0;
  for (const auto& r : records) {
    const auto ours = all_wspr_line(r);
    ASSERT_TRUE(ours);
    const std::string line = ours->substr(0, ours->size() - 1);
    const auto found = theirs.find(line.substr(35, 22));
    if (found == theirs.end()) continue;
    ++matched;
    const std::string& their = found->second;
    SCOPED_TRACE(their + "\n" + line);
    EXPECT_EQ(line.size(), their.size());
    EXPECT_EQ(line.substr(0, 12), their.substr(0, 12));  // "261219 1200 "
    EXPECT_NEAR(std::stod(line.substr(12, 3)), std::stod(their.substr(12, 3)), 3.0);    // snr
    EXPECT_NEAR(std::stod(line.substr(22, 11)), std::stod(their.substr(22, 11)), 3e-6);  // MHz
    EXPECT_EQ(line[21], ' ');
    EXPECT_EQ(line.substr(33, 2), "  ");
    EXPECT_NEAR(std::stoi(line.substr(57, 3)), std::stoi(their.substr(57, 3)), 1);  // drift
  }
  EXPECT_EQ(matched, theirs.size());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvid::station
