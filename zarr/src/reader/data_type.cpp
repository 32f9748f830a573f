/*
 * Maps element kinds to their version 3 names, byte sizes and numpy kind letters through one
 * table, kKinds, which every lookup here scans linearly. parse_v3_data_type matches names against
 * that table. parse_v2_data_type splits a typestring into a byte-order mark, a kind letter and a
 * digit count, then matches the letter and count against the same table.
 */
#include "reader/data_type.hpp"

#include <array>
#include <string>

namespace orvel_zarr::reader {

namespace {

struct KindInfo {
  DataTypeKind kind;
  std::string_view v3_name;
  std::size_t size;
  char v2_code;  // numpy kind letter
};

// Text has size 0 here, and DataType::size passes that 0 on for variable-length text.
constexpr std::array<KindInfo, 15> kKinds{{
    {DataTypeKind::Uint8, "uint8", 1, 'u'},
    {DataTypeKind::Uint16, "uint16", 2, 'u'},
    {DataTypeKind::Uint32, "uint32", 4, 'u'},
    {DataTypeKind::Uint64, "uint64", 8, 'u'},
    {DataTypeKind::Int8, "int8", 1, 'i'},
    {DataTypeKind::Int16, "int16", 2, 'i'},
    {DataTypeKind::Int32, "int32", 4, 'i'},
    {DataTypeKind::Int64, "int64", 8, 'i'},
    {DataTypeKind::Float32, "float32", 4, 'f'},
    {DataTypeKind::Float64, "float64", 8, 'f'},
    {DataTypeKind::String, "string", 0, 'O'},
    {DataTypeKind::Bool, "bool", 1, 'b'},
    {DataTypeKind::Float16, "float16", 2, 'f'},
    {DataTypeKind::Complex64, "complex64", 8, 'c'},
    {DataTypeKind::Complex128, "complex128", 16, 'c'},
}};

// Returns nullptr for a kind with no row; of the enum's kinds, only Other has none.
const KindInfo* info_of(DataTypeKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

std::size_t DataType::size() const {
  const KindInfo* info = info_of(kind);
  return info ? info->size : 0;
}

std::optional<std::string_view> DataType::v3_name() const {
  const KindInfo* info = info_of(kind);
  if (!info) return std::nullopt;
  return info->v3_name;
}

Error DataType::unreadable_error() const {
  return Error::make(Error::Kind::UnsupportedDataType,
                     "reading elements of data type \"" + name + "\" is not supported");
}

Result<DataType> parse_v3_data_type(std::string_view name) {
  for (const auto& k : kKinds) {
    // The name is kept exactly as written, so "str" and "string" both read as text but keep their
    // own spelling.
    if (k.v3_name == name) return DataType{k.kind, std::string(name)};
  }
  // zarr-python writes variable-length text under either name.
  if (name == "str") return DataType{DataTypeKind::String, std::string(name)};
  return Error::make(Error::Kind::UnsupportedDataType,
                     "unsupported data type \"" + std::string(name) + "\"");
}

Result<V2DataType> parse_v2_data_type(std::string_view typestring) {
  auto invalid = [&] {
    return Error::make(Error::Kind::UnsupportedDataType,
                       "unsupported dtype \"" + std::string(typestring) + "\"");
  };
  if (typestring.size() < 2) return invalid();
  ByteOrder order;
  switch (typestring[0]) {
    case '<':
      order = ByteOrder::Little;
      break;
    case '>':
      order = ByteOrder::Big;
      break;
    case '|':
      order = ByteOrder::NotApplicable;
      break;
    default:
      return invalid();
  }
  const char code = typestring[1];
  // For "<f8": order Little, code 'f', digits "8".
  const std::string_view digits = typestring.substr(2);
  if (code == 'O') {
    // Object dtypes carry no size: "|O" is accepted and "|O8" is refused. The byte order is forced
    // to NotApplicable whatever the prefix.
    if (!digits.empty()) return invalid();
    return V2DataType{{DataTypeKind::String, std::string(typestring)}, ByteOrder::NotApplicable};
  }
  // Fixed-width text, bytes, dates: known to numpy, without a version 3 name here.
  if (code == 'U' || code == 'S' || code == 'V' || code == 'M' || code == 'm') {
    return V2DataType{{DataTypeKind::Other, std::string(typestring)}, order};
  }
  std::size_t size = 0;
  for (char c : digits) {
    // Refusing more digits once size passes 1000000 keeps the next size * 10 + 9 far from
    // overflow.
    if (c < '0' || c > '9' || size > 1000000) return invalid();
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  for (const auto& k : kKinds) {
    if (k.v2_code == code && k.size == size && k.kind != DataTypeKind::String) {
      // Multi-byte types need '<' or '>', so "|i4" is refused. A one-byte type takes any prefix
      // and reports NotApplicable: "<u1" gives Uint8 with no byte order.
      if (size > 1 && order == ByteOrder::NotApplicable) return invalid();
      return V2DataType{{k.kind, std::string(typestring)},
                        size > 1 ? order : ByteOrder::NotApplicable};
    }
  }
  return invalid();
}

}  // namespace orvel_zarr::reader
