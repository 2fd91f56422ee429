/*
 * Turns the command line into a call of one command and its outcome into an exit status. run looks
 * at the first argument: help and version spellings come first, then the command table, and
 * whatever is left is taken as a host for the listening form unless not_a_host objects. Commands
 * refuse bad arguments by throwing UsageError, which run catches and prints with the usage line
 * set beforehand.
 */
#include "corvid/rxbench/dispatch.hpp"

#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace corvid::rxbench {
namespace {

// Expands the same list that declares the cmd_ functions in commands.hpp, so one entry in
// commands.def yields both the declaration and the table row.
constexpr Command kCommands[] = {
#define RXBENCH_COMMAND(name, word, usage) {word, usage, &cmd_##name},
#include "commands.def"
#undef RXBENCH_COMMAND
};

// The usual spellings of help and version, which no host name takes.
constexpr std::string_view kHelpWords[] = {"--help", "-h"};
constexpr std::string_view kVersionWords[] = {"--version"};

// Only the word's letters are lowered, so kWav itself must stay in lower case; "A.WAV" matches.
bool ends_with_wav(std::string_view word) {
  constexpr std::string_view kWav = ".wav";
  if (word.size() < kWav.size()) return false;
  return std::equal(kWav.begin(), kWav.end(), word.end() - static_cast<std::ptrdiff_t>(kWav.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

int refused(const Args& args, const UsageError& e) {
  fmt::print(stderr, "{}\n", e.what());
  // Both are empty when the refusal comes before set_command, as for a word that not_a_host
  // rejects; then there is no usage line to show. The listening form has a usage but no word,
  // hence the conditional space.
  if (!args.word().empty() || !args.usage().empty()) {
    fmt::print(stderr, "usage: rxbench {}{}{}\n", args.word(), args.word().empty() ? "" : " ", args.usage());
  }
  fmt::print(stderr, "(rxbench help lists the commands)\n");
  return kExitUsage;
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

std::optional<Command> find_command(std::string_view first) {
  for (const auto& c : kCommands) {
    if (c.word == first) {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<std::string> not_a_host(std::string_view first) {
  if (first.starts_with('-')) {
    return fmt::format("{} is no command, and rxbench takes no options", quoted(first));
  }
  if (ends_with_wav(first)) {
    return fmt::format("{} is no command: a WAV file goes after the command that reads it, "
                       "e.g. rxbench ft8 {}",
                       quoted(first), quoted(first));
  }
  return std::nullopt;
}

int run(Args args) {
  mark_program_start();
  try {
    if (!args.has(1)) {
      fmt::print(stderr, "rxbench: listening on localhost:8073 (rxbench help lists the commands)\n");
    } else if (const std::string_view first = *args.at(1); one_of(first, kHelpWords)) {
      return cmd_help(args);
    } else if (one_of(first, kVersionWords)) {
      return cmd_version(args);
    } else if (const auto command = find_command(first)) {
      // Must precede the call, since a UsageError thrown inside the command is reported with this
      // word and usage.
      args.set_command(command->word, command->usage);
      return command->run(args);
    } else if (const auto why = not_a_host(first)) {
      // refuse throws, so control never goes on to the listening form below.
      args.refuse(*why);
    }
    args.set_command("", kListenUsage);
    // Reached with no argument or with a first word that may be a host, an empty one included.
    return cmd_listen(args);
  } catch (const UsageError& e) {
    // UsageError is itself a std::exception, so its handler has to stand before the general one.
    return refused(args, e);
  } catch (const std::exception& e) {
    fmt::print(stderr, "rxbench: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "rxbench: unexpected failure\n");
  }
  return kExitFailure;
}

}  // namespace corvid::rxbench
