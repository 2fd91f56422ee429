#include "corvid/util/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace corvid::util {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto created = std::make_shared<spdlog::logger>(name);  // no sinks: silent by default
  created->set_level(spdlog::level::debug);
  spdlog::register_logger(created);
  return created;
}

}  // namespace corvid::util
