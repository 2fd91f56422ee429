#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "kiwi_listen.hpp"

namespace corvid::rxbench {

int cmd_record(const Args& args) {
  receiver::StartParams params;
  params.host = args.str(2, "localhost");
  params.port = args.u16(3, 8073);
  params.freq_khz = args.f64(4, 14074.0);
  params.mode = args.str(5, "cw");
  params.lo_cut = args.i32(6, 300);
  params.hi_cut = args.i32(7, 700);
  params.audio = true;
  params.decoder = args.str(10, "");
  return listen_kiwi(params, args.u64(8, 60), Recording{args.str(9, "capture.wav")});
}

}  // namespace corvid::rxbench
