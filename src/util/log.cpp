#include "corvid/util/log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>

namespace corvid::util {

namespace {

// The loggers handed out so far, kept for the whole life of the process. Threads of a connection
// may still write a record while the program exits and spdlog's registry is being destroyed; once
// a target has its logger they never go to the registry again. Neither object is ever destroyed.
struct Handed {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Handed& handed() {
  static Handed* const everything = new Handed;
  return *everything;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Handed& h = handed();
  std::lock_guard lock(h.mutex);
  if (auto it = h.loggers.find(target); it != h.loggers.end()) return it->second;
  std::string name(target);
  // A program may have registered a logger of this name before the library first needed it.
  auto chosen = spdlog::get(name);
  if (!chosen) {
    chosen = std::make_shared<spdlog::logger>(name);  // no sinks: silent by default
    chosen->set_level(spdlog::level::debug);
    spdlog::register_logger(chosen);
  }
  h.loggers.emplace(std::move(name), chosen);
  return chosen;
}

void prepare_loggers() {
  for (std::string_view target : {kLogReceiver, kLogOpenwebrx, kLogSstv}) logger(target);
}

}  // namespace corvid::util
