// Source-text writers of the script generator: derived views of the request JSON and the
// literals of each target language. Every writer appends to one output buffer, so a request
// with a large inline column is written in one linear pass.
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"

namespace orvel_core::render_script {

// How the curly-brace writer spells a value.
struct CurlyStyle {
  std::string_view indent;  // one level
  std::string_view null_word;
  std::string_view true_word;
  std::string_view false_word;
  bool quote_keys;  // every key quoted, else only keys that are not identifiers
  // Inside an HTML script element: every "<" in a quoted string or key becomes \u003c, so
  // "</script>" or "<!--" in the data cannot end the script.
  bool escape_lt = false;
  // JavaScript: a "__proto__" key, plain or quoted, would set the object's prototype and lose
  // the value; it is written as the computed key ["__proto__"], which makes an own property.
  bool computed_proto_key = false;
};

inline constexpr CurlyStyle kJavaScriptStyle{"  ", "null", "true", "false", false, false, true};
inline constexpr CurlyStyle kPythonStyle{"    ", "None", "True", "False", true};
inline constexpr CurlyStyle kHtmlJavaScriptStyle{"  ", "null", "true", "false", false, true, true};
// Pretty JSON text with two-space indentation.
inline constexpr CurlyStyle kJsonStyle{"  ", "null", "true", "false", true};

// "Vector" when the request's `format` is the text "Vector", else "Raster".
std::string_view resolved_format(const json::Value& request);
// The request with `format` set to the resolved format, in place.
json::Value with_resolved_format(json::Value request);
// The form of the Rust outputs: back ends after `view_mode`, `layers` last.
json::Value ergonomic_render_params(json::Value request);
// The props of the plot component: renamed keys, nulls dropped, `format` always kept.
json::Value jsx_props_value(json::Value request);

// A JSON string literal.
void quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// A Rust raw string literal with one more "#" than the longest run inside the text.
void rust_raw_string(std::string& out, std::string_view text);
// A Rust raw string of JSON text that rustc takes: a bidirectional control (denied in a
// literal) and each "#" that would make a run of 255 (more "#" than a raw string may have
// around it) are written as JSON escapes.
void rust_raw_json(std::string& out, std::string_view json);

void emit_curly(std::string& out, const json::Value& value, int level, const CurlyStyle& style);
// R literal inside `depth` open brackets; `comma` tells whether a comma follows it on its line.
// A string that would make a line longer than Rscript reads in one piece is written as
// paste0() of pieces on lines of their own. Fails for what R cannot hold: a U+0000 in a
// string, an empty key, a key of more than 10000 bytes, or more than 50 open brackets.
void emit_r(std::string& out, const json::Value& value, int depth, bool comma = false);

// The containers a value nests, itself included: 0 for a scalar, 1 for a flat array.
std::size_t nesting_depth(const json::Value& value);

// Fails for a value inside more than `deepest` brackets, the call's parentheses included.
void python_call(std::string& out, const json::Value& request, int level, std::size_t deepest);
void r_call(std::string& out, const json::Value& request);
void jsx_element(std::string& out, json::Value request, int level);

// True for JSON null and for a float that the request JSON writes as null (not finite).
bool is_null_like(const json::Value& value);
// The JSON text of a number.
void append_number(std::string& out, const json::Value& number);

}  // namespace orvel_core::render_script
