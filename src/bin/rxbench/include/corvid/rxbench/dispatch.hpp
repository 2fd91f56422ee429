#pragma once
// The entry point of rxbench: picks the command by the first argument and runs it.
#include "corvid/rxbench/args.hpp"

#include <optional>
#include <string_view>

namespace corvid::rxbench {

using CommandFn = int (*)(const Args&);

struct Command {
  std::string_view word;
  std::string_view usage;
  CommandFn run;
};

// The command whose word equals `first` exactly (case matters), or nullopt for the listening form.
std::optional<Command> find_command(std::string_view first);

// Runs the command that argv[1] selects and returns the process exit status. Nothing thrown by a
// command escapes: it becomes a message on stderr and a non-zero status.
int run(Args args);

}  // namespace corvid::rxbench
