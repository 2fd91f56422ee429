// "rxbench station": a configuration mistake stops it before anything connects; a run over
// simulated receivers writes every FT8 message of every receiver's slot to spots.jsonl and ends
// with the status table.
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/util/json.hpp"
#include "program_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <signal.h>

namespace {

namespace fs = std::filesystem;
using corvid::testing::KiwiSim;
using rxbench_tests::Folder;
using rxbench_tests::rxbench;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is there for a program started on the next line.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Gives one receiver table of seven lines, counting the blank line that ends it; the line number
// expected in the first test rests on that. The decoders text goes between the brackets as it
// stands, so callers put the quotes around each name themselves.
std::string kiwi_receiver(std::string_view name, uint16_t port, std::string_view decoders) {
  return fmt::format("[[receiver]]\nname = \"{}\"\nkiwisdr = \"127.0.0.1:{}\"\nfreq_khz = 14074\nmode = \"usb\"\n"
                     "decoders = [{}]\n\n",
                     name, port, decoders);
}

TEST(StationCommand, AConfigurationMistakeStopsItBeforeAnythingConnects) {
  KiwiSim sim;
  Folder dir;
  const auto config = dir.path() / "station.toml";
  write(config, "[station]\ncall = \"N0CALL\"\n\n" + kiwi_receiver("good", sim.port(), "\"ft8\"") +
                    kiwi_receiver("bad", sim.port(), "\"ft8\", \"js8\""));
  const auto r = rxbench({"station", config.string(), "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("station: {}:16: receiver[2].decoders: unknown decoder \"js8\" (known: ft8, ft4, "
                               "wspr, msk144, cw, rtty, psk31, aprs, sstv, fax)\n",
                               config.string()));
  // The first receiver is valid and its simulator is listening, so an empty list shows that the
  // whole configuration is checked before the first connection, not receiver by receiver.
  EXPECT_TRUE(sim.targets().empty());
  const auto missing = rxbench({"station", (dir.path() / "none.toml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, fmt::format("station: {}: cannot read the file\n", (dir.path() / "none.toml").string()));
}

TEST(StationCommand, EveryFt8MessageOfEveryReceiversSlotReachesSpotsJsonl) {
  const auto path = fs::path(CORVID_FIXTURES_DIR) / "ft8/ft8sim_crowded.wav";
  const auto wav = corvid::rxbench::read_wav(corvid::rxbench::read_file(path.string()).value()).value();
  const auto decode_start = std::chrono::steady_clock::now();
  // Decoding the same samples in process gives the reference list of messages, and its duration
  // scales the deadline further down to the speed of the machine.
  const auto offline = corvid::ft8::decode(wav.samples, wav.rate, false);
  const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - decode_start).count();
  // Guards against a hollow pass: with an empty reference list read_spots would return true at
  // once and the loop over the wanted messages would check nothing.
  ASSERT_GE(offline.size(), 12u);

  constexpr int kReceivers = 3;
  std::vector<std::unique_ptr<KiwiSim>> sims;
  Folder dir;
  std::string config = fmt::format("[station]\ncall = \"N0CALL\"\nstatus = \"{}\"\n\n", (dir.path() / "status.json").string());
  for (int i = 0; i < kReceivers; ++i) {
    auto options = KiwiSim::playing(corvid::testing::to_pcm16(wav.samples), wav.rate);
    options.audio->align_s = 15.0;  // the recording is one slot: every pass starts on a slot boundary
    sims.push_back(std::make_unique<KiwiSim>(options));
    // The port is known only once the simulator exists, so the configuration grows along with the
    // list of simulators.
    config += kiwi_receiver(fmt::format("kiwi-{}", i), sims.back()->port(), "\"ft8\", \"cw\"");
  }
  // Every receiver's copy of each message, not one spot per signal.
  config += fmt::format("[[output]]\ntype = \"jsonl\"\npath = \"{}\"\nraw = true\n", (dir.path() / "spots.jsonl").string());
  write(dir.path() / "station.toml", config);

  // Until every receiver has written its first whole slot after the logins, then SIGINT.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(35) +
                        std::chrono::duration<double>(3.0 * kReceivers * decode_s);
  std::map<std::string, std::set<std::string>> heard;  // receiver → messages
  std::map<std::string, std::set<std::string>> slots;  // receiver → slot times
  // Rebuilds both maps from the whole file, so it can be called again and again while the station
  // is still writing. It returns true once every receiver has at least as many different texts as
  // the reference; the sets absorb repeats from later slots. A file that does not exist yet reads
  // as no lines and gives false.
  const auto read_spots = [&] {
    heard.clear();
    slots.clear();
    std::ifstream in(dir.path() / "spots.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = corvid::util::Json::parse(line);
      if (record["kind"] != "decode") continue;
      EXPECT_EQ(record["mode"], "FT8");
      EXPECT_EQ(record["band"], "20m");
      EXPECT_EQ(record["dial_khz"], 14074.0);
      heard[record["receiver"]].insert(record["text"]);
      slots[record["receiver"]].insert(record["time"]);
    }
    for (int i = 0; i < kReceivers; ++i) {
      // Indexing creates an empty set for a receiver with no spots so far, which counts as size 0.
      if (heard[fmt::format("kiwi-{}", i)].size() < offline.size()) return false;
    }
    return true;
  };
  corvid::testing::BackgroundProcess station(RXBENCH_EXE, {"station", (dir.path() / "station.toml").string()});
  // Passing the deadline is no failure in itself: the loop just ends, and the checks below then
  // name the messages that are absent.
  while (!read_spots() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // 130 is 128 plus 2, the number of SIGINT, the usual exit status for a program ended by that
  // signal.
  EXPECT_EQ(station.stop(SIGINT), 130);
  // Ended by the program itself, which then writes its closing status table.
  std::string err;
  while (const auto line = station.stderr_line(std::chrono::seconds(2))) err += *line + "\n";
  EXPECT_NE(err.find("station stopped by SIGINT\n"), std::string::npos) << err;
  // Reads once more after the exit, to take in records written between the last poll and the end.
  read_spots();
  for (int i = 0; i < kReceivers; ++i) {
    const std::string name = fmt::format("kiwi-{}", i);
    SCOPED_TRACE(name);
    ASSERT_FALSE(slots[name].empty());
    // Asks for containment, not equality, because a receiver may have decoded further texts in
    // other slots. The loop in read_spots compared only the number of texts; here the texts
    // themselves count.
    for (const auto& want : offline) EXPECT_TRUE(heard[name].contains(want.text)) << want.text;
    EXPECT_NE(err.find(name + "  "), std::string::npos) << err;
  }
  const auto status = corvid::util::Json::parse(corvid::rxbench::read_file((dir.path() / "status.json").string()).value());
  EXPECT_EQ(status["receivers"].size(), static_cast<std::size_t>(kReceivers));
}

}  // namespace
