// libFuzzer target: arbitrary bytes as the receiver list of "probeall", and as a probe's error
// text in the failure tally. Every target must come from a line with a "url" member, and its host
// must hold no double quote and no "http://" prefix left over.
#include "corvid/rxbench/survey.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::rxbench;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto targets = parse_survey_list(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (targets.size() > lines) std::abort();
  for (const auto& t : targets) {
    if (t.host.find('"') != std::string::npos || t.host.starts_with("http://")) std::abort();
  }

  SurveyTally tally;
  (void)tally.add(SurveyResult{"fuzz:8073", std::unexpected(std::string(text))});
  (void)tally.summary(1.5);
  if (failure_reason(text).size() > size) std::abort();
  return 0;
}
