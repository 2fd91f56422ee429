/*
 * Runs the slot-file decoder it shares with ft8; true selects FT4.
 */
#include "commands.hpp"
#include "slot_files.hpp"

namespace corvid::rxbench {

int cmd_ft4(const Args& args) { return decode_ft8_file(args, true); }

}  // namespace corvid::rxbench
