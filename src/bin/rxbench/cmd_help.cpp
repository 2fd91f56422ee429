// rxbench help (also --help, -h): the usage page on stdout.
#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/dispatch.hpp"

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace corvid::rxbench {
namespace {

// An empty part is skipped together with its leading space, so the listening form, which has no
// command word, comes out as "  rxbench" plus its usage without a double space.
std::string usage_line(std::string_view word, std::string_view usage) {
  std::string line = "  rxbench";
  for (std::string_view part : {word, usage}) {
    if (!part.empty()) line += fmt::format(" {}", part);
  }
  return line + "\n";
}

}  // namespace

std::string usage_page() {
  std::string page =
      "rxbench: the command-line bench of corvid_lib. It listens to KiwiSDR and OpenWebRX\n"
      "receivers and decodes recordings.\n\nCommands:\n";
  // The command lines come from the commands() table, so an entry added there appears here by
  // itself.
  page += usage_line("", kListenUsage);
  for (const auto& c : commands()) page += usage_line(c.word, c.usage);
  // Unlike the lines above, this text is fixed: the decoder names and exit statuses in it must be
  // kept in step by hand.
  page +=
      "\nArguments go by position; one left out or given as \"\" takes its default (after the\n"
      "comma). Decoders of the listening forms: cw, rtty, psk31, msk144, wspr, aprs, sstv, fax.\n"
      "Exit status: 0 done; 1 failed (a file, the connection, a probe); 2 command line refused;\n"
      "128+n ended by signal n (130 for Ctrl-C).\n"
      "More in the README of corvid_lib, section \"rxbench\".\n";
  return page;
}

int cmd_help(const Args&) {
  fmt::print("{}", usage_page());
  return kExitOk;
}

}  // namespace corvid::rxbench
