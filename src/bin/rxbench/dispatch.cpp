#include "corvid/rxbench/dispatch.hpp"

#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/trace.hpp"

#include <fmt/core.h>

#include <exception>

namespace corvid::rxbench {
namespace {

constexpr Command kCommands[] = {
#define RXBENCH_COMMAND(name, word, usage) {word, usage, &cmd_##name},
#include "commands.def"
#undef RXBENCH_COMMAND
};

}  // namespace

std::optional<Command> find_command(std::string_view first) {
  for (const auto& c : kCommands) {
    if (c.word == first) {
      return c;
    }
  }
  return std::nullopt;
}

int run(Args args) {
  mark_program_start();
  try {
    const auto command = args.has(1) ? find_command(*args.at(1)) : std::nullopt;
    if (command) {
      args.set_command(command->word, command->usage);
      return command->run(args);
    }
    args.set_command("", kListenUsage);
    return cmd_listen(args);
  } catch (const std::exception& e) {
    fmt::print(stderr, "rxbench: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "rxbench: unexpected failure\n");
  }
  return kExitFailure;
}

}  // namespace corvid::rxbench
