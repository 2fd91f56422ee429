#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "kiwi_listen.hpp"
#include "passband.hpp"

namespace corvid::rxbench {

// Any first argument that is no command word: rxbench [host] [port] [kHz] [seconds] [decoder],
// listening in USB with FT8 decoding on, and with the named decoder too when one is given; a
// "waterfall=OUT.png" word anywhere after the host writes the receiver's waterfall to OUT.png.
int cmd_listen(const Args& typed) {
  Args args = typed;
  const auto waterfall_png = args.take("waterfall");
  receiver::StartParams params;
  params.host = args.word_or(1, "localhost");
  params.port = args.port(2, 8073);
  params.freq_khz = args.khz(3, 14074.0);
  params.mode = "usb";
  const Passband cuts = passband(params.mode);
  params.lo_cut = cuts.lo_cut;
  params.hi_cut = cuts.hi_cut;
  params.ft8 = true;
  params.audio = true;
  const uint64_t seconds = args.seconds(4, 40);
  params.decoder = args.str(5, "");
  params.waterfall = waterfall_png.has_value();
  return listen_kiwi(params, seconds, std::nullopt, waterfall_png);
}

}  // namespace corvid::rxbench
