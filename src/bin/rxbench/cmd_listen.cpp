#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "kiwi_listen.hpp"
#include "waterfall_lines.hpp"

namespace corvid::rxbench {

// Any first argument that is no command word: rxbench [host] [port] [kHz] [seconds] [decoder],
// listening in USB with FT8 decoding on, and with the named decoder too when one is given; a
// "waterfall=OUT.png" word anywhere after the host writes the receiver's waterfall to OUT.png.
int cmd_listen(const Args& all) {
  const auto [args, waterfall_png] = take_waterfall_word(all, 2);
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
  params.waterfall = waterfall_png.has_value();
  return listen_kiwi(params, args.u64(4, 40), std::nullopt, waterfall_png);
}

}  // namespace corvid::rxbench
