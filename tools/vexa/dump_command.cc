// vexa dump: prints a database file's structures without changing the file.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "src/catalog/errors.h"
#include "src/catalog/field_types.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/storage/file.h"
#include "src/storage/file_check.h"
#include "src/storage/header_page.h"
#include "src/storage/page_chain.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"
#include "tools/vexa/open_file.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

using util::Sprintf;

// A byte string as a quoted text: control bytes, quotes and backslashes escaped.
std::string quoted(std::string_view bytes) {
  std::string out(1, '"');
  // Quotes are escaped too, so the closing quote cannot be confused with one inside the bytes.
  out += Escaped(bytes, true);
  out += '"';
  return out;
}

std::string typeName(uint8_t typeByte) {
  const auto& reg = types::typeRegistry();
  // The high bit marks a dropped field and the low seven bits hold the type code, so 0x83 is
  // looked up as 3 and gets ", dropped" appended.
  auto it = reg.find(typeByte & 0x7F);
  std::string name = it == reg.end() ? "unknown" : it->second.Name;
  if (util::IsHighBitSet(typeByte)) name += ", dropped";
  return name;
}

// Nanoseconds since the Unix epoch as a UTC date: "2026-12-15 13:32:30.123456789 UTC".
std::string utcDate(int64_t nanos) {
  // Division truncates toward zero, so a negative remainder needs one second less to keep the
  // fraction non-negative: -1 gives secs -1 and frac 999999999, printed as 1969-12-31
  // 23:59:59.999999999.
  const int64_t secs = nanos / 1000000000 - (nanos % 1000000000 < 0 ? 1 : 0);
  const int64_t frac = nanos - secs * 1000000000;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char date[32];
  if (std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
  // The fraction is padded to nine digits; without the padding, 5 nanoseconds would read as half a
  // second.
  return Sprintf("%s.%09" PRId64 " UTC", date, frac);
}

void dumpHeader(const core::HeaderPage& h, std::ostream& out) {
  out << "header\n";
  // The view is built from pointer and length, so a zero byte in the magic does not end it and
  // shows up as \x00.
  out << "  Magic          "
      << quoted(std::string_view(reinterpret_cast<const char*>(h.Magic.data()), h.Magic.size()))
      << "\n";
  out << "  Version        " << h.Version << "\n";
  out << "  PageSize       " << h.PageSize << "\n";
  out << "  NextFreePage   " << h.NextFreePage << "\n";
  out << "  TablePage      " << h.TablePage << "\n";
  out << "  TableCount     " << h.TableCount << "\n";
  out << "  CreateTime     " << h.CreateTime << " (" << utcDate(h.CreateTime) << ")\n";
  out << "  ModifyTime     " << h.ModifyTime << " (" << utcDate(h.ModifyTime) << ")\n";
  out << "  FreePageStart  " << h.FreePageStart << "\n";
  out << "  FreePageCount  " << h.FreePageCount << "\n";
  out << "  GlobalFlags    " << h.GlobalFlags << "\n";
  out << "  FirstWALPage   " << h.FirstWALPage << "\n";
  out << "  LastWALPage    " << h.LastWALPage << "\n";
  out << "  NextTxnID      " << h.NextTxnID << "\n";
  out << "  Comment        " << quoted(util::BytesToString(h.Comment)) << "\n";
  // The dump reads without recovering, so with a log pending the pages printed below may lack
  // changes that the next open will apply.
  if (h.FirstWALPage != 0) out << "  (a pending log: the next open recovers it)\n";
}

// The free list, followed from its head: stops at the end, at an unreadable page,
// at a page seen before, and after FreePageCount + 1 pages.
void dumpFreeList(core::File& f, const core::HeaderPage& h, std::ostream& out) {
  out << "free list (" << h.FreePageCount << " pages):";
  page::Buffer img = page::NewBuffer();
  core::ChainWalk walk;
  uint64_t shown = 0;
  // A start of 0 means an empty list: the loop is skipped and only the heading is printed.
  for (uint32_t id = h.FreePageStart; id != 0;) {
    // Catches a cycle before the page is printed a second time; the header's count alone would let
    // a short loop repeat its pages.
    if (!walk.Visit(id)) {
      out << " (loops back to " << id << ")";
      break;
    }
    // The test uses the value before the increment: with a count of 2, three pages are printed and
    // a fourth gives the message. The one extra page shows where the chain runs past its count.
    if (shown++ > h.FreePageCount) {
      out << " (longer than its count)";
      break;
    }
    // Printed before the read, so an unreadable page is still named in the output.
    out << " " << id;
    if (!f.readPageDisk(id, img)) {
      out << " (unreadable)";
      break;
    }
    // The first four bytes of a free page hold the id of the next one, big-endian; 0 ends the
    // list.
    id = util::LoadBE32(img.data());
  }
  out << "\n";
}

void dumpTable(const core::Table& t, std::ostream& out) {
  const core::TableInfo& i = t.Info();
  out << "table " << quoted(i.NameString()) << " (catalog page " << t.TablePageID() << ", offset "
      << t.TableStartOffset() << ")\n";
  out << "  Flag " << int(i.Flag) << "  FieldCount " << int(i.FieldCount) << "  ActiveFieldCount "
      << int(i.ActiveFieldCount) << "  TotalRows " << i.TotalRows << "\n";
  out << "  FirstHeap " << i.FirstHeap << "  LastHeap " << i.LastHeap << "  FirstData "
      << i.FirstData << "  LastData " << i.LastData << "\n";
  out << "  RowSize " << i.RowSize << "  FieldAllocateSize " << i.FieldAllocateSize
      << "  IndexCount " << int(i.IndexCount) << "\n";
  out << "  FirstIndexID " << i.FirstIndexID << "  LastIndexID " << i.LastIndexID
      << "  FirstOverflow " << i.FirstOverflow << "  LastOverflow " << i.LastOverflow << "\n";

  out << "  fields:\n";
  const auto& fields = t.Fields();
  // The position printed here is the number that the "fields [...]" lists of the indexes refer to.
  for (size_t p = 0; p < fields.size(); ++p) {
    out << Sprintf("    %3zu  type 0x%02x (%s)  ", p, fields[p].FieldType,
                   typeName(fields[p].FieldType).c_str())
        << quoted(fields[p].FieldName) << "\n";
  }
  out << "  versions (active " << int(t.ActiveVersion()) << "):\n";
  for (const core::SchemaVersion& v : t.Versions()) {
    out << Sprintf("    %3d:", v.Version);
    // Without the cast a uint8_t would be streamed as a character instead of a number.
    for (uint8_t p : v.FieldIndices) out << " " << int(p);
    out << "\n";
  }
  out << "  indexes:\n";
  for (const core::IndexMeta& m : t.IndexCatalog().Metas()) {
    out << "    " << quoted(m.Name()) << "  type " << int(m.IndexType) << "  fields [";
    // Bounded by the stored count and by the array's own size, so a damaged count cannot lead to a
    // read past the array.
    for (int k = 0; k < m.FieldCnt && k < static_cast<int>(m.FieldIDs.size()); ++k) {
      out << (k ? " " : "") << int(m.FieldIDs[k]);
    }
    out << "]  EntryPage " << m.EntryPage << "  Flag " << int(m.Flag) << "\n";
  }
}

}  // namespace

// Failures up to reading the header are reported before anything is printed. After that, damage in
// the free list is noted within the output and the dump goes on to the tables.
int Dump(const std::string& dbPath, std::ostream& out, std::ostream& err) {
  if (auto r = ExistingFile(dbPath); !r) return Report(err, dbPath, r.error());
  // Read-only, under a shared lock: never while the database is open for writing.
  auto os = core::OpenPosixFileReadOnly(dbPath);
  // A failed open is turned into a failed lock result, so the single check below covers both, and
  // *os is known to hold a file when it is moved from afterwards.
  Result<void> locked = os ? (*os)->Lock(core::LockMode::Shared) : Fail(os.error());
  if (!locked) return Report(err, dbPath, locked.error());
  auto f = core::File::Adopt(std::move(*os));
  // The page handle below captures this reference, so f has to stay alive for as long as the
  // catalog reads through the handle.
  core::File& file = *f;
  // What an open would refuse as no vexa database is not dumped either.
  if (auto start = core::CheckFileStart(file); !start) return Report(err, dbPath, start.error());
  auto h = file.ReadHeader();
  if (!h) return Report(err, dbPath, Error::Wrap("read header", h.error()));
  dumpHeader(*h, out);
  dumpFreeList(file, *h, out);

  // A handle that only reads: loading the catalog never allocates or saves.
  page::HandleDb handle = page::ReadOnlyHandle(
      [&file](uint32_t id, std::span<uint8_t> buf) { return file.readPageDisk(id, buf); });
  core::TablePage catalog(handle);
  // The catalog is loaded starting from the table page named in the header, which is why the
  // header has to be read first.
  catalog.Init(h->TablePage);
  for (const auto& t : catalog.Tables()) dumpTable(*t, out);
  (void)file.Close();
  return 0;
}

// Backslashes are escaped whatever `quotes` says, so a real tab, written \x09, differs from those
// four characters in the data, written \\x09.
std::string Escaped(std::string_view bytes, bool quotes) {
  std::string out;
  for (char c : bytes) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the test
    // for control bytes. As unsigned, bytes from 0x80 up are copied unchanged, which keeps UTF-8
    // text readable.
    auto b = static_cast<uint8_t>(c);
    if (b == '\\' || (quotes && b == '"')) {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += util::Sprintf("\\x%02x", b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vexa::tool
