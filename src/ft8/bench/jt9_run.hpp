#pragma once
// The reference FT8/FT4 decoder (jt9 from wsjtx) run on a folder of WAV files, for the benchmarks
// that compare our decoder with it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvid::ft8::bench {

// The folder's WAV files in name order.
std::vector<std::filesystem::path> wav_files(const std::filesystem::path& dir);

struct RefDecode {
  std::string text;
  bool a_priori = false;  // found with assumed message parts ("a1".."a7" after the text)
};

// jt9's decodes of every WAV file in `dir`, by file stem, at `depth` (1 to 3). `seconds` gets the
// CPU time jt9 used (the machine may be shared, so wall time says little). jt9 run from the
// command line assumes its own call K1ABC and the other station W9XYZ, and uses them (and CQ) as
// a-priori knowledge for the weakest decodes; those are marked so that an a-priori-free
// comparison can leave them out.
std::map<std::string, std::vector<RefDecode>> jt9_decodes(const std::filesystem::path& dir, bool ft4,
                                                          double* seconds, int depth = 3);

}  // namespace corvid::ft8::bench
