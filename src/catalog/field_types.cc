#include "src/catalog/field_types.h"

#include <array>

namespace vexa::types {

const TypeRegistry& typeRegistry() {
  static const TypeRegistry* registry = [] {
    auto* r = new TypeRegistry(14);
    r->emplace(FieldType_1byte, TypeInfo{"int8", 1, false});
    r->emplace(FieldType_2byte, TypeInfo{"int16", 2, false});
    r->emplace(FieldType_4byte, TypeInfo{"int32", 4, false});
    r->emplace(FieldType_8byte, TypeInfo{"int64", 8, false});
    r->emplace(FieldType_16byte, TypeInfo{"16byte", 16, false});
    r->emplace(FieldType_32byte, TypeInfo{"32byte", 32, false});
    r->emplace(FieldType_64byte, TypeInfo{"64byte", 64, false});
    r->emplace(FieldType_128byte, TypeInfo{"128byte", 128, false});
    r->emplace(FieldType_256byte, TypeInfo{"256byte", 256, false});
    r->emplace(FieldType_Dynamicbyte, TypeInfo{"dynamic", DynamicSlotSize, true});
    r->emplace(FieldType_Float32, TypeInfo{"float32", 4, false});
    r->emplace(FieldType_Float64, TypeInfo{"float64", 8, false});
    r->emplace(FieldType_Text, TypeInfo{"text", 16, false});
    r->emplace(FieldType_Blob, TypeInfo{"blob", 16, false});
    return r;
  }();
  return *registry;
}

// Every row encoded and every key cut asks for slot widths: they come from a table
// indexed by code, filled from the registry once.
uint16_t GetSize(FieldType t) {
  static const std::array<uint16_t, 256> sizes = [] {
    std::array<uint16_t, 256> s{};
    for (const auto& [code, info] : typeRegistry()) s[code] = info.Size;
    return s;
  }();
  return sizes[t];
}

bool IsDynamic(FieldType t) {
  const TypeRegistry& r = typeRegistry();
  auto it = r.find(t);
  return it != r.end() && it->second.IsDynamic;
}

// The registry's Size of the dynamic type is its slot width, so one lookup serves.
uint16_t getFieldSize(uint8_t typeByte) { return GetSize(typeByte & 0x7F); }

uint16_t CalcRowSize(std::span<const FieldInfo> fields) {
  uint16_t size = 0;
  for (const FieldInfo& f : fields) {
    size = static_cast<uint16_t>(size + GetSize(f.FieldType) + (f.Nullable ? 1 : 0));
  }
  return size;
}

}  // namespace vexa::types
