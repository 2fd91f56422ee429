#include "spool.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace corvid::station {
namespace {

constexpr std::string_view kJournal = "journal.jsonl";
constexpr std::string_view kJournalNext = "journal.jsonl.next";

std::string error_text(std::string_view what, const std::string& path) {
  return fmt::format("spool {}: {}: {}", what, path, std::strerror(errno));
}

}  // namespace

std::expected<std::unique_ptr<Spool>, std::string> Spool::open(const std::string& folder, std::size_t limit) {
  std::unique_ptr<Spool> spool(new Spool(folder, std::max<std::size_t>(limit, 1)));
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("spool {}: {}", folder, ec.message()));
    if (auto loaded = spool->load(); !loaded) return std::unexpected(loaded.error());
  }
  spool->publish();
  return spool;
}

Spool::~Spool() {
  if (journal_) std::fclose(journal_);
}

// Each line adds an item ({"add": id, "t": time, "item": ...}) or settles some ({"done": [ids]}).
// A line cut short by a crash is skipped.
std::expected<void, std::string> Spool::load() {
  const std::string path = folder_ + "/" + std::string(kJournal);
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    const auto parsed = util::parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const util::Json& j = *parsed;
    if (const auto id = util::json_unsigned(j, "add"); id && j.contains("item")) {
      SpoolEntry e{*id, j.value("t", 0.0), j["item"]};
      next_id_ = std::max(next_id_, *id + 1);
      entries_[*id] = std::move(e);
    } else if (const auto done = j.find("done"); done != j.end() && done->is_array()) {
      for (const auto& id : *done) {
        if (id.is_number_unsigned()) entries_.erase(id.get<uint64_t>());
      }
    }
  }
  while (entries_.size() > limit_) {
    entries_.erase(entries_.begin());
    dropped_.fetch_add(1);
  }
  return compact();
}

std::expected<void, std::string> Spool::compact() {
  if (journal_) {
    std::fclose(journal_);
    journal_ = nullptr;
  }
  const std::string path = folder_ + "/" + std::string(kJournal);
  const std::string next = folder_ + "/" + std::string(kJournalNext);
  std::FILE* out = std::fopen(next.c_str(), "we");
  if (!out) return std::unexpected(error_text("write", next));
  bool ok = true;
  for (const auto& [id, e] : entries_) {
    const std::string text = util::to_text({{"add", id}, {"t", e.added}, {"item", e.item}}) + "\n";
    ok = ok && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  }
  ok = std::fflush(out) == 0 && ok;
  std::fclose(out);
  if (!ok) return std::unexpected(error_text("write", next));
  if (std::rename(next.c_str(), path.c_str()) != 0) return std::unexpected(error_text("rename", next));
  settled_in_journal_ = 0;
  journal_ = std::fopen(path.c_str(), "ae");
  if (!journal_) return std::unexpected(error_text("open", path));
  return {};
}

std::expected<void, std::string> Spool::append(const util::Json& line) {
  if (folder_.empty()) return {};
  if (!journal_) {
    // An earlier failure closed it; try again from what is held.
    if (auto rewritten = compact(); !rewritten) return rewritten;
  }
  const std::string text = util::to_text(line) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), journal_) != text.size() || std::fflush(journal_) != 0) {
    const std::string why = error_text("write", folder_ + "/" + std::string(kJournal));
    std::fclose(journal_);
    journal_ = nullptr;
    return std::unexpected(why);
  }
  return {};
}

std::expected<void, std::string> Spool::add(double now_unix, util::Json item) {
  std::vector<uint64_t> pushed_out;
  while (entries_.size() >= limit_) {
    pushed_out.push_back(entries_.begin()->first);
    entries_.erase(entries_.begin());
    dropped_.fetch_add(1);
  }
  const uint64_t id = next_id_++;
  auto appended = append({{"add", id}, {"t", now_unix}, {"item", item}});
  entries_[id] = SpoolEntry{id, now_unix, std::move(item)};
  if (appended && !pushed_out.empty()) appended = drop(pushed_out);
  publish();
  return appended;
}

std::vector<SpoolEntry> Spool::held(std::size_t max) const {
  std::vector<SpoolEntry> out;
  for (const auto& [id, e] : entries_) {
    if (out.size() >= max) break;
    out.push_back(e);
  }
  return out;
}

std::expected<void, std::string> Spool::drop(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return {};
  auto appended = append({{"done", ids}});
  settled_in_journal_ += ids.size();
  if (appended && settled_in_journal_ >= kCompactAfter && settled_in_journal_ > entries_.size()) {
    appended = compact();
  }
  return appended;
}

std::expected<void, std::string> Spool::settle(const std::vector<uint64_t>& ids) {
  for (const uint64_t id : ids) entries_.erase(id);
  auto dropped = drop(ids);
  publish();
  return dropped;
}

void Spool::expire(double now_unix) {
  // Items are held in the order they came, so the old ones are at the front.
  std::vector<uint64_t> old;
  for (const auto& [id, e] : entries_) {
    if (now_unix - e.added <= kMaxAgeS) break;
    old.push_back(id);
  }
  if (old.empty()) return;
  for (const uint64_t id : old) entries_.erase(id);
  expired_.fetch_add(old.size());
  (void)drop(old);  // a failed write leaves them in the journal; the next load expires them again
  publish();
}

void Spool::publish() { held_.store(entries_.size()); }

SpoolCounts Spool::counts() const { return {held_.load(), expired_.load(), dropped_.load()}; }

}  // namespace corvid::station
