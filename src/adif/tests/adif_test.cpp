/*
 * Checks band_from_freq against a table of frequencies: band edges, values just outside them,
 * gaps, zero, a negative number, NaN and infinity.
 */
#include "corvid/adif/band.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvid::adif {
namespace {

TEST(BandFromFreq, NamesTheBandWithInclusiveEdges) {
  struct Case {
    double mhz;
    const char* band;  // nullptr: outside every band
  };
  const Case cases[] = {
      {14.074, "20m"},  {14.35, "20m"},   {14.3500001, nullptr}, {13.9999999, nullptr},
      {1.8, "160m"},    {2.0, "160m"},    {0.5, nullptr},        {145.5, "2m"},
      {7.1, "40m"},     {0.1357, "2190m"}, {0.1378, "2190m"},    {1300.0, "23cm"},
      {1300.1, nullptr}, {0.0, nullptr},  {-14.074, nullptr},    {NAN, nullptr},
      {INFINITY, nullptr}, {50.313, "6m"}, {222.1, "1.25m"},     {432.1, "70cm"},
  };
  for (const auto& c : cases) {
    auto got = band_from_freq(c.mhz);
    if (c.band == nullptr) {
      // The streamed *got is evaluated only when the expectation fails, that is when a value is
      // present.
      EXPECT_FALSE(got.has_value()) << c.mhz << " gave " << *got;
    } else {
      // A missing name must end the test here, because the next line dereferences it.
      ASSERT_TRUE(got.has_value()) << c.mhz;
      EXPECT_EQ(*got, c.band) << c.mhz;
    }
  }
}

}  // namespace
}  // namespace corvid::adif
