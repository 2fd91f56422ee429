#include "corvid/openwebrx/server.hpp"

namespace corvid::openwebrx {

RangeKhz Server::band_khz() const {
  return {(center_freq - samp_rate / 2.0) / 1000.0, (center_freq + samp_rate / 2.0) / 1000.0};
}

bool Server::covers(double freq_khz) const {
  if (!(samp_rate > 0.0)) return false;
  const auto [lo, hi] = band_khz();
  return lo <= freq_khz && freq_khz <= hi;
}

std::vector<RangeKhz> Server::ranges_khz() const { return {}; }

std::expected<bool, std::string> apply_json(Server&, const util::Json&, receiver::SharedStatus&,
                                            const receiver::EventCallback&) {
  return false;
}

util::Json dsp_params(std::string_view, int32_t, int32_t, double, double, float) {
  return util::Json::object();
}

std::vector<std::string> band_tokens(std::string_view) { return {}; }

int tokens_score(const std::vector<std::string>&, double) { return 0; }

std::vector<std::string> tune_profile(const Server&, double) { return {}; }

}  // namespace corvid::openwebrx
