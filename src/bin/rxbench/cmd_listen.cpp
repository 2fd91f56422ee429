#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "kiwi_listen.hpp"

namespace corvid::rxbench {

// Any first argument that is no command word: rxbench [host] [port] [kHz] [seconds] [decoder],
// listening in USB with FT8 decoding on, and with the named decoder too when one is given.
int cmd_listen(const Args& args) {
  receiver::StartParams params;
  params.host = args.str(1, "localhost");
  params.port = args.u16(2, 8073);
  params.freq_khz = args.f64(3, 14074.0);
  params.mode = "usb";
  params.lo_cut = 200;
  params.hi_cut = 3000;
  params.ft8 = true;
  params.audio = true;
  params.decoder = args.str(5, "");
  return listen_kiwi(params, args.u64(4, 40), std::nullopt);
}

}  // namespace corvid::rxbench
