#pragma once
// Decoding recordings of the slotted modes (FT8, FT4, WSPR), which are decoded a whole slot at a
// time and named by the moment their slot starts.
#include "corvid/rxbench/args.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace corvid::rxbench {

// Seconds of the UTC day at which a recording starts, read from a file name that carries
// "YYMMDD_HHMMSS" or "YYMMDD_HHMM" the way WSJT-X names what it saves ("250101_123015.wav");
// nothing when the last component of `path` holds no such stamp.
std::optional<uint32_t> file_start_seconds(std::string_view path);

// One slot of a file: its samples and the second of the UTC day at which it starts.
using SlotDecoder = std::function<std::size_t(std::span<const float> slot, uint32_t rate,
                                              uint32_t start_second)>;

// The common run of the slotted commands: reads the WAV input named by argument 2 ("-" for
// standard input) one slot at a time, prints the
// preamble, hands `decode` consecutive slots of `slot_seconds` (a shorter remainder is the last
// slot), each labelled from the file name's stamp (or midnight) plus the slots before it, and ends
// with "<n> decodes in <time>", n being the sum of what `decode` returns. When `refuse` gives a
// reason for the file's sample rate, the run prints "<command>: <reason>" and fails instead.
using RateCheck = std::function<std::optional<std::string>(uint32_t rate)>;
int decode_slots(const Args& args, double slot_seconds, const SlotDecoder& decode, const RateCheck& refuse = {});

// "rxbench ft8|ft4 FILE.wav": every slot of the file through the FT8 (or FT4) decoder, one
// decode line per message as the listening form prints them.
int decode_ft8_file(const Args& args, bool ft4);

}  // namespace corvid::rxbench
