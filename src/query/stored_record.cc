#include "src/query/stored_record.h"

#include <string>

#include "src/catalog/field_types.h"
#include "src/query/query_engine.h"
#include "src/query/slot_view.h"
#include "src/util/bytes.h"

namespace vexa {

namespace {

// The kinds whose fields are read here: numbers, bool, text and byte sequences.
bool readsKind(Kind k) {
  return IsSignedIntKind(k) || IsUnsignedIntKind(k) || k == Kind::Bool || k == Kind::Float32 ||
         k == Kind::Float64 || k == Kind::String || k == Kind::Slice;
}

// Writes `v` (read as the field's kind) into the field `field`, as setField writes
// the scalar scalarOf gives for that kind.
void writeView(const Value& field, const SlotView& v, bool plainText) {
  const Kind k = field.kind();
  if (IsSignedIntKind(k)) {
    field.SetInt(v.i);
  } else if (k == Kind::Bool) {
    field.SetBool(v.u != 0);
  } else if (IsUnsignedIntKind(k)) {
    field.SetUint(v.u);
  } else if (k == Kind::Float32 || k == Kind::Float64) {
    field.SetFloat(v.d);
  } else if (k == Kind::String) {
    // The text up to its first zero byte, assigned in place (no string between).
    if (plainText)
      static_cast<std::string*>(field.Ptr())
          ->assign(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  } else if (k == Kind::Slice) {
    field.SetBytes(std::vector<uint8_t>(v.bytes.begin(), v.bytes.end()));
  }
}

}  // namespace

StoredRecordReader::StoredRecordReader(const core::Table& t, const ModelInfo& m,
                                       std::span<const std::optional<FieldPath>> fields)
    : table_(t), model_(m), fields_(fields) {}

bool StoredRecordReader::place(std::span<const uint8_t> row) {
  placedVersion_ = row[0];
  placedLength_ = row.size();
  if (schemaFields_ != table_.Fields().size() || schemaVersion_ != table_.ActiveVersion()) {
    schemaFields_ = table_.Fields().size();
    schemaVersion_ = table_.ActiveVersion();
    positions_ = columnPositions(table_, model_);
    decoder_.emplace(table_);
  }
  slots_.clear();
  readable_ = table_.getVersion(row[0]) != nullptr;
  if (!readable_) return false;
  for (size_t i = 0; i < model_.AllFields.size() && i < fields_.size(); ++i) {
    if (!fields_[i]) continue;
    FieldSlot s;
    s.path = &*fields_[i];
    const TypeDesc& type = *s.path->field().type;
    s.kind = type.kind;
    s.plainText = type.kind == Kind::String && type.plain;
    if (!readsKind(s.kind)) return readable_ = false;
    const int position = i < positions_.size() ? positions_[i] : -1;
    if (position >= 0) {
      if (auto at = decoder_->Locate(row, uint8_t(position))) {
        // A nullable slot (presence byte first) and a text or blob slot (the value's
        // place, not the value) are read by the decoding path.
        if (at->nullable || types::IsLongValue(at->type)) return readable_ = false;
        s.held = true;
        s.decodable = at->decodable;
        s.offset = at->offset;
        s.width = at->width;
        s.type = at->type;
      }
    }
    slots_.push_back(s);
  }
  return true;
}

bool StoredRecordReader::Read(std::span<const uint8_t> stored, void* record) {
  if (stored.size() <= 8) return false;
  const std::span<const uint8_t> row = stored.subspan(8);
  if (row[0] != placedVersion_ || row.size() != placedLength_ ||
      schemaFields_ != table_.Fields().size() || schemaVersion_ != table_.ActiveVersion())
    place(row);
  if (!readable_) return false;
  for (const FieldSlot& s : slots_) {
    if (s.held && !s.decodable) return false;  // the decoding path names the field
    const Value field(*s.path->field().type, s.path->Resolve(record), true);
    const SlotView v =
        s.held ? readSlot(s.type, row.subspan(s.offset, s.width), s.kind) : SlotView{};
    writeView(field, v, s.plainText);
  }
  return true;
}

}  // namespace vexa
