#pragma once
// The entry point of rxbench: picks the command by the first argument and runs it.
#include "corvid/rxbench/args.hpp"

#include <optional>
#include <span>
#include <string>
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

// Every command word in the order of the usage page.
std::span<const Command> commands();

// The usage page of `rxbench help`: every command with its arguments and defaults, one line each,
// then how arguments and exit statuses work and where to read more.
std::string usage_page();

// Why a first argument that is no command word is refused instead of being taken for the host of
// the listening form (an option-like word or a WAV file name), or nothing when it may be a host.
std::optional<std::string> not_a_host(std::string_view first);

// Runs the command that argv[1] selects and returns the process exit status. Nothing thrown by a
// command escapes: a refused command line becomes its message and the usage line (status 2),
// anything else a message on stderr and status 1.
int run(Args args);

}  // namespace corvid::rxbench
