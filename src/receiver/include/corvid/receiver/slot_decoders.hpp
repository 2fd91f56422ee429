#pragma once
// The whole-slot decoders the audio chain hands its FT8/FT4 and WSPR slots to, on the workers of
// the shared slot pool. They are functions here so that a program can stand in others (a test, a slow decoder
// to check that slots never hold up the audio).
#include "corvid/ft8/ft8.hpp"
#include "corvid/wspr/wspr.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace corvid::receiver {

struct SlotDecoders {
  using Ft8Fn = std::function<std::vector<ft8::Ft8Decode>(std::span<const float> samples, uint32_t rate, bool ft4,
                                                          const ft8::EarlierPass* earlier, ft8::SlotRemainder* left)>;

  // Our FT8/FT4 decoder at `depth`, with tables of calls of its own: one per mode, as a table ages
  // once per decode run and FT4's runs come twice as often.
  static Ft8Fn ft8_at(ft8::Depth depth) {
    struct Tables {
      ft8::CallTable ft8, ft4;
    };
    return [tables = std::make_shared<Tables>(), depth](std::span<const float> samples, uint32_t rate, bool ft4,
                                                        const ft8::EarlierPass* earlier, ft8::SlotRemainder* left) {
      ft8::CallTable& calls = ft4 ? tables->ft4 : tables->ft8;
      return earlier ? ft8::decode_rest_with_calls(samples, rate, ft4, *earlier, calls, depth)
                     : ft8::decode_with_calls(samples, rate, ft4, calls, depth, left);
    };
  }

  // Called from several slot workers at once. A live slot is decoded early, with the audio so
  // far (`left` then asks for what the complete pass picks up from), and again once its audio is
  // complete: `earlier` is then what the early pass found, and only the messages it missed are
  // asked for. Neither: a decode of the whole slot. Each set of slot decoders keeps its own table
  // of the calls it has heard: a table shared by many receivers would age once per slot of each,
  // and forget a hashed call as many times sooner.
  Ft8Fn ft8 = ft8_at(ft8::Depth::Deep);
  std::function<std::vector<wspr::WsprDecode>(std::span<const float> samples, uint32_t rate,
                                              double centre_hz)>
      wspr = wspr::decode;
};

}  // namespace corvid::receiver
