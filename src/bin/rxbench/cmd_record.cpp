#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "kiwi_listen.hpp"
#include "passband.hpp"

namespace corvid::rxbench {

// A "waterfall=OUT.png" word anywhere among the arguments writes the receiver's waterfall to OUT.png.
int cmd_record(const Args& typed) {
  Args args = typed;
  const auto waterfall_png = args.take("waterfall");
  receiver::StartParams params;
  params.host = args.word_or(2, "localhost");
  params.port = args.port(3, 8073);
  params.freq_khz = args.khz(4, 14074.0);
  params.mode = args.word_or(5, "cw");
  // Cuts left out follow the mode: FT8 recorded in USB must not be cut to the CW filter.
  const Passband cuts = passband(params.mode);
  params.lo_cut = args.cut_hz(6, cuts.lo_cut, "low cut");
  params.hi_cut = args.cut_hz(7, cuts.hi_cut, "high cut");
  params.audio = true;
  const uint64_t seconds = args.seconds(8, 60);
  const std::string out = args.str(9, "capture.wav");
  params.decoder = args.str(10, "");
  params.waterfall = waterfall_png.has_value();
  return listen_kiwi(params, seconds, Recording{out}, waterfall_png);
}

}  // namespace corvid::rxbench
