// vexa exec: runs a script of operations against a database.
//
// Each line is one JSON object with an "op" field (blank lines are skipped):
//   {"op":"set_threshold","n":20}            dirty threshold in pages
//   {"op":"fill_factor","n":100}             B+tree fill factor in percent
//   {"op":"create_table","name":"t","fields":[["8byte","_id"],["32byte","Name"]]}
//       a field type is a type word (1byte 2byte 4byte 8byte 16byte 32byte 64byte
//       128byte 256byte dynamic float32 float64 text blob) or a type code (1 to 14)
//   {"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
//       on a table that holds rows, the new index is handed them; optional
//       "unique":true for a B-tree or composite index that refuses duplicates
//   {"op":"insert","table":"t","values":[["_id",{"u64":1}],["Name",{"text":"Ann"}]]}
//       value kinds: u8 i8 (1-byte columns), i16 u16 (2-byte), i32 u32 (4-byte),
//       u64 i64 (8-byte), f32 and f64 (float32 and float64 columns: a JSON number,
//       or "inf", "-inf", "nan"), text (UTF-8) and bytes_hex (byte-string, text and
//       blob columns; text and blob columns keep up to 16 MiB whole); each
//       name must be a live column of the table, given once. A live column "_id"
//       left out (or given 0) gets the row's key, as the model layer stores a record
//       whose key is 0; another value must be that key (KeyExists, KeyNotNext).
//   {"op":"delete","table":"t","key":3}      deletes the row of primary key 3
//   {"op":"update","table":"t","key":3,"values":[["Name",{"text":"Bo"}]]}
//       replaces the row of primary key 3: the columns named take the values given
//       (as for insert), the others keep theirs; "_id" cannot be named
//   {"op":"delete","table":"s","time":100,"record":5}
//   {"op":"update","table":"s","time":100,"record":5,"values":[["C",{"f64":21.5}]]}
//       on a time-series table: the reading at time 100 of record id 5 (the row
//       count plus 1 at its insert: the table's n-th insert has id n); without
//       "record", the only reading at that time (an error when there are several).
//       An update keeps the reading's time: its time column cannot be named
//   {"op":"delete_before","table":"t","time":100}
//       deletes the rows of a time-series table before time 100; prints how many
//   {"op":"add_field","table":"t","type":"8byte","name":"X"}
//   {"op":"drop_field","table":"t","name":"X"}
//   {"op":"select","table":"t","where":[["Age",">",30]],"limit":10,"format":"text"}
//       prints the matching rows as vexa scan does; "where", "limit" and "format"
//       (text, csv, json) are optional; a condition's value is a string or a
//       number. Optional "agg":"count,avg:Temp", "group_by":"Sensor" or
//       "group_by_time":"1m" (or a number), "time_unit":"ms": aggregates, as
//       scan's --agg, --group-by, --group-by-time and --time-unit print them
//   {"op":"begin"}                           opens a transaction
//   {"op":"commit"}                          commits (the transaction, when one is open)
//   {"op":"rollback"}                        rolls the open transaction back
//   {"op":"file_size"}                       prints the file's size in bytes
//   {"op":"close"}                           closes now; later lines are not run
//       (refused inside a transaction, which closing rolls back)
// A line is refused (malformed) when it holds a NUL byte, a key twice in one object
// or a field its operation does not take; table and index names are 1 to 24 bytes
// without control bytes. A script that ends inside a transaction fails, naming the
// line of its begin: closing rolled the transaction back.
// With --strict (Exec's `strict`), an insert or update refuses a text or bytes value
// longer than its byte-string column (a dynamic column keeps 12 bytes) instead of
// cutting it, before anything is written.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/model/convert.h"
#include "src/model/model_info.h"
#include "src/model/strict.h"
#include "src/storage/os_file.h"
#include "src/storage/page.h"
#include "tools/vexa/open_file.h"
#include "tools/vexa/table_read.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

using nlohmann::json;

Error malformed(const std::string& what) { return Error::Msg("malformed line: " + what); }

Result<std::string> stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return Fail(malformed(util::Sprintf("\"%s\" must be a string", key)));
  }
  return it->get<std::string>();
}

// A table or index name to declare: 1 to 24 bytes, no control byte. The catalog
// keeps 24 bytes up to the first zero byte, so a longer name, or one holding a NUL,
// would be cut and could meet another.
Result<std::string> nameField(const json& obj, const char* key) {
  auto name = stringField(obj, key);
  if (!name) return name;
  if (name->empty()) return Fail(malformed(util::Sprintf("\"%s\" is empty", key)));
  if (name->size() > core::TableNameSize) {
    return Fail(
        malformed(util::Sprintf("\"%s\" is longer than %u bytes", key, core::TableNameSize)));
  }
  for (char c : *name) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
      return Fail(malformed(
          util::Sprintf("\"%s\" holds the control byte 0x%02x", key, static_cast<uint8_t>(c))));
  }
  return name;
}

// An integer in [lo, hi].
Result<int64_t> intValue(const json& v, const char* what, int64_t lo, int64_t hi) {
  if (!v.is_number_integer()) return Fail(malformed(util::Sprintf("%s must be an integer", what)));
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
    return Fail(malformed(util::Sprintf("%s is out of range", what)));
  }
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) return Fail(malformed(util::Sprintf("%s is out of range", what)));
  return n;
}

// An optional boolean field, `absent` when it is not there.
Result<bool> boolField(const json& obj, const char* key, bool absent) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent;
  if (!it->is_boolean()) return Fail(malformed(util::Sprintf("\"%s\" must be true or false", key)));
  return it->get<bool>();
}

Result<int64_t> intField(const json& obj, const char* key, int64_t lo, int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(malformed(util::Sprintf("\"%s\" is missing", key)));
  return intValue(*it, key, lo, hi);
}

Result<types::Bytes> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return Fail(malformed("bytes_hex must have an even length"));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  types::Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(malformed("bytes_hex must be hexadecimal"));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The integer value kinds: each takes the numbers of its sign and width and gives the
// column value of an integer column of that width (two's complement for the sign
// the column does not read back as).
struct IntKind {
  std::string_view name;
  bool isSigned;
  size_t width;
};
constexpr IntKind kIntKinds[] = {
    {"u8", false, 1}, {"i8", true, 1},   {"i16", true, 2},  {"u16", false, 2},
    {"i32", true, 4}, {"u32", false, 4}, {"u64", false, 8}, {"i64", true, 8},
};

// The column value of an integer column `width` bytes wide holding `bits`.
types::Value intColumnValue(uint64_t bits, size_t width) {
  switch (width) {
    case 1:
      return static_cast<uint8_t>(bits);
    case 2:
      return static_cast<int16_t>(bits);
    case 4:
      return static_cast<int32_t>(bits);
    default:
      return bits;
  }
}

Result<types::Value> intOf(const IntKind& k, const json& x) {
  const std::string name(k.name);
  if (!x.is_number_integer()) return Fail(malformed(name + " must be an integer"));
  const bool fits =
      x.is_number_unsigned()
          ? x.get<uint64_t>() <= (k.isSigned ? uint64_t(SignedMax(k.width)) : UnsignedMax(k.width))
          : k.isSigned && x.get<int64_t>() >= -SignedMax(k.width) - 1;
  if (!fits) return Fail(malformed(name + " is out of range"));
  const uint64_t bits =
      x.is_number_unsigned() ? x.get<uint64_t>() : static_cast<uint64_t>(x.get<int64_t>());
  return intColumnValue(bits, k.width);
}

// A floating-point value: a JSON number, or "inf", "-inf" or "nan" (which JSON
// cannot write as numbers).
Result<double> floatValue(const json& x, const std::string& kind) {
  if (x.is_number()) return x.get<double>();
  if (x.is_string()) {
    const std::string& s = x.get_ref<const std::string&>();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
  }
  return Fail(malformed(kind + " must be a number, \"inf\", \"-inf\" or \"nan\""));
}

// A value object: exactly one kind, an integer kind, f32 or f64, text (UTF-8, the bytes of a
// byte-string column: the row encoder cuts them to the column or pads them with
// zeros, as the model layer stores text) or bytes_hex.
Result<types::Value> valueOf(const json& v) {
  if (v.is_null()) return types::Value(types::Null{});  // a nullable column's null
  if (!v.is_object() || v.size() != 1) {
    return Fail(malformed("a value must be an object with one kind"));
  }
  const std::string& kind = v.begin().key();
  const json& x = v.begin().value();
  for (const IntKind& k : kIntKinds) {
    if (k.name == kind) return intOf(k, x);
  }
  if (kind == "f32" || kind == "f64") {
    auto d = floatValue(x, kind);
    if (!d) return Fail(d.error());
    if (kind == "f32") {
      // A finite number that float32 cannot hold would be stored as an infinity.
      const auto f = static_cast<float>(*d);
      if (std::isfinite(*d) && std::isinf(f))
        return Fail(malformed(util::Sprintf("f32 %g is beyond the range of float32", *d)));
      return types::Value(f);
    }
    return types::Value(*d);
  }
  if (kind == "text") {
    if (!x.is_string()) return Fail(malformed("text must be a string"));
    const std::string& text = x.get_ref<const std::string&>();
    return types::Value(types::Bytes(text.begin(), text.end()));
  }
  if (kind == "bytes_hex") {
    if (!x.is_string()) return Fail(malformed("bytes_hex must be a string"));
    auto b = fromHex(x.get<std::string>());
    if (!b) return Fail(b.error());
    return types::Value(std::move(*b));
  }
  return Fail(malformed("unknown value kind \"" + kind + "\""));
}

// A column type: its code (0 to 255; the table refuses codes that are no type) or
// its type word ("8byte", "32byte", "dynamic", ...).
Result<types::FieldType> fieldTypeOf(const json& v, const char* what) {
  if (v.is_string()) {
    const auto& words = tagToFieldType();
    auto it = words.find(v.get_ref<const std::string&>());
    if (it == words.end()) {
      return Fail(malformed(util::Sprintf("%s: unknown type word \"%s\"", what,
                                          v.get_ref<const std::string&>().c_str())));
    }
    return it->second;
  }
  auto n = intValue(v, what, 0, 255);
  if (!n) return Fail(n.error());
  return static_cast<types::FieldType>(*n);
}

// A condition [field, op, value] of a select; the value a string or a number.
Result<Condition> conditionOf(const json& c) {
  // [field, "is null"] and [field, "is not null"] take no value.
  if (c.is_array() && c.size() == 2 && c[0].is_string() && c[1].is_string() &&
      IsNullTest(c[1].get_ref<const std::string&>())) {
    return Condition{c[0].get<std::string>(), c[1].get<std::string>(), ""};
  }
  if (!c.is_array() || c.size() != 3 || !c[0].is_string() || !c[1].is_string() ||
      !(c[2].is_string() || c[2].is_number())) {
    return Fail(malformed("a condition must be [field, op, value]"));
  }
  return Condition{c[0].get<std::string>(), c[1].get<std::string>(),
                   c[2].is_string() ? c[2].get<std::string>() : c[2].dump()};
}

// The key index of `t` when it is a time index (a time-series table), or nullptr.
const core::IndexMeta* timeIndex(const core::Table& t) {
  const core::IndexMeta* key = t.KeyIndex();
  return key != nullptr && key->IndexType == page::IndexTypeTime ? key : nullptr;
}

// The live column `name` of `t` (the caller knows there is one).
types::FieldInfo liveColumn(const core::Table& t, const std::string& name) {
  for (uint8_t p : t.ActivePositions()) {
    if (t.Fields()[p].FieldName == name) return t.Fields()[p];
  }
  return {};
}

// A reading of a time-series table as a delete or update line names it: its time,
// its record id and its row.
struct Reading {
  int64_t time = 0;
  uint64_t recordId = 0;
  core::Row row;
};

// The reading that `line` names by "time" and optional "record" (the only one at that
// time without it).
Result<Reading> readingOf(const json& line, const core::Table& t) {
  auto time = intField(line, "time", 0, std::numeric_limits<int64_t>::max());
  if (!time) return Fail(time.error());
  std::optional<uint64_t> record;
  if (line.contains("record")) {
    auto r = intField(line, "record", 1, std::numeric_limits<int64_t>::max());
    if (!r) return Fail(r.error());
    record = static_cast<uint64_t>(*r);
  }
  std::vector<Reading> found;
  auto scan = t.ScanRows(core::KeyRange::Equal(core::PKBytes(static_cast<uint64_t>(*time))),
                         [&](const core::Row& row) {
                           const uint64_t id = timedatapage::RecordIDOfPrefix(row.PK);
                           if (!record || *record == id) found.push_back({*time, id, row});
                           return true;
                         });
  if (!scan) return Fail(scan.error());
  const std::string where = util::Sprintf("time %lld", static_cast<long long>(*time));
  if (found.empty()) return Fail(Error::Wrap(where, ErrRowNotFound));
  if (found.size() > 1) {
    return Fail(Error::Msg(
        util::Sprintf("%zu readings at %s: name one by \"record\"", found.size(), where.c_str())));
  }
  return std::move(found[0]);
}

class Runner {
 public:
  Runner(std::unique_ptr<core::DB> db, FileSizeFn fileSize, std::ostream& out, bool strict)
      : db_(std::move(db)), fileSize_(std::move(fileSize)), out_(out), strict_(strict) {}

  // Runs one operation. Sets `closed` after a close operation.
  Result<void> Run(const json& line, bool& closed);

  // Whether a transaction is open.
  bool InTxn() { return db_ && db_->InTxn(); }

  Result<void> Close() {
    if (!db_) return {};
    auto r = db_->Close();
    db_.reset();
    return r;
  }

 private:
  // The operations: an operation is a member that takes its line.
  struct Op {
    std::string_view name;
    Result<void> (Runner::*run)(const json&);
    std::string_view fields;  // the fields it takes besides "op", separated by spaces
  };
  static const Op kOps[];

  Result<void> setThreshold(const json& line) {
    auto n = intField(line, "n", std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
    if (!n) return Fail(n.error());
    db_->SetDirtyThreshold(*n);
    return {};
  }

  Result<void> fillFactor(const json& line) {
    auto n = intField(line, "n", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n) return Fail(n.error());
    page::BTreeFillFactor = static_cast<int>(*n);
    return {};
  }

  Result<void> addField(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    auto type = line.contains("type") ? fieldTypeOf(line["type"], "type")
                                      : Fail(malformed("\"type\" is missing"));
    if (!type) return Fail(type.error());
    auto name = stringField(line, "name");
    if (!name) return Fail(name.error());
    const bool nullable = line.value("nullable", false);
    return (*t)->AddField({*type, *name, nullable});
  }

  Result<void> dropField(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    auto name = stringField(line, "name");
    if (!name) return Fail(name.error());
    return (*t)->DropField(*name);
  }

  Result<void> begin(const json&) { return db_->Begin(); }
  Result<void> commit(const json&) { return db_->InTxn() ? db_->CommitTxn() : db_->Commit(); }
  Result<void> rollback(const json&) { return db_->RollbackTxn(); }

  Result<void> fileSize(const json&) {
    auto size = fileSize_();
    if (!size) return Fail(size.error());
    out_ << *size << "\n";
    return {};
  }

  // Closing rolls an open transaction back: a close inside one is refused.
  Result<void> close(const json&) {
    if (db_->InTxn()) return Fail(Error::Msg("close inside a transaction: it was rolled back"));
    return Close();
  }

  Result<core::Table*> table(const json& line) {
    auto name = stringField(line, "table");
    if (!name) return Fail(name.error());
    return FindTable(*db_, *name);
  }

  Result<void> createTable(const json& line) {
    auto name = nameField(line, "name");
    if (!name) return Fail(name.error());
    auto fields = line.find("fields");
    if (fields == line.end() || !fields->is_array()) {
      return Fail(malformed("\"fields\" must be an array"));
    }
    std::vector<types::FieldInfo> infos;
    std::set<std::string> names;
    for (const json& f : *fields) {
      // [type, name, "nullable"]: a column that may hold a null.
      const bool nullable = f.is_array() && f.size() == 3 && f[2] == "nullable";
      if (!f.is_array() || (f.size() != 2 && !nullable) || !f[1].is_string()) {
        return Fail(malformed("a field must be [type, name] or [type, name, \"nullable\"]"));
      }
      auto type = fieldTypeOf(f[0], "a field type");
      if (!type) return Fail(type.error());
      std::string column = f[1].get<std::string>();
      if (!names.insert(column).second) {
        return Fail(Error::Msg("column \"" + column + "\" given twice"));
      }
      infos.push_back({*type, std::move(column), nullable});
    }
    auto t = db_->CreateTable(*name, std::move(infos));
    if (!t) return Fail(t.error());
    return {};
  }

  Result<void> createIndex(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    auto name = nameField(line, "name");
    if (!name) return Fail(name.error());
    auto type = intField(line, "type", 0, 255);
    if (!type) return Fail(type.error());
    auto fields = line.find("fields");
    if (fields == line.end() || !fields->is_array()) {
      return Fail(malformed("\"fields\" must be an array"));
    }
    std::vector<uint8_t> ids;
    for (const json& f : *fields) {
      auto id = intValue(f, "a field position", 0, 255);
      if (!id) return Fail(id.error());
      ids.push_back(static_cast<uint8_t>(*id));
    }
    auto unique = boolField(line, "unique", false);
    if (!unique) return Fail(unique.error());
    // An index declared on a table that holds rows is handed them, so that it holds
    // every row its queries are answered from.
    const uint8_t typ = static_cast<uint8_t>(*type);
    auto m = (*t)->TotalRows() > 0 ? (*t)->CreateIndexOverRows(*name, typ, ids, *unique)
                                   : (*t)->CreateIndex(*name, typ, ids, *unique);
    if (!m) return Fail(m.error());
    return {};
  }

  Result<void> insert(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    std::set<std::string> named;
    auto fv = rowValues(line, **t, named);
    if (!fv) return Fail(fv.error());
    // A key column left out, or given 0, gets the row's key, as the model layer gives
    // a record whose key is 0 the next key; any other key must be that one, so that
    // "_id" always is the row's key (ErrKeyExists, ErrKeyNotNext otherwise).
    const std::vector<std::string> columns = (*t)->GetActiveFieldNames();
    const bool hasKey = std::find(columns.begin(), columns.end(), kKeyColumn) != columns.end();
    if (hasKey && named.contains(kKeyColumn)) {
      auto given = std::find_if(fv->begin(), fv->end(), [](const types::FieldValue& f) {
        return f.FieldName == kKeyColumn;
      });
      const std::optional<uint64_t> key = wholeValue(given->Value);
      if (key && *key != 0) {
        auto pk = (*t)->InsertRowWithKey(*fv, *key);
        if (!pk) return Fail(pk.error());
        return {};
      }
      if (key) fv->erase(given);
    }
    const bool keyed = hasKey && !std::ranges::any_of(*fv, [](const types::FieldValue& f) {
                         return f.FieldName == kKeyColumn;
                       });
    if (!keyed) return insertRow(**t, *fv);
    const types::FieldType keyType = (*t)->findFieldByName(kKeyColumn)->FieldType;
    fv->push_back({kKeyColumn, zeroValue(keyType)});
    auto pk = (*t)->InsertRow(
        *fv, [&](uint64_t key) { fv->back().Value = normalizeValue(Value::Of(key), keyType); });
    if (!pk) return Fail(pk.error());
    return {};
  }

  // An integer column value as the unsigned number its slot holds; none for other kinds.
  static std::optional<uint64_t> wholeValue(const types::Value& v) {
    if (const auto* x = std::get_if<uint8_t>(&v)) return *x;
    if (const auto* x = std::get_if<int16_t>(&v)) return uint16_t(*x);
    if (const auto* x = std::get_if<int32_t>(&v)) return uint32_t(*x);
    if (const auto* x = std::get_if<uint64_t>(&v)) return *x;
    return std::nullopt;
  }

  static Result<void> insertRow(core::Table& t, std::span<const types::FieldValue> fv) {
    auto pk = t.InsertRow(fv);
    if (!pk) return Fail(pk.error());
    return {};
  }

  Result<void> deleteRow(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    if (timeIndex(**t) != nullptr) {
      auto reading = readingOf(line, **t);
      if (!reading) return Fail(reading.error());
      return (*t)->DeleteReading(reading->time, reading->recordId);
    }
    auto key = intField(line, "key", 0, std::numeric_limits<int64_t>::max());
    if (!key) return Fail(key.error());
    return (*t)->DeleteRow(static_cast<uint64_t>(*key));
  }

  Result<void> update(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    const core::IndexMeta* series = timeIndex(**t);
    std::optional<Reading> reading;
    int64_t key = 0;
    if (series != nullptr) {
      auto r = readingOf(line, **t);
      if (!r) return Fail(r.error());
      reading = std::move(*r);
    } else {
      auto k = intField(line, "key", 0, std::numeric_limits<int64_t>::max());
      if (!k) return Fail(k.error());
      key = *k;
    }
    std::set<std::string> named;
    auto fv = rowValues(line, **t, named);
    if (!fv) return Fail(fv.error());
    // The key column holds the key the row is stored under (a reading's time): a row
    // never moves to another key.
    const std::string keyColumn =
        series != nullptr ? (*t)->Fields()[series->FieldIDs[0]].FieldName : kKeyColumn;
    if (named.contains(keyColumn)) {
      return Fail(Error::Msg("column \"" + keyColumn + "\" is the row's key: an update keeps it"));
    }
    // The columns not named keep the row's values. One the row holds undecodable (a
    // column revived with another type) would become a zero: the update is refused
    // unless it names that column.
    std::optional<core::Row> old;
    if (reading) {
      old = reading->row;
    } else {
      auto row = (*t)->GetRow(static_cast<uint64_t>(key));
      if (!row) return Fail(row.error());
      old = std::move(*row);
    }
    if (old) {
      for (const core::ColumnValue& c : old->Columns) {
        const std::string& name = (*t)->Fields()[c.Position].FieldName;
        if (named.contains(name)) continue;
        if (!c.Value) {
          return Fail(
              Error::Wrap("column \"" + name + "\" (give it a value)", ErrValueUndecodable));
        }
        fv->push_back({name, *c.Value});
      }
    }
    if (reading) return (*t)->UpdateReading(reading->time, reading->recordId, *fv);
    return (*t)->UpdateRow(static_cast<uint64_t>(key), *fv);
  }

  Result<void> deleteBefore(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    auto time = intField(line, "time", std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max());
    if (!time) return Fail(time.error());
    auto n = (*t)->DeleteRowsBefore(*time);
    if (!n) return Fail(n.error());
    out_ << *n << "\n";
    return {};
  }

  // The "values" of an insert or update line: [name, {kind: value}] pairs, each name
  // a live column of `t`, given once; `named` receives the names.
  Result<std::vector<types::FieldValue>> rowValues(const json& line, const core::Table& t,
                                                   std::set<std::string>& named) {
    auto values = line.find("values");
    if (values == line.end() || !values->is_array()) {
      return Fail(malformed("\"values\" must be an array"));
    }
    std::vector<types::FieldValue> fv;
    const std::vector<std::string> columns = t.GetActiveFieldNames();
    for (const json& v : *values) {
      if (!v.is_array() || v.size() != 2 || !v[0].is_string()) {
        return Fail(malformed("a value must be [name, {kind: value}]"));
      }
      auto value = valueOf(v[1]);
      if (!value) return Fail(value.error());
      std::string name = v[0].get<std::string>();
      // The table would drop a value it has no column for, and keep only the first
      // of two for one column: both are refused rather than lost.
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
        return Fail(Error::Msg("no column \"" + name + "\" in the table"));
      }
      if (!named.insert(name).second) {
        return Fail(Error::Msg("column \"" + name + "\" given twice"));
      }
      if (strict_) {
        if (auto r = checkColumnValue(liveColumn(t, name), *value); !r) return Fail(r.error());
      }
      fv.push_back({std::move(name), std::move(*value)});
    }
    return fv;
  }

  Result<void> select(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    ReadOptions opts;
    if (auto w = line.find("where"); w != line.end()) {
      if (!w->is_array()) return Fail(malformed("\"where\" must be an array"));
      for (const json& c : *w) {
        auto cond = conditionOf(c);
        if (!cond) return Fail(cond.error());
        opts.where.push_back(std::move(*cond));
      }
    }
    if (line.contains("limit")) {
      auto n = intField(line, "limit", 0, std::numeric_limits<int64_t>::max());
      if (!n) return Fail(n.error());
      opts.limit = *n;
    }
    if (line.contains("format")) {
      auto word = stringField(line, "format");
      if (!word) return Fail(word.error());
      auto format = ParseFormat(*word);
      if (!format) return Fail(malformed("\"format\" must be text, csv or json"));
      opts.format = *format;
    }
    if (auto ok = selectGroups(line, opts); !ok) return ok;
    return PrintRows(**t, opts, out_);
  }

  // The aggregate and group fields of a select line, as scan's options take them.
  static Result<void> selectGroups(const json& line, ReadOptions& opts) {
    if (line.contains("agg")) {
      auto list = stringField(line, "agg");
      if (!list) return Fail(list.error());
      if (auto e = ParseAggregates(*list, opts.aggs)) return Fail(malformed("\"agg\": " + *e));
    }
    if (line.contains("group_by")) {
      auto field = stringField(line, "group_by");
      if (!field) return Fail(field.error());
      opts.groupBy = *field;
    }
    std::string unit = "s";
    if (line.contains("time_unit")) {
      auto u = stringField(line, "time_unit");
      if (!u) return Fail(u.error());
      unit = *u;
    }
    if (auto it = line.find("group_by_time"); it != line.end()) {
      const std::string text = it->is_number_unsigned() ? it->dump()
                               : it->is_string()        ? it->get<std::string>()
                                                        : std::string();
      auto width = ParseDuration(text, unit);
      if (!width) {
        return Fail(
            malformed("\"group_by_time\" must be a duration such as \"1m\" or a "
                      "number above 0 (\"time_unit\" s, ms, us or ns)"));
      }
      opts.groupByTime = *width;
    }
    if (!opts.groupBy.empty() && opts.groupByTime != 0) {
      return Fail(malformed("\"group_by\" and \"group_by_time\" do not go together"));
    }
    return {};
  }

  static constexpr const char* kKeyColumn = "_id";

  std::unique_ptr<core::DB> db_;
  FileSizeFn fileSize_;
  std::ostream& out_;
  bool strict_;  // values stored as given or refused (--strict)
};

const Runner::Op Runner::kOps[] = {
    {"set_threshold", &Runner::setThreshold, "n"},
    {"fill_factor", &Runner::fillFactor, "n"},
    {"create_table", &Runner::createTable, "name fields"},
    {"create_index", &Runner::createIndex, "table name type fields unique"},
    {"insert", &Runner::insert, "table values"},
    {"delete", &Runner::deleteRow, "table key time record"},
    {"update", &Runner::update, "table key time record values"},
    {"delete_before", &Runner::deleteBefore, "table time"},
    {"add_field", &Runner::addField, "table type name nullable"},
    {"drop_field", &Runner::dropField, "table name"},
    {"select", &Runner::select, "table where limit format agg group_by group_by_time time_unit"},
    {"begin", &Runner::begin, ""},
    {"commit", &Runner::commit, ""},
    {"rollback", &Runner::rollback, ""},
    {"file_size", &Runner::fileSize, ""},
    {"close", &Runner::close, ""},
};

// A field that the operation does not take is refused rather than ignored (a
// misspelt option would otherwise change nothing, silently).
Result<void> onlyFieldsOf(const json& line, std::string_view op, std::string_view fields) {
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (it.key() == "op") continue;
    bool known = false;
    for (size_t at = 0; at < fields.size() && !known;) {
      const size_t end = std::min(fields.find(' ', at), fields.size());
      known = fields.substr(at, end - at) == it.key();
      at = end + 1;
    }
    if (!known) {
      return Fail(malformed(util::Sprintf("%.*s takes no field \"%s\"", static_cast<int>(op.size()),
                                          op.data(), it.key().c_str())));
    }
  }
  return {};
}

Result<void> Runner::Run(const json& line, bool& closed) {
  if (!line.is_object()) return Fail(malformed("not a JSON object"));
  auto op = stringField(line, "op");
  if (!op) return Fail(op.error());
  for (const Op& o : kOps) {
    if (o.name == *op) {
      if (auto r = onlyFieldsOf(line, o.name, o.fields); !r) return r;
      closed = o.run == &Runner::close;
      return (this->*o.run)(line);
    }
  }
  return Fail(malformed("unknown op \"" + *op + "\""));
}

bool blank(const std::string& line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// One line of the script as JSON. The parser would end the line at a NUL byte and
// keep the last of two values of one key: both are refused.
Result<json> parseLine(const std::string& text) {
  if (size_t nul = text.find('\0'); nul != std::string::npos) {
    return Fail(malformed(util::Sprintf("a NUL byte at byte %zu", nul + 1)));
  }
  std::vector<std::set<std::string>> keys;  // of each object being parsed
  std::string twice;
  json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() && twice.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  json line = json::parse(text, noteKeys, /*allow_exceptions=*/false);
  if (line.is_discarded()) return Fail(malformed("not JSON"));
  if (!twice.empty()) return Fail(malformed("key \"" + twice + "\" given twice"));
  return line;
}

}  // namespace

int Exec(const std::string& dbPath, const std::string& scriptName, std::istream& script,
         std::ostream& out, std::ostream& err, bool strict) {
  auto db = core::DB::Open(dbPath);
  if (!db) return Report(err, dbPath, db.error());
  return ExecOn(
      std::move(*db), [dbPath] { return core::FileSize(dbPath); }, scriptName, script, out, err,
      strict);
}

int ExecOn(std::unique_ptr<core::DB> db, FileSizeFn fileSize, const std::string& scriptName,
           std::istream& script, std::ostream& out, std::ostream& err, bool strict) {
  db->SetAutoCommitDelay(std::chrono::nanoseconds::zero());
  Runner runner(std::move(db), std::move(fileSize), out, strict);

  std::string text;
  int txnLine = 0;  // the line that began the transaction still open
  for (int lineNo = 1; std::getline(script, text); ++lineNo) {
    if (blank(text)) continue;
    bool closed = false;
    Result<void> r;
    try {
      auto line = parseLine(text);
      r = line ? runner.Run(*line, closed) : Fail(line.error());
    } catch (const json::exception& e) {
      r = Fail(malformed(e.what()));
    }
    if (!r) {
      Report(err, scriptName, Error::Wrap(util::Sprintf("line %d", lineNo), r.error()));
      if (auto c = runner.Close(); !c) Report(err, scriptName, Error::Wrap("close", c.error()));
      return 1;
    }
    if (closed) return 0;
    if (!runner.InTxn()) {
      txnLine = 0;
    } else if (txnLine == 0) {
      txnLine = lineNo;
    }
  }
  if (txnLine != 0 && runner.InTxn()) {
    Report(err, scriptName,
           Error::Msg(util::Sprintf("line %d: the transaction begun here was still open at the "
                                    "end of the script: it was rolled back",
                                    txnLine)));
    if (auto c = runner.Close(); !c) Report(err, scriptName, Error::Wrap("close", c.error()));
    return 1;
  }
  if (auto c = runner.Close(); !c) return Report(err, scriptName, Error::Wrap("close", c.error()));
  return 0;
}

}  // namespace vexa::tool
