/*
 * Hands records to one output on a thread of its own, so that a slow write does not hold up the
 * caller of offer(). One mutex guards the queue, the counts and the flags, and run() lets go of it
 * around its calls into the output. Destruction sets closing_, after which offer() takes nothing
 * more, and the thread still writes out what is queued before it ends.
 */
#include "corvid/station/output.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace corvid::station {
namespace {

constexpr auto kIdleInterval = std::chrono::seconds(1);

}  // namespace

OutputQueue::OutputQueue(std::string name, std::unique_ptr<Output> output, std::size_t capacity, bool raw)
    : name_(std::move(name)), output_(std::move(output)), capacity_(capacity), raw_(raw) {
  counts_.name = name_;
  thread_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OutputQueue::offer(Record record) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    // With a capacity of 3 and 3 records waiting, a fourth pushes out the oldest and adds one to
    // dropped.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++counts_.dropped;
    }
    queue_.push_back(std::move(record));
  }
  wake_.notify_one();
}

OutputReport OutputQueue::report() const {
  OutputReport out;
  {
    std::lock_guard lock(mutex_);
    out = counts_;
  }
  output_->add_counts(out);
  return out;
}

void OutputQueue::drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void OutputQueue::run() {
  // An exception from an output ends neither this thread nor the station: it counts as a failure.
  const auto guarded = [&](auto&& step) -> std::expected<void, std::string> {
    try {
      return step();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("internal error: {}", e.what()));
    }
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    // The lock is held from the end of a write until busy_ is set here, so drain() cannot return
    // between the last record and the flush that follows it.
    if (queue_.empty()) {
      busy_ = true;
      lock.unlock();
      guarded([&] { output_->flush(); return std::expected<void, std::string>{}; });
      lock.lock();
      busy_ = false;
      drained_.notify_all();
      if (closing_) return;
      if (!wake_.wait_for(lock, kIdleInterval, [&] { return !queue_.empty() || closing_; })) {
        lock.unlock();
        guarded([&] { output_->idle(); return std::expected<void, std::string>{}; });
        lock.lock();
      }
      continue;
    }
    Record record = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    const auto written = guarded([&] { return output_->write(record); });
    lock.lock();
    busy_ = false;
    if (written) {
      ++counts_.written;
    } else {
      ++counts_.failed;
      counts_.last_error = written.error();
    }
  }
}

}  // namespace corvid::station
