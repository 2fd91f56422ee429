#include "corvid/digi/cw.hpp"
#include "corvid/digi/psk31.hpp"
#include "corvid/digi/rtty.hpp"
#include "corvid/testing/digi_signals.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace corvid::digi {
namespace {

template <class D>
std::string feed(D& d, const std::vector<float>& s, std::size_t chunk = 1024) {
  std::string text;
  for (std::size_t i = 0; i < s.size(); i += chunk) {
    auto r = d.push(std::span<const float>(s).subspan(i, std::min(chunk, s.size() - i)));
    if (r) text += r->first;
  }
  return text;
}

TEST(Explore, All) {
  {
    Cw cw(12000, 300, 700);
    auto s = testing::cw_signal("VVV VVV CQ CQ DE TEST 73 THE QUICK BROWN FOX", 12000, {.tone_hz = 517, .noise = {}});
    auto t = feed(cw, s); fmt::print("cw: [{}] tone {} dot {}\n", t, cw.tone(), cw.dot_ms());
  }
  {
    Rtty r(12000);
    auto s = testing::rtty_signal("RYRYRYRYRYRYRYRYRYRY CQ CQ DE TEST 599 THE QUICK BROWN FOX", 12000, {});
    auto t = feed(r, s); fmt::print("rtty: [{}] mark {} space {}\n", t, r.mark(), r.space());
  }
  {
    Psk31 p(12000);
    auto s = testing::psk31_signal("CQ CQ de test 599 the quick brown fox", 12000, {.carrier_hz=1234.5, .noise = {}});
    auto t = feed(p, s); fmt::print("psk: [{}] carrier {}\n", t, p.carrier());
  }
}

}  // namespace
}  // namespace corvid::digi
