// The shared pool of slot-decode workers: slots of many receivers decode at once up to the pool's
// size, the rest wait (and say so when they wait too long), and a pool that cannot keep up drops
// the oldest waiting slots instead of growing.
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/slot_load.hpp"
#include "corvid/util/clock.hpp"
#include "corvid/util/log.hpp"
#include "slot_pool.hpp"
#include "tests/collectors.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;

constexpr double kSlotStart = 1'699'999'920.0;  // a whole multiple of 15 s

// Decodes that block until released, counting how many run at once.
struct Blocker {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  bool open = false;

  void decode() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Records of the receiver's logger while this lives.
class Warnings {
 public:
  Warnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    util::logger(util::kLogReceiver)->sinks().push_back(sink_);
  }
  ~Warnings() { std::erase(util::logger(util::kLogReceiver)->sinks(), sink_); }
  std::size_t containing(std::string_view part) const {
    const auto all = sink_->last_formatted();
    return std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.find(part) != r.npos; });
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The pool's settings for one test, restored after it.
struct PoolSettings {
  PoolSettings(std::size_t workers, std::chrono::milliseconds behind_after) {
    SlotPool::shared().set_size(workers);
    SlotPool::shared().set_behind_after(behind_after);
  }
  ~PoolSettings() {
    SlotPool::shared().set_size(0);
    SlotPool::shared().set_behind_after(SlotPool::kBehindAfter);
  }
};

// Sixteen receivers' FT8 slots end together; four workers decode four of them at once, and every
// slot is decoded in the end. The audio chains run on a manual clock, as their loops would drive them.
TEST(SlotPool, SlotsOfManyReceiversDecodeAtOnceUpToThePoolSize) {
  PoolSettings settings(4, 60s);
  auto blocker = std::make_shared<Blocker>();
  auto decodes = std::make_shared<Collected<RxDecode>>();
  auto clock = std::make_shared<util::ManualClock>(kSlotStart);
  SlotDecoders blocking;
  blocking.ft8 = [blocker](std::span<const float>, uint32_t, bool, const ft8::EarlierPass*, ft8::SlotRemainder*) {
    blocker->decode();
    return std::vector<ft8::Ft8Decode>{{"CQ K1ABC FN42", -10.0f, 0.1f, 1000.0f, 20}};
  };
  StartParams params;
  params.freq_khz = 14074.0;
  params.decoders = {"ft8"};
  params.audio = false;
  std::vector<SlotTrackerHandle> trackers;
  std::vector<AudioChain> chains;
  for (int i = 0; i < 16; ++i) {
    trackers.push_back(std::make_shared<SlotTracker>());
    chains.emplace_back(nullptr, std::make_shared<SharedStatus>(), params,
                        make_decode_callback([decodes](RxDecode d) { decodes->add(std::move(d)); }), nullptr,
                        clock, blocking, trackers.back());
  }
  const std::vector<float> slot(static_cast<std::size_t>(14.7 * 12000));
  clock->advance_seconds(14.7);  // the slot's audio has come by now
  for (auto& chain : chains) chain.push(slot, false, 0.0f);
  for (auto& chain : chains) chain.tick();
  ASSERT_TRUE(blocker->wait_running(4));
  EXPECT_EQ(SlotPool::shared().size(), 4u);
  SlotLoad total;
  for (const auto& t : trackers) {
    total.waiting += t->load().waiting;
    total.decoding += t->load().decoding;
  }
  EXPECT_EQ(total, (SlotLoad{12, 4}));
  blocker->release();
  for (const auto& t : trackers) EXPECT_TRUE(t->wait_idle(10s));
  EXPECT_EQ(decodes->all().size(), 16u);
  EXPECT_EQ(blocker->most, 4);
}

TEST(SlotPool, SlotsThatWaitTooLongAreLoggedAndTheOldestDroppedBeyondTheBound) {
  PoolSettings settings(1, 20ms);
  Warnings warnings;
  auto blocker = std::make_shared<Blocker>();
  auto tracker = std::make_shared<SlotTracker>();
  auto done = std::make_shared<Collected<std::string>>();
  SlotPool& pool = SlotPool::shared();
  pool.submit("000000", tracker, [blocker] { blocker->decode(); });
  ASSERT_TRUE(blocker->wait_running(1));
  const std::size_t bound = SlotPool::kWaitingPerWorker;
  for (std::size_t i = 1; i <= bound + 2; ++i) {
    const std::string label = fmt::format("{:06}", i);
    pool.submit(label, tracker, [done, label] { done->add(label); });
  }
  // The two oldest waiting slots made room for the newest.
  EXPECT_EQ(tracker->load(), (SlotLoad{bound, 1}));
  EXPECT_EQ(warnings.containing("slot 000001 dropped unheard: slot decodes fall behind"), 1u);
  EXPECT_EQ(warnings.containing("slot 000002 dropped unheard"), 1u);
  std::this_thread::sleep_for(40ms);  // longer than the pool's patience
  blocker->release();
  ASSERT_TRUE(tracker->wait_idle(10s));
  const auto decoded = done->all();
  ASSERT_EQ(decoded.size(), bound);
  EXPECT_EQ(decoded.front(), "000003");
  EXPECT_EQ(decoded.back(), fmt::format("{:06}", bound + 2));
  EXPECT_GE(warnings.containing("for a decode worker"), 1u);
  EXPECT_GE(warnings.containing("slot decodes fall behind"), 3u);
}

}  // namespace
}  // namespace corvid::receiver
