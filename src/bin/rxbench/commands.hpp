#pragma once
// Entry functions of the commands (see commands.def); internal to rxbench.
#include "corvid/rxbench/args.hpp"

namespace corvid::rxbench {

#define RXBENCH_COMMAND(name, word, usage) int cmd_##name(const Args& args);
#include "commands.def"
#undef RXBENCH_COMMAND

// The listening form: any first argument that is not a command word, or none.
int cmd_listen(const Args& args);
inline constexpr const char* kListenUsage = "[<host, localhost>] [<port, 8073>] [<kHz, 14074>] [<seconds, 40>] [<decoder>]";

}  // namespace corvid::rxbench
