// Twenty receivers on one station, each against its own simulated KiwiSDR playing a crowded FT8
// slot in step with the wall clock, for several slots. Counters: the threads of the process at
// its busiest and its resident memory at the end, each with the simulators' share (measured
// before the station starts) given apart, the CPU time of the process over the run (the
// simulators' included) and of the station's own threads, and the FT8 messages written to spots.jsonl against those a slot holds.
// A slot of any receiver that misses a message fails the benchmark. The same twenty receivers
// without decoders show what taking in the audio costs.
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/station/station.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/threads.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace corvid;

constexpr int kReceivers = 20;
constexpr int kSlots = 3;

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// CPU seconds of each thread of the process, by thread id.
std::map<std::string, double> thread_cpu_seconds() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // utime and stime are the 14th and 15th fields; the name in parentheses may hold spaces.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0.0, stime = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[entry.path().filename().string()] = (utime + stime) / tick;
  }
  return out;
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Twenty receivers, each on its own simulator of the crowded slot, with `decoders`, for `slots`
// whole slots after the next slot boundary; the spots (every receiver's copy) are left in `dir`.
void run_station(benchmark::State& state, const rxbench::WavAudio& wav, const std::vector<std::string>& decoders,
                 int slots, const fs::path& dir) {
  std::vector<std::unique_ptr<testing::KiwiSim>> sims;
  station::StationConfig config;
  config.call = "N0CALL";
  for (int i = 0; i < kReceivers; ++i) {
    auto options = testing::KiwiSim::playing(testing::to_pcm16(wav.samples), wav.rate);
    options.audio->align_s = 15.0;
    sims.push_back(std::make_unique<testing::KiwiSim>(options));
    station::ReceiverConfig rx;
    rx.name = fmt::format("kiwi-{:02}", i);
    rx.host = "127.0.0.1";
    rx.port = sims.back()->port();
    rx.tuning = station::Tuning{14074.0, "usb", 200, 3000, decoders};
    config.receivers.push_back(rx);
  }
  station::OutputConfig jsonl;
  jsonl.type = "jsonl";
  jsonl.index = 1;
  jsonl.settings["path"] = {(dir / "spots.jsonl").string(), 0};
  jsonl.settings["raw"] = {true, 0};  // every receiver's copy: the count is per receiver
  config.outputs.push_back(jsonl);
  std::error_code ignored;
  fs::remove(dir / "spots.jsonl", ignored);

  const std::size_t sim_threads = testing::running_threads();
  const auto before_station = thread_cpu_seconds();  // the simulators' threads and this one
  const double sim_mib = resident_mib();
  auto outputs = station::make_outputs(config);
  station::Station st(config, std::move(outputs.value()));
  const double cpu_before = process_cpu_seconds();
  st.start();
  // Until the end of the slots-th whole slot after now, and its decodes.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double first = 15.0 * std::ceil((now + 1.0) / 15.0);
  const double run_s = first - now + 15.0 * slots + 10.0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(run_s);
  std::size_t peak_threads = 0;
  while (std::chrono::steady_clock::now() < until) {
    peak_threads = std::max(peak_threads, testing::running_threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double mib = resident_mib();
  // The threads the station started, while they still run: the simulators' work left out.
  double station_cpu_s = 0.0;
  for (const auto& [thread, seconds] : thread_cpu_seconds()) {
    if (!before_station.contains(thread)) station_cpu_s += seconds;
  }
  st.stop();
  st.drain_outputs();
  const double cpu_s = process_cpu_seconds() - cpu_before;
  state.counters["threads_peak"] = static_cast<double>(peak_threads);
  state.counters["threads_simulators"] = static_cast<double>(sim_threads);
  state.counters["rss_mib"] = mib;
  state.counters["rss_simulators_mib"] = sim_mib;
  state.counters["cpu_s"] = cpu_s;
  state.counters["cpu_per_receiver_hour_s"] = cpu_s / kReceivers * 3600.0 / run_s;
  state.counters["station_cpu_per_receiver_hour_s"] = station_cpu_s / kReceivers * 3600.0 / run_s;
}

void BM_StationTwentyReceivers(benchmark::State& state) {
  const auto bytes = rxbench::read_file(CORVID_FIXTURES_DIR "/ft8/ft8sim_crowded.wav");
  const auto wav = rxbench::read_wav(bytes.value()).value();
  std::set<std::string> slot_messages;
  for (const auto& d : ft8::decode(wav.samples, wav.rate, false)) slot_messages.insert(d.text);
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvid-station-bench-{}", ::getpid());
  fs::create_directories(dir);

  for (auto _ : state) {
    run_station(state, wav, {"ft8"}, kSlots, dir);
    std::map<std::pair<std::string, std::string>, std::set<std::string>> heard;  // (receiver, slot)
    std::ifstream in(dir / "spots.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = util::Json::parse(line);
      if (record["kind"] == "decode") heard[{record["receiver"], record["time"]}].insert(record["text"]);
    }
    std::size_t complete = 0, written = 0;
    for (const auto& [key, messages] : heard) {
      written += messages.size();
      if (std::ranges::includes(messages, slot_messages)) {
        ++complete;
      } else if (messages.size() * 2 > slot_messages.size()) {  // a slot cut by the start is no fault
        state.SkipWithError(fmt::format("{} slot {}: {} of {} messages", key.first, key.second, messages.size(),
                                        slot_messages.size()).c_str());
      }
    }
    if (complete < static_cast<std::size_t>(kReceivers * kSlots)) {
      state.SkipWithError(fmt::format("{} complete slots of {}", complete, kReceivers * kSlots).c_str());
    }
    state.counters["slots_complete"] = static_cast<double>(complete);
    state.counters["messages_written"] = static_cast<double>(written);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StationTwentyReceivers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same receivers without decoders: the station's cost of taking in and watching the audio.
void BM_StationTwentyReceiversListening(benchmark::State& state) {
  const auto bytes = rxbench::read_file(CORVID_FIXTURES_DIR "/ft8/ft8sim_crowded.wav");
  const auto wav = rxbench::read_wav(bytes.value()).value();
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvid-station-bench-{}", ::getpid());
  fs::create_directories(dir);
  for (auto _ : state) run_station(state, wav, {}, kSlots, dir);
  fs::remove_all(dir);
}
BENCHMARK(BM_StationTwentyReceiversListening)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
