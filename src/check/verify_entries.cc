/*
 * Compares each checked index with the table's stored rows and turns the differences into problem
 * lines. CheckIndexEntries chooses the tables and indexes and puts the owner in front of each
 * line, while EntryCheck handles one index. Its row pass must finish before its entry pass, which
 * looks up each entry's primary key in the map of expected keys built from the rows. Differences
 * of one kind are folded into a count and the first case, so one index adds at most five lines.
 */
#include "src/check/verify_entries.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "src/catalog/index_key.h"
#include "src/catalog/index_meta_page.h"
#include "src/util/bytes.h"

namespace vexa::core {

namespace {

using util::Sprintf;

std::string hexKey(std::span<const uint8_t> key) {
  std::string out = "0x";
  for (uint8_t c : key) out += Sprintf("%02x", c);
  return out;
}

// One kind of disagreement: how many, and the first.
struct Finding {
  uint64_t count = 0;
  std::string first;

  void Add(const std::string& what) {
    if (count++ == 0) first = what;
  }
};

class EntryCheck {
 public:
  EntryCheck(const Table& t, const IndexMeta& m) : t_(t), m_(m), decoder_(t) {}

  // The problems of the index, "<what>" each.
  Result<std::vector<std::string>> Run() {
    // Entries are compared by the key of the first column alone, even when the index has several;
    // the other columns count only in the tuples of a unique index.
    const uint8_t first = m_.FieldIDs[0];
    std::map<uint64_t, types::Bytes> keys;  // live rows: primary key -> key
    std::vector<std::pair<std::string, uint64_t>> tuples;
    auto row = [&](std::span<const uint8_t> r, uint64_t pk) {
      const auto key = t_.RowKey(decoder_, r, first);
      if (!key) return true;  // held undecodable: no index holds the row
      keys[pk].assign(key->begin(), key->end());
      if (!m_.Unique()) return true;
      // The cap keeps a stored FieldCnt above MaxIndexFields from reaching past that many field
      // ids.
      const auto used = std::span(m_.FieldIDs).first(std::min<size_t>(m_.FieldCnt, MaxIndexFields));
      if (auto tuple = t_.UniqueTuple(decoder_, r, used))
        tuples.emplace_back(std::move(*tuple), pk);
      return true;
    };
    if (auto r = t_.ScanStoredRows(row); !r) return Fail(r.error());

    Finding orphan, wrong, twice, missing, dup;
    std::map<uint64_t, int> seen;
    auto entry = [&](std::span<const uint8_t> key, uint64_t pk) {
      auto it = keys.find(pk);
      if (it == keys.end()) {
        orphan.Add(Sprintf("primary key %llu, key %s", ull(pk), hexKey(key).c_str()));
      } else if (!std::ranges::equal(key, it->second)) {
        wrong.Add(Sprintf("primary key %llu: key %s, the row holds %s", ull(pk),
                          hexKey(key).c_str(), hexKey(it->second).c_str()));
      }
      // Counts a primary key just at its second entry, so a row with three entries still adds one.
      if (++seen[pk] == 2) twice.Add(Sprintf("primary key %llu", ull(pk)));
      return true;
    };
    if (auto r = t_.ScanIndex(m_, KeyRange::All(), entry); !r) return Fail(r.error());
    // An entry under a wrong key has marked its row as seen too, so that row is not also reported
    // missing.
    for (const auto& [pk, key] : keys) {
      if (!seen.contains(pk)) missing.Add(Sprintf("primary key %llu", ull(pk)));
    }
    // Sorting puts equal tuples side by side, lower primary key first. Three rows sharing one
    // tuple, say 1, 2 and 5, count as two pairs: 1 and 2, then 2 and 5.
    std::sort(tuples.begin(), tuples.end());
    for (size_t i = 1; i < tuples.size(); ++i) {
      if (tuples[i].first == tuples[i - 1].first)
        dup.Add(Sprintf("primary keys %llu and %llu", ull(tuples[i - 1].second),
                        ull(tuples[i].second)));
    }

    std::vector<std::string> out;
    auto say = [&](const Finding& f, const char* one, const char* many) {
      if (f.count == 0) return;
      out.push_back(Sprintf("%llu %s (%s%s)", ull(f.count), f.count == 1 ? one : many,
                            f.count > 1 ? "first: " : "", f.first.c_str()));
    };
    say(orphan, "entry names no live row", "entries name no live row");
    say(wrong, "entry holds another key than its row", "entries hold another key than their rows");
    say(twice, "row has two entries", "rows have two entries or more");
    say(missing, "live row has no entry", "live rows have no entry");
    say(dup, "pair of rows shares a key in a unique index",
        "pairs of rows share a key in a unique index");
    return out;
  }

 private:
  static unsigned long long ull(uint64_t x) { return static_cast<unsigned long long>(x); }

  const Table& t_;
  const IndexMeta& m_;
  RowDecoder decoder_;
};

}  // namespace

void CheckIndexEntries(DB& db, VerifyReport& report, size_t maxProblems) {
  for (Table* t : db.Tables()) {
    if (t->KeyIndex() == nullptr) continue;
    for (const IndexMeta& m : t->IndexCatalog().Metas()) {
      // The kinds that hold keys only are the ones that can be unique.
      if (m.Deleted() || !UniqueAllowed(m.IndexType) || m.FieldCnt == 0) continue;
      const std::string owner =
          "table \"" + t->Info().NameString() + "\", index \"" + m.Name() + "\"";
      // A failed scan becomes a problem line of this index, and the loop goes on to the next one.
      auto found = EntryCheck(*t, m).Run();
      std::vector<std::string> lines;
      if (!found) {
        lines.push_back("cannot be compared with the rows: " + found.error().Text());
      } else {
        lines = std::move(*found);
      }
      for (const std::string& what : lines) {
        // Tested before each push, so truncated is set here only when a line is really left out,
        // not when the last one just fits.
        if (report.problems.size() >= maxProblems) {
          report.truncated = true;
          return;
        }
        report.problems.push_back(owner + ": " + what);
      }
    }
  }
}

}  // namespace vexa::core
