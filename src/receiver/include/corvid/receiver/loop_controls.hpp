#pragma once
// What a connection thread hands the loop it runs, besides the records and callbacks: the flag
// that asks it to end and the receiving end of the connection's command channel.
#include "corvid/receiver/records.hpp"
#include "corvid/util/channel.hpp"

#include <atomic>
#include <memory>

namespace corvid::receiver {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using CommandReceiver = util::Receiver<RadioCmd>;

}  // namespace corvid::receiver
