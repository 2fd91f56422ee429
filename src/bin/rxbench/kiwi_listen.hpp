#pragma once
// The KiwiSDR listening session shared by the listening form and "record": start a receiver,
// trace its events for a number of seconds (or until SIGINT or SIGTERM, or the end of the
// connection), stop it, and optionally
// record what was heard.
#include "corvid/receiver/records.hpp"
#include "corvid/rxbench/files.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvid::rxbench {

struct Recording {
  std::string path;
  uint64_t max_data_bytes = kWavMaxDataBytes;  // a full file ends the listening early
};

// The process exit status: 0; 1 when the connection ended before the time was up (at once when
// it failed: a recording without any audio is then removed, one with audio kept) or when the
// recording or a picture could not be written; 128 + the signal when SIGINT or SIGTERM cut the
// time short.
// With `waterfall_png` the receiver's waterfall lines are written to that picture at the end
// (`params.waterfall` must be set).
int listen_kiwi(const receiver::StartParams& params, uint64_t seconds,
                const std::optional<Recording>& recording,
                const std::optional<std::string>& waterfall_png = std::nullopt);

}  // namespace corvid::rxbench
