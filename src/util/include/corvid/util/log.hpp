#pragma once
// The library's logging facade. Each target ("corvid_lib::receiver", ...) is an spdlog logger
// registered under that name and created without sinks: the library stays silent unless the
// embedding program adds a sink, e.g. `spdlog::get("corvid_lib::receiver")->sinks().push_back(...)`.
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvid::util {

inline constexpr std::string_view kLogReceiver = "corvid_lib::receiver";
inline constexpr std::string_view kLogOpenwebrx = "corvid_lib::openwebrx";
inline constexpr std::string_view kLogSstv = "corvid_lib::sstv";

// The logger of a target, created (or taken from spdlog's registry, where a program may have put
// its own) on first use; the same object on every later call, which no longer consults the
// registry.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Creates the loggers of every target now. Called on the caller's thread before a connection's
// threads start, so that no thread of the library first meets spdlog's registry while the
// program's exit is tearing it down.
void prepare_loggers();

}  // namespace corvid::util
