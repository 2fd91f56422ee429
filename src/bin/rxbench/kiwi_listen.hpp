#pragma once
// The KiwiSDR listening session shared by the listening form and "record": start a receiver,
// trace its events for a number of seconds, stop it, and optionally write what was heard.
#include "corvid/receiver/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvid::rxbench {

int listen_kiwi(const receiver::StartParams& params, uint64_t seconds,
                const std::optional<std::string>& record_path);

}  // namespace corvid::rxbench
