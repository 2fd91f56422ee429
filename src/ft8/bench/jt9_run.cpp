/*
 * Runs jt9 once over a folder's WAV files and parses its output into decodes by file stem, with
 * the sorted file list setting the argument order and, through the count of end markers, the file
 * each line belongs to.
 */
#include "jt9_run.hpp"

#include <algorithm>
#include <cctype>

#include "corvid/testing/reference.hpp"

namespace fs = std::filesystem;

namespace corvid::ft8::bench {

std::vector<fs::path> wav_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".wav") files.push_back(e.path());
  // Directory iteration has no specified order, so sorting is what makes the list repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::map<std::string, std::vector<RefDecode>> jt9_decodes(const fs::path& dir, bool ft4, double* seconds,
                                                          int depth) {
  const double cpu0 = testing::children_cpu_seconds();
  const std::vector<fs::path> files = wav_files(dir);
  std::vector<std::string> args = {ft4 ? "-5" : "-8", "-d", std::to_string(depth)};
  for (const auto& f : files) args.push_back(f.filename().string());
  const std::string out = testing::run_tool(dir, "jt9", args);
  if (seconds) *seconds = testing::children_cpu_seconds() - cpu0;
  std::map<std::string, std::vector<RefDecode>> got;
  // jt9 prints decodes file by file, each block ending with "<DecodeFinished>".
  size_t file = 0;
  size_t pos = 0;
  // The bound on file keeps files[file] valid; output after the last file's end marker is ignored.
  while (pos < out.size() && file < files.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.starts_with("<DecodeFinished>")) {
      ++file;
      continue;
    }
    // "hhmmss snr dt freq ~  TEXT   [?] [aN]"
    auto tilde = line.find(" ~ ");
    if (tilde == std::string::npos) tilde = line.find(" + ");
    if (tilde == std::string::npos) continue;
    std::string text = line.substr(tilde + 3);
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    std::string tail;
    // Two spaces end the message: "K1ABC W9XYZ EN37   ? a2" gives the text "K1ABC W9XYZ EN37" and
    // the tail "   ? a2", whose "a2" sets a_priori.
    auto end = text.find("  ");
    if (end != std::string::npos) tail = text.substr(end), text.resize(end);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    RefDecode d{text, false};
    // Written as i + 1 because size() - 1 would wrap around on an empty tail.
    for (size_t i = 0; i + 1 < tail.size(); ++i)
      if (tail[i] == 'a' && std::isdigit(static_cast<unsigned char>(tail[i + 1]))) d.a_priori = true;
    // A file without decodes gets no entry in the map.
    got[files[file].stem().string()].push_back(d);
  }
  return got;
}

}  // namespace corvid::ft8::bench
