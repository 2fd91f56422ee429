/*
 * Runs the slot-file decoder it shares with ft4; false selects FT8.
 */
#include "commands.hpp"
#include "slot_files.hpp"

namespace corvid::rxbench {

int cmd_ft8(const Args& args) { return decode_ft8_file(args, false); }

}  // namespace corvid::rxbench
