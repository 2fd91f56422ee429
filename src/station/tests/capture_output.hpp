#pragma once
// An output that keeps what it is given, for tests that look at what an output receives.
#include "corvid/station/output.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace corvid::station {

struct Captured {
  std::mutex mutex;
  std::vector<Record> records;
  std::vector<Record> of(Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<Record> out;
    for (const auto& r : records) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
};

class CaptureOutput final : public Output {
 public:
  explicit CaptureOutput(std::shared_ptr<Captured> into) : into_(std::move(into)) {}
  std::expected<void, std::string> write(const Record& record) override {
    std::lock_guard lock(into_->mutex);
    into_->records.push_back(record);
    return {};
  }

 private:
  std::shared_ptr<Captured> into_;
};

}  // namespace corvid::station
