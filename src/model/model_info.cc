/*
 * Builds a ModelInfo from a record description in a single pass over its fields. ParseModel walks
 * the top level, recognises the two base types there and hands other embedded records to
 * parseEmbeddedFields; both turn ordinary fields into columns through parseField and AddColumn.
 * They share one counter that advances once per ordinary column, so a column's Index equals its
 * position in Fields at any nesting depth. The core's column list is copied from AllFields last,
 * once the order is final.
 */
#include "src/model/model_info.h"

#include <algorithm>

#include "src/util/error.h"

namespace vexa {

using types::FieldType;

namespace {

// The index is a position in AllFields, so it has to be taken before the column is pushed.
// Nullable keeps its default of false.
FieldDef KeyColumn(std::string name, std::string colName, int64_t index) {
  return FieldDef{std::move(name), std::move(colName), types::FieldType_8byte, Kind::Uint64, index};
}

bool IsTagWord(std::string_view w) { return tagToFieldType().contains(w); }

// Whether the annotation's first word is its column name. A type word is not, but
// "text" and "blob" (type words added later) still name the column, as they did
// before, when another type word follows them ("blob,dynamic").
bool FirstWordNames(std::span<const std::string_view> words) {
  // An empty first word names nothing: with ",8byte" the field keeps its declared name.
  if (words.empty() || words[0].empty()) return false;
  if (!IsTagWord(words[0])) return true;
  if (words[0] != "text" && words[0] != "blob") return false;
  // "text" alone is a type word, while "text,8byte" is an 8-byte column named text.
  return std::any_of(words.begin() + 1, words.end(), IsTagWord);
}

// One ordinary field: its column name and type from the annotation, else its type
// from the value kind. Annotation words that look like type words are noted in `m`.
Result<FieldDef> parseField(const FieldDesc& f, int64_t counter, ModelInfo& m) {
  // std::optional<E>: a nullable column of E's.
  const bool optional = f.type->kind == Kind::Optional;
  // Only one level of optional is unwrapped. An inner optional stays in `t` and meets the check
  // for it further down.
  const TypeDesc& t = optional ? *f.type->Elem() : *f.type;
  // The declared name serves as column name until an annotation replaces it. The 0 is a
  // placeholder for the type code that each successful return below has filled in.
  FieldDef def{std::string(f.name), std::string(f.name), 0, t.kind, counter, optional};
  if (f.hasTag && !f.tag.empty()) {
    std::vector<std::string_view> words = parseTag(f.tag);
    const bool named = FirstWordNames(words);
    if (named) def.ColName = std::string(words[0]);
    // This runs before the search for a type word because that search returns early. A look-alike
    // that became the column name, such as "32bytes", is noted too.
    for (std::string_view w : words) {
      if (looksLikeTypeWord(w)) m.LookAlikeWords.push_back({def.Name, std::string(w)});
    }
    // A naming word is skipped here, so "blob,dynamic" starts at "dynamic" and does not become a
    // blob column. The first type word wins and later ones are passed over.
    for (std::string_view w : std::span(words).subspan(named ? 1 : 0)) {
      auto it = tagToFieldType().find(w);
      if (it != tagToFieldType().end()) {
        def.FieldType = it->second;
        // Returning before the value kind is consulted lets a type word give a column to a kind
        // the table lacks, such as a vexa::Uint marked "8byte".
        return def;
      }
    }
  }
  if (t.kind == Kind::Optional)
    return Fail(Error::Format("unsupported type: optional of optional"));
  // The table covers kinds that settle the type alone. Text and slices are handled apart, since a
  // slice also depends on its element kind.
  if (auto it = kindToFieldType().find(t.kind); it != kindToFieldType().end()) {
    def.FieldType = it->second;
  } else if (t.kind == Kind::String) {
    def.FieldType = types::FieldType_256byte;
  } else if (t.kind == Kind::Slice && t.Elem()->kind == Kind::Uint8) {
    def.FieldType = types::FieldType_Dynamicbyte;
  } else {
    // The name is passed with its length, so it needs no terminating zero.
    return Fail(Error::Format("unsupported type: %.*s", static_cast<int>(t.fullName.size()),
                              t.fullName.data()));
  }
  return def;
}

// Ordinary columns enter both lists here, while key columns go to AllFields alone. The copy has to
// come before the move, or Fields would receive an emptied definition.
void AddColumn(ModelInfo& m, FieldDef def) {
  m.Fields.push_back(def);
  m.AllFields.push_back(std::move(def));
}

// The fields of a record embedded below the top level. The base models are not
// recognised here: an embedded BaseModel contributes an ordinary "_id" column.
Result<void> parseEmbeddedFields(const TypeDesc& t, ModelInfo& m, int64_t& counter) {
  for (const FieldDesc& f : t.fields) {
    if (f.embedded && f.type->kind == Kind::Struct) {
      // The counter is passed by reference, so fields after the embedded record continue its
      // numbering.
      if (auto r = parseEmbeddedFields(*f.type, m, counter); !r) return r;
      continue;
    }
    Result<FieldDef> def = parseField(f, counter, m);
    // The error goes up as it is; ParseModel adds a field name only for fields declared directly
    // in the record.
    if (!def) return Fail(def.error());
    AddColumn(m, std::move(*def));
    counter++;
  }
  return {};
}

}  // namespace

// The keys view string literals, so they stay valid for the whole run. Each word has a code
// constant of its own, which fieldTypeWord relies on: it returns the first match from an unordered
// table.
const std::unordered_map<std::string_view, FieldType>& tagToFieldType() {
  static const std::unordered_map<std::string_view, FieldType> table = {
      {"1byte", types::FieldType_1byte},     {"2byte", types::FieldType_2byte},
      {"4byte", types::FieldType_4byte},     {"8byte", types::FieldType_8byte},
      {"16byte", types::FieldType_16byte},   {"32byte", types::FieldType_32byte},
      {"64byte", types::FieldType_64byte},   {"128byte", types::FieldType_128byte},
      {"256byte", types::FieldType_256byte}, {"dynamic", types::FieldType_Dynamicbyte},
      {"float32", types::FieldType_Float32}, {"float64", types::FieldType_Float64},
      {"text", types::FieldType_Text},       {"blob", types::FieldType_Blob},
  };
  return table;
}

bool looksLikeTypeWord(std::string_view word) {
  if (IsTagWord(word)) return false;
  std::string w;
  for (char c : word) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t') continue;
    w += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // "32 Bytes" has become "32bytes" by now and loses its "s" here, so the lookup finds "32byte".
  if (w.ends_with("bytes")) w.pop_back();
  if (IsTagWord(w)) return true;
  // A bare "byte" is ruled out by its size, since all_of over no characters would be true.
  // "12byte" passes on its digits, "kilobyte" does not.
  if (!w.ends_with("byte") || w.size() == 4) return false;
  return std::all_of(w.begin(), w.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view fieldTypeWord(FieldType t) {
  for (const auto& [word, code] : tagToFieldType()) {
    if (code == t) return word;
  }
  return "unknown";
}

// Signed and unsigned kinds of one width share a code; the sign survives only in
// FieldDef::ValueKind.
const std::unordered_map<Kind, FieldType>& kindToFieldType() {
  static const std::unordered_map<Kind, FieldType> table = {
      {Kind::Bool, types::FieldType_1byte},   {Kind::Int8, types::FieldType_1byte},
      {Kind::Uint8, types::FieldType_1byte},  {Kind::Int16, types::FieldType_2byte},
      {Kind::Uint16, types::FieldType_2byte}, {Kind::Int32, types::FieldType_4byte},
      {Kind::Uint32, types::FieldType_4byte}, {Kind::Float32, types::FieldType_Float32},
      {Kind::Int, types::FieldType_8byte},    {Kind::Int64, types::FieldType_8byte},
      {Kind::Uint64, types::FieldType_8byte}, {Kind::Float64, types::FieldType_Float64},
  };
  return table;
}

// The words are views into `tag`, so they must not outlive its text.
std::vector<std::string_view> parseTag(std::string_view tag) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i < tag.size(); i++) {
    if (tag[i] == ',') {
      words.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  // For "a," start equals the size, 2, and nothing is added; for ",8byte" the last word starts at
  // 1 and is kept.
  if (start < tag.size()) words.push_back(tag.substr(start));
  return words;
}

page::IndexType ModelInfo::GetIndexType() const {
  return IsTimeSeries ? page::IndexTypeTime : page::IndexTypePrimary;
}

Result<ModelInfo> ParseModel(const TypeDesc& arg) {
  const TypeDesc* t = &arg;
  if (t->kind == Kind::Ptr) t = t->Elem();
  if (t->kind != Kind::Struct) {
    std::string_view kind = KindName(t->kind);
    return Fail(Error::Format("vexa: obj must be a struct, got %.*s", static_cast<int>(kind.size()),
                              kind.data()));
  }
  ModelInfo m;
  // The description is referenced, not copied, and must outlive the ModelInfo.
  m.StructType = t;
  m.PKField = "_id";
  int64_t counter = 0;
  for (const FieldDesc& f : t->fields) {
    // The base types are matched by address. This test has to precede the one for embedded
    // records, which would flatten a base model into an ordinary column.
    if (f.embedded && (f.type == &baseModelType() || f.type == &timeSeriesModelType())) {
      bool ts = f.type == &timeSeriesModelType();
      m.IsTimeSeries = ts;
      m.PKField = ts ? "_ts" : "_id";
      m.PKInStruct = true;
      // A base model need not come first: after two ordinary fields its key column gets position
      // 2.
      m.PKIndex = static_cast<int64_t>(m.AllFields.size());
      // The counter stays put, so the first ordinary field after a base model has Index 0 but
      // position 1 in AllFields.
      m.AllFields.push_back(KeyColumn(ts ? "TS" : "ID", m.PKField, m.PKIndex));
    } else if (f.embedded && f.type->kind == Kind::Struct) {
      if (auto r = parseEmbeddedFields(*f.type, m, counter); !r) return Fail(r.error());
    } else if (f.embedded) {
      // An embedded type that is not a record (a pointer, say) has no columns.
    } else {
      Result<FieldDef> def = parseField(f, counter, m);
      if (!def) {
        // Gives texts such as "field U: unsupported type: uint".
        return Fail(
            Error::Wrap(util::Sprintf("field %.*s", static_cast<int>(f.name.size()), f.name.data()),
                        def.error()));
      }
      AddColumn(m, std::move(*def));
      counter++;
    }
  }
  // A record without columns still gets a key column, so the column list is never empty.
  // PKInStruct stays false because no field of the record holds that key.
  if (m.AllFields.empty()) {
    m.AllFields.push_back(KeyColumn("ID", "_id", 0));
    m.PKField = "_id";
    m.PKIndex = 0;
    m.IsTimeSeries = false;
    m.PKInStruct = false;
  }
  m.CoreFields.reserve(m.AllFields.size());
  // The order is kept, so a position in AllFields is also the column number in the core.
  for (const FieldDef& d : m.AllFields) {
    m.CoreFields.push_back(types::FieldInfo{d.FieldType, d.ColName, d.Nullable});
  }
  m.CorePKField = static_cast<uint8_t>(m.PKIndex);
  return m;
}

std::string typeNameToTableName(const TypeDesc& t) {
  if (t.name.empty()) return "table";
  std::string name(t.name);
  // Only the first character changes, and only if it is an ASCII capital: "RecordPlus" gives
  // "recordPlus".
  if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

}  // namespace vexa
