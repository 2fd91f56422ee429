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

// The logger of a target, created on first use; the same object on every call.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace corvid::util
