/*
 * Builds the failure texts for reading typed records from JSON. debug_quoted and describe render a
 * found value, expected_names lists a choice's names, and each throwing helper raises ReadError
 * with one composed message. check_finite_geometry and detail::with_null_float_hint share the
 * finite-f32 suffix, so a geometry failure raised without a field can later be tagged with the
 * field that held it.
 */
#include "reader.hpp"

namespace orvel_core::reader {

std::string debug_quoted(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >> 4) out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Floats in messages always show a decimal point (5.0, not 5).
std::string float_text(double v) {
  std::string text = json::format_plain(v);
  // 5 becomes 5.0, while the text for NaN or infinity gets no suffix.
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Value::Kind::Int: return "integer `" + std::to_string(value.as_int()) + "`";
    case json::Value::Kind::UInt: return "integer `" + std::to_string(value.as_uint()) + "`";
    case json::Value::Kind::Float: return "floating point `" + float_text(value.as_float()) + "`";
    case json::Value::Kind::String: return "string " + debug_quoted(value.as_string());
    case json::Value::Kind::Array: return "sequence";
    case json::Value::Kind::Object: return "map";
  }
  // Reached only for a kind outside the enumerators listed above.
  return "unknown";
}

std::string expected_names(const std::string_view* names, std::size_t count) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "there are no variants";
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  // Three or more names are joined with commas, so a, b, c gives one of `a`, `b`, `c`.
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

void missing_field(std::string_view field) {
  throw ReadError("missing field `" + std::string(field) + "`");
}

void duplicate_field(std::string_view field) {
  throw ReadError("duplicate field `" + std::string(field) + "`");
}

void invalid_type(const json::Value& found, std::string_view expected) {
  invalid_type_text(describe(found), expected);
}

void invalid_type_text(std::string_view found, std::string_view expected) {
  throw ReadError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_value(const json::Value& found, std::string_view expected) {
  throw ReadError("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  throw ReadError("invalid length " + std::to_string(length) + ", expected " +
                  std::string(expected));
}

void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  throw ReadError("unknown variant `" + std::string(name) + "`, expected " +
                  expected_names(names, count));
}

namespace {
constexpr std::string_view kFiniteF32 = ", expected a finite f32";
}

void check_finite_geometry(float value, std::string_view field) {
  if (std::isfinite(value)) return;
  // The f32 is widened back to double so that describe prints it as a floating point value.
  std::string message = "invalid value: " + describe(json::Value(static_cast<double>(value))) +
                        std::string(kFiniteF32);
  // With an empty field the message still ends in the finite-f32 suffix, which lets
  // with_null_float_hint append the enclosing field's name later.
  if (!field.empty()) message += " (field `" + std::string(field) + "`)";
  throw ReadError(message);
}

namespace detail {
std::string with_null_float_hint(const std::string& message, std::string_view field) {
  // A message that already names its field no longer ends with the suffix, so the field is never
  // appended twice.
  if (message.ends_with(kFiniteF32)) return message + " (field `" + std::string(field) + "`)";
  // Only the null-for-float type failures get the NaN hint. For example, field x gives "invalid
  // type: null, expected f32 (field `x`: NaN and infinite floats are given as null)".
  if (message != "invalid type: null, expected f32" && message != "invalid type: null, expected f64") {
    return message;
  }
  return message + " (field `" + std::string(field) +
         "`: NaN and infinite floats are given as null)";
}

std::string sequence_text(std::string_view struct_text, std::size_t fields) {
  // "struct X" with 3 fields gives "struct X with 3 elements", and with 1 field gives "1 element".
  return std::string(struct_text) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}
}  // namespace detail

}  // namespace orvel_core::reader
