/*
 * Writes each record as one line of JSON; the record's own time, not the time of writing, picks
 * the file.
 */
#include "jsonl_output.hpp"

#include "corvid/util/json.hpp"

namespace corvid::station {

std::expected<void, std::string> JsonlOutput::write(const Record& record) {
  auto written = file_.append(util::to_text(to_json(record)) + "\n", record.time);
  if (!written) return std::unexpected("jsonl " + written.error());
  return {};
}

}  // namespace corvid::station
