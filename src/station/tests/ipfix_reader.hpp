#pragma once
// Reads IPFIX messages as RFC 7011 lays them out, the way a collector would: templates are
// learnt from template and options-template sets and then used to read data sets, whose values
// come back by information element. Anything malformed fails the reading with a reason.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::station::testing {

struct IpfixField {
  uint16_t id = 0;  // without the enterprise bit
  uint16_t length = 0;
  uint32_t enterprise = 0;
};

// A data record: field id (enterprise fields as id | 0x8000) to its raw bytes.
using IpfixRecord = std::map<uint32_t, std::string>;

struct IpfixMessage {
  uint16_t version = 0;
  uint32_t export_time = 0;
  uint32_t sequence = 0;
  uint32_t domain = 0;
  bool had_templates = false;
  std::vector<std::pair<uint16_t, IpfixRecord>> records;  // template id, record
};

class IpfixCollector {
 public:
  // Empty error text on success.
  std::optional<IpfixMessage> read(std::string_view bytes, std::string& error);
  const std::map<uint16_t, std::vector<IpfixField>>& templates() const { return templates_; }

 private:
  std::map<uint16_t, std::vector<IpfixField>> templates_;
};

inline uint32_t be(std::string_view b, std::size_t at, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline std::optional<IpfixMessage> IpfixCollector::read(std::string_view b, std::string& error) {
  error.clear();
  const auto fail = [&](std::string why) {
    error = std::move(why);
    return std::nullopt;
  };
  if (b.size() < 16) return fail("shorter than a message header");
  IpfixMessage m;
  m.version = static_cast<uint16_t>(be(b, 0, 2));
  if (be(b, 2, 2) != b.size()) return fail("message length differs from the bytes received");
  m.export_time = be(b, 4, 4);
  m.sequence = be(b, 8, 4);
  m.domain = be(b, 12, 4);
  std::size_t at = 16;
  while (at < b.size()) {
    if (b.size() - at < 4) return fail("set header cut short");
    const uint16_t set_id = static_cast<uint16_t>(be(b, at, 2));
    const std::size_t set_len = be(b, at + 2, 2);
    if (set_len < 4 || at + set_len > b.size()) return fail("set length out of the message");
    if (set_len % 4 != 0) return fail("set not padded to four bytes");
    const std::string_view set = b.substr(at + 4, set_len - 4);
    std::size_t p = 0;
    if (set_id == 2 || set_id == 3) {
      m.had_templates = true;
      while (set.size() - p >= 4) {
        const uint16_t tid = static_cast<uint16_t>(be(set, p, 2));
        if (tid == 0) break;  // padding
        const uint16_t count = static_cast<uint16_t>(be(set, p + 2, 2));
        p += 4;
        if (set_id == 3) {
          if (set.size() - p < 2) return fail("options template cut short");
          p += 2;  // scope field count
        }
        std::vector<IpfixField> fields;
        for (uint16_t i = 0; i < count; ++i) {
          if (set.size() - p < 4) return fail("field specifier cut short");
          IpfixField f;
          const uint16_t raw = static_cast<uint16_t>(be(set, p, 2));
          f.length = static_cast<uint16_t>(be(set, p + 2, 2));
          p += 4;
          f.id = raw & 0x7fff;
          if (raw & 0x8000) {
            if (set.size() - p < 4) return fail("enterprise number cut short");
            f.enterprise = be(set, p, 4);
            p += 4;
          }
          fields.push_back(f);
        }
        if (tid < 256) return fail("template id below 256");
        templates_[tid] = std::move(fields);
      }
    } else if (set_id >= 256) {
      const auto found = templates_.find(set_id);
      if (found == templates_.end()) return fail("data set without a known template");
      // Records follow one another; what is left after the last whole one is padding (< 4 bytes
      // of zeros by our reading of the padding rule).
      while (p < set.size()) {
        const std::size_t start = p;
        IpfixRecord r;
        bool whole = true;
        for (const IpfixField& f : found->second) {
          std::size_t n = f.length;
          if (f.length == 0xffff) {
            if (p >= set.size()) { whole = false; break; }
            n = static_cast<unsigned char>(set[p++]);
            if (n == 255) {
              if (set.size() - p < 2) { whole = false; break; }
              n = be(set, p, 2);
              p += 2;
            }
          }
          if (set.size() - p < n) { whole = false; break; }
          r[f.enterprise ? (f.id | 0x8000u) : f.id] = std::string(set.substr(p, n));
          p += n;
        }
        if (!whole) {
          if (set.size() - start >= 4 || set.substr(start).find_first_not_of('\0') != std::string_view::npos) {
            return fail("record cut short");
          }
          break;
        }
        m.records.emplace_back(set_id, std::move(r));
      }
    } else {
      return fail("reserved set id");
    }
    at += set_len;
  }
  return m;
}

}  // namespace corvid::station::testing
