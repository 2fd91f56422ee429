#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "kiwi_listen.hpp"
#include "waterfall_lines.hpp"

namespace corvid::rxbench {

// A "waterfall=OUT.png" word anywhere among the arguments writes the receiver's waterfall to OUT.png.
int cmd_record(const Args& all) {
  const auto [args, waterfall_png] = take_waterfall_word(all, 2);
  receiver::StartParams params;
  params.host = args.str(2, "localhost");
  params.port = args.u16(3, 8073);
  params.freq_khz = args.f64(4, 14074.0);
  params.mode = args.str(5, "cw");
  params.lo_cut = args.i32(6, 300);
  params.hi_cut = args.i32(7, 700);
  params.audio = true;
  params.decoder = args.str(10, "");
  params.waterfall = waterfall_png.has_value();
  return listen_kiwi(params, args.u64(8, 60), Recording{args.str(9, "capture.wav")}, waterfall_png);
}

}  // namespace corvid::rxbench
