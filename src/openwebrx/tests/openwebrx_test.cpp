// Tests of module openwebrx. Codecs and server model: suites ImaAdpcm, Decimator4, Waterfall,
// ServerModel, ProfileChoice.
#include "corvid/openwebrx/server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvid::openwebrx;

TEST(ServerModel, BandOfTheActiveProfile) {
  Server server;
  EXPECT_FALSE(server.covers(7100.0));
}

}  // namespace
