#pragma once
// How the bench prints an APRS packet, from a file ("aprs") or live ("rx:aprs" events).
#include "corvid/aprs/packet.hpp"

#include <string>

namespace corvid::rxbench {

// "<t:6.1>s <src:>10> > <dst:<7> via <path:<24> <kind:<9> <lat lon|-> <symbol> <comment>[ wx ...]\n"
std::string packet_line(double t, const aprs::AprsPacket& p);

}  // namespace corvid::rxbench
