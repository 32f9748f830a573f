/*
 * Turns parsed Zarr array metadata of either format into one ArrayMetadata holding shape, chunk
 * shape, element type, fill value bytes, chunk key encoding, attributes and a codec list in
 * version 3 form. parse_array_metadata picks the format from "zarr_format". The version 2 path
 * rebuilds order, dtype, filters and compressor as an equivalent codec list, so later decoding
 * sees a single form. Both paths finish with check_sizes. Helpers also build chunk keys, the store
 * key prefix of a node path, a one-line summary of the settings read, and InvalidMetadata errors
 * for unparsable JSON.
 */
#include "reader/metadata.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvel_zarr::reader {

using orvel_core::json::Object;
using orvel_core::json::Value;

namespace {

Error invalid(std::string message) {
  return Error::make(Error::Kind::InvalidMetadata, std::move(message));
}

// Accepts a non-negative integer from either integer representation; any other value gives
// nullopt.
std::optional<uint64_t> as_u64(const Value& v) {
  if (v.is_uint()) return v.as_uint();
  if (v.is_int() && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  return std::nullopt;
}

// A missing or non-list value is refused, as is a list of more than 32 axes. An empty list is
// accepted as a zero-axis shape. With positive set (chunk shapes), 0 is refused; array shapes may
// have zero-length axes.
Result<std::vector<uint64_t>> read_shape(const Value* v, std::string_view what, bool positive) {
  if (!v || !v->is_array()) return invalid("\"" + std::string(what) + "\" must be a list");
  if (v->array_size() > 32) return invalid("\"" + std::string(what) + "\" has too many axes");
  std::vector<uint64_t> out;
  for (std::size_t i = 0; i < v->array_size(); ++i) {
    auto n = as_u64(v->at(i));
    if (!n || (positive && *n == 0)) {
      return invalid("\"" + std::string(what) + "\" must hold " +
                     (positive ? "positive" : "non-negative") + " integers");
    }
    out.push_back(*n);
  }
  return out;
}

template <typename T>
void put(FillValue& f, T v) {
  // The value's bytes are stored in host byte order, and the fill value's length becomes
  // sizeof(T).
  f.bytes.resize(sizeof(T));
  std::memcpy(f.bytes.data(), &v, sizeof(T));
}

// Stores an integer fill value in the element type, refusing values out of its range.
template <typename T>
Status put_integer(FillValue& f, const Value& v) {
  if (v.is_int()) {
    const int64_t x = v.as_int();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        return invalid("fill value out of range");
      }
    } else {
      // Unsigned targets refuse negatives first, so the later comparison never sees a wrapped
      // value: -1 for uint8 is refused, and so is 300.
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) {
        return invalid("fill value out of range");
      }
    }
    put<T>(f, static_cast<T>(x));
    return {};
  }
  if (v.is_uint()) {
    // An unsigned JSON value cannot be negative, so only the upper limit needs checking.
    if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return invalid("fill value out of range");
    }
    put<T>(f, static_cast<T>(v.as_uint()));
    return {};
  }
  // A float is taken only if it is finite, has no fractional part and lies in range: 255.0 is
  // accepted for uint8, while 2.5 and 256.0 are refused.
  if (v.is_float() && std::isfinite(v.as_float()) && std::floor(v.as_float()) == v.as_float() &&
      v.as_float() >= static_cast<double>(std::numeric_limits<T>::min()) &&
      v.as_float() <= static_cast<double>(std::numeric_limits<T>::max())) {
    put<T>(f, static_cast<T>(v.as_float()));
    return {};
  }
  // A null or missing fill value becomes zero.
  if (v.is_null()) {
    put<T>(f, T{0});
    return {};
  }
  return invalid("fill value must be an integer");
}

template <typename F, typename Bits>
Status put_float(FillValue& f, const Value& v) {
  // A null fill value becomes 0. A number is converted to F. Only the strings "NaN", "Infinity"
  // and "-Infinity", or a hex bit pattern, are accepted.
  if (v.is_null()) {
    put<F>(f, F{0});
    return {};
  }
  if (v.is_number()) {
    put<F>(f, static_cast<F>(v.as_double()));
    return {};
  }
  if (!v.is_string()) return invalid("fill value must be a number");
  const std::string& s = v.as_string();
  if (s == "NaN") {
    put<F>(f, std::numeric_limits<F>::quiet_NaN());
  } else if (s == "Infinity") {
    put<F>(f, std::numeric_limits<F>::infinity());
  } else if (s == "-Infinity") {
    put<F>(f, -std::numeric_limits<F>::infinity());
  } else if (s.size() == 2 + 2 * sizeof(F) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // The element's bits, most significant first.
    Bits bits = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return invalid("invalid hexadecimal fill value \"" + s + "\"");
      }
      // Each digit shifts in four bits, so the first digit ends up in the most significant nibble.
      bits = static_cast<Bits>((bits << 4) | static_cast<Bits>(d));
    }
    put<F>(f, std::bit_cast<F>(bits));
  } else {
    return invalid("invalid fill value \"" + s + "\"");
  }
  return {};
}

Result<FillValue> read_fill_value(const Value* v, const DataType& type) {
  static const Value kNull;
  // A missing fill_value is read like an explicit null.
  const Value& fv = v ? *v : kNull;
  FillValue f;
  Status s;
  switch (type.kind) {
    case DataTypeKind::Uint8:
      s = put_integer<uint8_t>(f, fv);
      break;
    case DataTypeKind::Uint16:
      s = put_integer<uint16_t>(f, fv);
      break;
    case DataTypeKind::Uint32:
      s = put_integer<uint32_t>(f, fv);
      break;
    case DataTypeKind::Uint64:
      s = put_integer<uint64_t>(f, fv);
      break;
    case DataTypeKind::Int8:
      s = put_integer<int8_t>(f, fv);
      break;
    case DataTypeKind::Int16:
      s = put_integer<int16_t>(f, fv);
      break;
    case DataTypeKind::Int32:
      s = put_integer<int32_t>(f, fv);
      break;
    case DataTypeKind::Int64:
      s = put_integer<int64_t>(f, fv);
      break;
    case DataTypeKind::Float32:
      s = put_float<float, uint32_t>(f, fv);
      break;
    case DataTypeKind::Float64:
      s = put_float<double, uint64_t>(f, fv);
      break;
    case DataTypeKind::String:
      // Version 2 object arrays often carry 0 or null here.
      if (fv.is_string()) f.text = fv.as_string();
      break;
    default:
      // Types that are not read keep no fill value.
      break;
  }
  if (!s) return std::move(s).error();
  return f;
}

Result<Value> read_attributes(const Value* attrs) {
  // A missing or null attributes entry becomes an empty object.
  if (!attrs || attrs->is_null()) return Value(Object{});
  if (!attrs->is_object()) return invalid("\"attributes\" must be an object");
  return *attrs;
}

// Bounds that keep every later size computation inside 64 bits.
Status check_sizes(const ArrayMetadata& m) {
  // Shape and chunk shape must have the same rank before their element counts are compared.
  if (m.shape.size() != m.chunk_shape.size()) {
    return invalid("the chunk shape must have one entry per axis of the shape");
  }
  auto n = element_count(m.shape);
  if (!n) return std::move(n).error();
  auto c = element_count(m.chunk_shape);
  if (!c) return std::move(c).error();
  // Treats text's size 0 as 1, so the division below never divides by zero.
  const std::size_t es = std::max<std::size_t>(m.data_type.size(), 1);
  // Keeps element count times element size times 16 within 64 bits, for the whole array and for
  // one chunk alike.
  if (*n > UINT64_MAX / 16 / es || *c > UINT64_MAX / 16 / es) {
    return Error::make(Error::Kind::LimitExceeded, "array is larger than the reader's bound");
  }
  return {};
}

}  // namespace

// Default keys put the separator before every index: {1, 2} with '/' gives "c/1/2", and a
// zero-axis array gives "c". V2 keys separate indices only: {1, 2} with '.' gives "1.2", and no
// axes gives "0".
std::string ChunkKeyEncoding::key(std::span<const uint64_t> idx) const {
  std::string out;
  if (kind == Kind::Default) {
    out = "c";
    for (uint64_t i : idx) {
      out += separator;
      out += std::to_string(i);
    }
    return out;
  }
  if (idx.empty()) return "0";
  for (std::size_t d = 0; d < idx.size(); ++d) {
    if (d) out += separator;
    out += std::to_string(idx[d]);
  }
  return out;
}

// Builds a one-line summary of every setting the reader acts on: shapes, data type name, fill
// bytes as lowercase hex in memory order followed by the escaped fill text, the key encoding with
// its separator, and the codec list as compact JSON.
std::string reading_text(const ArrayMetadata& m) {
  static const char* kHex = "0123456789abcdef";
  const auto write_shape = [](std::string& out, const std::vector<uint64_t>& shape) {
    out += '[';
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(shape[i]);
    }
    out += ']';
  };
  std::string out = "zarr_format=" + std::to_string(m.zarr_format) + " shape=";
  write_shape(out, m.shape);
  out += " chunk_shape=";
  write_shape(out, m.chunk_shape);
  out += " data_type=";
  orvel_core::json::write_escaped(out, m.data_type.name);
  out += " fill_value=0x";
  for (const uint8_t b : m.fill_value.bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  out += ',';
  orvel_core::json::write_escaped(out, m.fill_value.text);
  out += " chunk_key_encoding=";
  out += m.chunk_key_encoding.kind == ChunkKeyEncoding::Kind::Default ? "default" : "v2";
  out += m.chunk_key_encoding.separator;
  // Codec settings are integers, texts and flags, which the compact JSON text tells apart.
  out += " codecs=";
  m.codecs.dump_to(out);
  return out;
}

Result<Value> parse_metadata_json(std::string_view key, std::string_view text) {
  // A parse failure becomes InvalidMetadata naming the key, instead of an exception escaping the
  // reader.
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return invalid("\"" + std::string(key) + "\" is not valid JSON: " + e.what());
  }
}

// Strips leading and trailing slashes and ends every segment with '/': "/a/b/" gives "a/b/", and
// "", "/" or "///" give the empty root prefix. An empty, "." or ".." segment, as in "a//b", is
// refused as NotFound.
Result<std::string> key_prefix(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (i >= path.size()) return std::string();
  std::string_view rest = path.substr(i);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") {
      return Error::make(Error::Kind::NotFound,
                         "invalid node path \"" + std::string(path) + "\"");
    }
    out += seg;
    out += '/';
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Every top-level field outside known must be an object whose "must_understand" is the boolean
// false. {"x": {"must_understand": false}} is skipped, while {"x": 1} or an object without that
// flag is refused.
Status check_v3_extension_fields(const Value& doc, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : doc.as_object()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // An unknown field may be skipped only when it says so.
    const Value* must = value.is_object() ? value.find("must_understand") : nullptr;
    if (must && must->is_bool() && !must->as_bool()) continue;
    return Error::make(Error::Kind::InvalidMetadata,
                       "unknown metadata field \"" + key + "\" must be understood");
  }
  return {};
}

Result<ArrayMetadata> parse_array_metadata_v3(const Value& doc) {
  if (!doc.is_object()) return invalid("array metadata must be an object");
  if (auto s = check_v3_extension_fields(
          doc, {"zarr_format", "node_type", "shape", "data_type", "chunk_grid", "chunk_key_encoding",
                "fill_value", "codecs", "attributes", "storage_transformers", "dimension_names"});
      !s) {
    return std::move(s).error();
  }
  const Value* format = doc.find("zarr_format");
  // Requires an integer equal to 3; "3" as a string or 3.5 is refused.
  if (!format || !format->is_integer() || as_u64(*format) != uint64_t{3}) {
    return invalid("\"zarr_format\" must be 3");
  }
  const Value* node_type = doc.find("node_type");
  if (!node_type || !node_type->is_string() || node_type->as_string() != "array") {
    return invalid("\"node_type\" must be \"array\"");
  }
  ArrayMetadata m;
  m.zarr_format = 3;
  // The whole document is kept as read, alongside the fields taken from it.
  m.document = doc;
  auto shape = read_shape(doc.find("shape"), "shape", false);
  if (!shape) return std::move(shape).error();
  m.shape = std::move(*shape);

  const Value* data_type = doc.find("data_type");
  // A data type given as an object is read by its "name" entry; its other entries are not read
  // here.
  if (!data_type || !data_type->is_string()) {
    // Structured forms ({"name": ...}) name the type too.
    const Value* name = data_type ? data_type->find("name") : nullptr;
    if (!name || !name->is_string()) return invalid("\"data_type\" must be a name");
    data_type = name;
  }
  auto type = parse_v3_data_type(data_type->as_string());
  if (!type) return std::move(type).error();
  m.data_type = std::move(*type);

  const Value* grid = doc.find("chunk_grid");
  const Value* grid_name = grid ? grid->find("name") : nullptr;
  if (!grid_name || !grid_name->is_string() || grid_name->as_string() != "regular") {
    return invalid("only the \"regular\" chunk grid is supported");
  }
  const Value* grid_config = grid->find("configuration");
  auto chunk_shape =
      read_shape(grid_config ? grid_config->find("chunk_shape") : nullptr, "chunk_shape", true);
  if (!chunk_shape) return std::move(chunk_shape).error();
  m.chunk_shape = std::move(*chunk_shape);

  const Value* cke = doc.find("chunk_key_encoding");
  const Value* cke_name = cke ? cke->find("name") : nullptr;
  if (!cke_name || !cke_name->is_string()) return invalid("\"chunk_key_encoding\" needs a name");
  // Each encoding sets its own default separator ('/' for default, '.' for v2), and a "separator"
  // in the configuration can replace it.
  if (cke_name->as_string() == "default") {
    m.chunk_key_encoding = {ChunkKeyEncoding::Kind::Default, '/'};
  } else if (cke_name->as_string() == "v2") {
    m.chunk_key_encoding = {ChunkKeyEncoding::Kind::V2, '.'};
  } else {
    return invalid("unknown chunk key encoding \"" + cke_name->as_string() + "\"");
  }
  const Value* cke_config = cke->find("configuration");
  if (const Value* sep = cke_config ? cke_config->find("separator") : nullptr) {
    if (!sep->is_string() || (sep->as_string() != "/" && sep->as_string() != ".")) {
      return invalid("chunk key separator must be \"/\" or \".\"");
    }
    m.chunk_key_encoding.separator = sep->as_string()[0];
  }

  // The data type must be parsed first, because it decides how the fill value is read.
  auto fill = read_fill_value(doc.find("fill_value"), m.data_type);
  if (!fill) return std::move(fill).error();
  m.fill_value = std::move(*fill);

  const Value* codecs = doc.find("codecs");
  if (!codecs || !codecs->is_array()) return invalid("\"codecs\" must be a list");
  // The codec list is copied as JSON; its entries are not checked here.
  m.codecs = *codecs;

  const Value* transformers = doc.find("storage_transformers");
  // Only a non-empty list of storage transformers is refused; an empty list, null or a non-list
  // value passes.
  if (transformers && transformers->is_array() && transformers->array_size() > 0) {
    return invalid("storage transformers are not supported");
  }
  if (const Value* names = doc.find("dimension_names"); names && !names->is_null()) {
    if (!names->is_array() || names->array_size() != m.shape.size()) {
      return invalid("\"dimension_names\" must have one entry per axis");
    }
    std::vector<std::optional<std::string>> out;
    for (std::size_t i = 0; i < names->array_size(); ++i) {
      const Value n = names->at(i);
      if (n.is_null()) {
        // A null name becomes an empty optional, so the list keeps one entry per axis.
        out.emplace_back();
      } else if (n.is_string()) {
        out.emplace_back(n.as_string());
      } else {
        return invalid("\"dimension_names\" must hold texts or null");
      }
    }
    m.dimension_names = std::move(out);
  }
  auto attrs = read_attributes(doc.find("attributes"));
  if (!attrs) return std::move(attrs).error();
  m.attributes = std::move(*attrs);
  // Runs last because it needs the shape, the chunk shape and the data type size.
  if (auto s = check_sizes(m); !s) return std::move(s).error();
  return m;
}

// The attributes come in separately because version 2 keeps them outside the array document, and
// they are checked at the end.
Result<ArrayMetadata> parse_array_metadata_v2(const Value& doc, Value attributes) {
  if (!doc.is_object()) return invalid("array metadata must be an object");
  const Value* format = doc.find("zarr_format");
  if (!format || !format->is_integer() || as_u64(*format) != uint64_t{2}) {
    return invalid("\"zarr_format\" must be 2");
  }
  ArrayMetadata m;
  m.zarr_format = 2;
  m.document = doc;
  auto shape = read_shape(doc.find("shape"), "shape", false);
  if (!shape) return std::move(shape).error();
  m.shape = std::move(*shape);
  auto chunks = read_shape(doc.find("chunks"), "chunks", true);
  if (!chunks) return std::move(chunks).error();
  m.chunk_shape = std::move(*chunks);

  const Value* dtype = doc.find("dtype");
  // A list-form dtype, and any other non-string one, is reported as structured and refused.
  if (!dtype || !dtype->is_string()) {
    return Error::make(Error::Kind::UnsupportedDataType, "structured dtypes are not supported");
  }
  auto type = parse_v2_data_type(dtype->as_string());
  if (!type) return std::move(type).error();
  m.data_type = type->data_type;

  // Version 2 keys default to '.'. A non-null "dimension_separator" can switch them to '/'.
  m.chunk_key_encoding = {ChunkKeyEncoding::Kind::V2, '.'};
  if (const Value* sep = doc.find("dimension_separator"); sep && !sep->is_null()) {
    if (!sep->is_string() || (sep->as_string() != "/" && sep->as_string() != ".")) {
      return invalid("\"dimension_separator\" must be \"/\" or \".\"");
    }
    m.chunk_key_encoding.separator = sep->as_string()[0];
  }
  auto fill = read_fill_value(doc.find("fill_value"), m.data_type);
  if (!fill) return std::move(fill).error();
  m.fill_value = std::move(*fill);

  // The equivalent version 3 codecs: axis order, element encoding, filters, compressor.
  Value codecs = orvel_core::json::Array{};
  auto& list = codecs.as_array();
  const Value* order = doc.find("order");
  const std::string order_text = order && order->is_string() ? order->as_string() : "C";
  if (order_text != "C" && order_text != "F") return invalid("\"order\" must be \"C\" or \"F\"");
  // A one-axis array reads the same in either order, so it gets no transpose.
  if (order_text == "F" && m.shape.size() > 1) {
    orvel_core::json::Array perm;
    // Lists the axes in reverse: three axes give [2, 1, 0].
    for (std::size_t i = m.shape.size(); i-- > 0;) perm.emplace_back(static_cast<uint64_t>(i));
    list.push_back(Object{{"name", "transpose"}, {"configuration", Object{{"order", perm}}}});
  }
  const Value* filters = doc.find("filters");
  std::size_t first_filter = 0;
  // Text arrays need a first filter with id "vlen-utf8". That filter is turned into the element
  // codec and skipped when the filters are copied below.
  if (m.data_type.is_string()) {
    // The object codec is the first filter.
    const Value first = filters && filters->is_array() && filters->array_size() > 0
                            ? filters->at(0)
                            : Value();
    const Value* fid = first.find("id");
    if (!fid || !fid->is_string() || fid->as_string() != "vlen-utf8") {
      return Error::make(Error::Kind::UnsupportedDataType,
                         "object arrays are read only with the \"vlen-utf8\" object codec");
    }
    list.push_back(Object{{"name", "vlen-utf8"}});
    first_filter = 1;
  } else if (type->byte_order == ByteOrder::NotApplicable) {
    list.push_back(Object{{"name", "bytes"}});
  } else {
    list.push_back(Object{
        {"name", "bytes"},
        {"configuration",
         Object{{"endian", type->byte_order == ByteOrder::Big ? "big" : "little"}}}});
  }
  // The id becomes the codec name and every other key goes into the configuration: {"id": "zlib",
  // "level": 5} becomes {"name": "zlib", "configuration": {"level": 5}}.
  auto add_v2_codec = [&](const Value& c) -> Status {
    const Value* id = c.find("id");
    if (!id || !id->is_string()) return invalid("a filter or compressor without an \"id\"");
    Object config;
    for (const auto& [k, v] : c.as_object()) {
      if (k != "id") config.emplace_back(k, v);
    }
    list.push_back(Object{{"name", id->as_string()}, {"configuration", std::move(config)}});
    return {};
  };
  if (filters && !filters->is_null()) {
    if (!filters->is_array()) return invalid("\"filters\" must be a list or null");
    for (std::size_t i = first_filter; i < filters->array_size(); ++i) {
      if (auto s = add_v2_codec(filters->at(i)); !s) return std::move(s).error();
    }
  }
  if (const Value* comp = doc.find("compressor"); comp && !comp->is_null()) {
    if (auto s = add_v2_codec(*comp); !s) return std::move(s).error();
  }
  m.codecs = std::move(codecs);
  if (!attributes.is_object()) return invalid("\".zattrs\" must be an object");
  m.attributes = std::move(attributes);
  if (auto s = check_sizes(m); !s) return std::move(s).error();
  return m;
}

Result<ArrayMetadata> parse_array_metadata(const Value& doc) {
  const Value* format = doc.find("zarr_format");
  // Only an integer 2 takes the version 2 path, with attributes from the document's own
  // "attributes" field. Any other value goes to the version 3 parser, which refuses anything but
  // 3.
  if (format && format->is_integer() && as_u64(*format) == uint64_t{2}) {
    auto attrs = read_attributes(doc.find("attributes"));
    if (!attrs) return std::move(attrs).error();
    return parse_array_metadata_v2(doc, std::move(*attrs));
  }
  return parse_array_metadata_v3(doc);
}

}  // namespace orvel_zarr::reader
