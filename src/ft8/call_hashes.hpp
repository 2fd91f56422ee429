#pragma once
// How the kit's message renderer reaches a call table.
#include "corvid/ft8/ft8.hpp"
#include "kit/message.hpp"

namespace corvid::ft8 {

// Lookups and saves of the renderer go to `calls`, which must outlive the interface's use.
kit::HashInterface hash_interface(CallTable& calls);

}  // namespace corvid::ft8
