#include "render_script/literals.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "fault.hpp"

namespace orvel_core::render_script {

namespace {

const json::Object& request_members(const json::Value& request) {
  if (!request.is_object()) fault("RenderParams serializes to an object");
  return request.as_object();
}

json::Object& request_members(json::Value& request) {
  if (!request.is_object()) fault("RenderParams serializes to an object");
  return request.as_object();
}

void indent(std::string& out, std::string_view unit, int level) {
  for (int i = 0; i < level; ++i) out += unit;
}

void spaces(std::string& out, int count) { out.append(static_cast<std::size_t>(count), ' '); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Characters a JSON writer escapes.
constexpr bool needs_json_escape(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

void append_hex_byte(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  out += kHex[u >> 4];
  out += kHex[u & 0xF];
}

void append_escape(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      out += "\\u00";
      append_hex_byte(out, c);
  }
}

// \uXXXX of a code point of the Basic Multilingual Plane.
void append_unicode_escape(std::string& out, unsigned code_point) {
  out += "\\u";
  append_hex_byte(out, static_cast<char>(code_point >> 8));
  append_hex_byte(out, static_cast<char>(code_point & 0xFF));
}

// The length of the bidirectional control (U+202A..U+202E, U+2066..U+2069) that starts at
// text[i], else 0. R and rustc refuse these characters written raw in a literal.
std::size_t bidi_control_at(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || text[i] != '\xe2') return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  const bool embedding = second == 0x80 && third >= 0xaa && third <= 0xae;
  const bool isolate = second == 0x81 && third >= 0xa6 && third <= 0xa9;
  return embedding || isolate ? 3 : 0;
}

unsigned bidi_code_point(std::string_view text, std::size_t i) {
  return 0x2000u | (static_cast<unsigned>(text[i + 1] & 0x3F) << 6) |
         static_cast<unsigned>(text[i + 2] & 0x3F);
}

void append_quoted(std::string& out, std::string_view text, bool escape_lt) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool lt = escape_lt && c == '<';
    if (!lt && !needs_json_escape(c)) continue;
    out.append(text.data() + run, i - run);
    if (lt) {
      out += "\\u003c";
    } else {
      append_escape(out, c);
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

bool is_identifier_key(std::string_view key) {
  if (key.empty()) return false;
  const auto head = [](char c) { return is_ascii_letter(c) || c == '_' || c == '$'; };
  if (!head(key[0])) return false;
  for (const char c : key.substr(1)) {
    if (!head(c) && !is_ascii_digit(c)) return false;
  }
  return true;
}

// Shortest text of a packed element, as the JSON writer gives it; null when not finite.
template <typename T>
void append_packed_element(std::string& out, const T* values, std::size_t i,
                           std::string_view null_word) {
  const T v = values[i];
  char buf[32];
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) {
      out += null_word;
      return;
    }
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  } else {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end - buf));
  }
}

// Calls `element(out, i)` for each element of a packed array with its typed buffer.
template <typename F>
void for_packed(const json::PackedNumbers& p, F&& element) {
  using T = json::PackedNumbers::Type;
  const auto each = [&](const auto* values) {
    for (std::size_t i = 0; i < p.size; ++i) element(values, i);
  };
  switch (p.type) {
    case T::Uint8: each(p.as<uint8_t>()); break;
    case T::Uint16: each(p.as<uint16_t>()); break;
    case T::Uint32: each(p.as<uint32_t>()); break;
    case T::Uint64: each(p.as<uint64_t>()); break;
    case T::Int8: each(p.as<int8_t>()); break;
    case T::Int16: each(p.as<int16_t>()); break;
    case T::Int32: each(p.as<int32_t>()); break;
    case T::Int64: each(p.as<int64_t>()); break;
    case T::Float32: each(p.as<float>()); break;
    case T::Float64: each(p.as<double>()); break;
  }
}

bool packed_has_null(const json::PackedNumbers& p) {
  bool found = false;
  for_packed(p, [&](const auto* values, std::size_t i) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(values[i])) found = true;
    }
  });
  return found;
}

void append_scalar(std::string& out, const json::Value& v, std::string_view null_word,
                   std::string_view true_word, std::string_view false_word, bool escape_lt) {
  if (is_null_like(v)) {
    out += null_word;
  } else if (v.is_bool()) {
    out += v.as_bool() ? true_word : false_word;
  } else if (v.is_number()) {
    append_number(out, v);
  } else {
    append_quoted(out, v.as_string(), escape_lt);
  }
}

// ---- Rust ---------------------------------------------------------------------------------

// The longest run of "#" in the text (memchr finds each run).
std::size_t longest_hash_run(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t i = text.find('#'); i != std::string_view::npos;) {
    std::size_t end = text.find_first_not_of('#', i);
    if (end == std::string_view::npos) end = text.size();
    longest = std::max(longest, end - i);
    i = text.find('#', end);
  }
  return longest;
}

bool has_bidi_control(std::string_view text) {
  for (std::size_t i = text.find('\xe2'); i != std::string_view::npos;
       i = text.find('\xe2', i + 1)) {
    if (bidi_control_at(text, i) != 0) return true;
  }
  return false;
}

// A raw string literal with one more "#" than `longest`, the longest run inside the text.
void append_raw_string(std::string& out, std::string_view text, std::size_t longest) {
  const std::size_t hashes = longest + 1;
  out += 'r';
  out.append(hashes, '#');
  out += '"';
  out += text;
  out += '"';
  out.append(hashes, '#');
}

// ---- R ------------------------------------------------------------------------------------

bool is_r_reserved(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kReserved = {
      "if",   "else",  "repeat", "while", "function",    "for",      "next",
      "break", "TRUE", "FALSE",  "NULL",  "Inf",         "NaN",      "NA",
      "NA_integer_", "NA_real_", "NA_character_", "NA_complex_", "in"};
  for (const auto& word : kReserved) {
    if (name == word) return true;
  }
  if (name == "...") return true;
  // ..1, ..2, ... name the arguments of a function.
  if (name.size() > 2 && name.substr(0, 2) == "..") {
    for (const char c : name.substr(2)) {
      if (!is_ascii_digit(c)) return false;
    }
    return true;
  }
  return false;
}

// A syntactic name in any locale: ASCII letters, digits, "." and "_", starting with a letter
// or a "." not followed by a digit, and not a reserved word.
bool is_r_syntactic_name(std::string_view name) {
  if (name.empty()) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '.') return false;
  if (name[0] == '.' && name.size() > 1 && is_ascii_digit(name[1])) return false;
  for (const char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_') return false;
  }
  return !is_r_reserved(name);
}

// R reads a bare name of at most 8190 characters and a name in backticks of at most 10000
// bytes.
constexpr std::size_t kRBareNameLimit = 8190;
constexpr std::size_t kRNameByteLimit = 10000;
// R refuses a string literal of this many characters or more once it holds a \u escape.
constexpr std::size_t kRUnicodeEscapeLimit = 9999;
// R's parser holds at most 50 open brackets ("contextstack overflow" past them).
constexpr int kRBracketLimit = 50;
// R 4.2's Rscript reads a script file a line at a time in pieces of at most 4095 bytes (fgets
// into a 4096-byte buffer) and parses each piece as it comes: a piece that ends inside a
// multi-byte character or an escape stops it ("EOF whilst reading MBCS char", "... is an
// unrecognized escape"). A line of at most this many bytes is read in one piece.
constexpr std::size_t kRscriptLineBytes = 4095;

// Characters JSON escapes as \u00XX rather than a letter escape.
bool is_unnamed_control(char c) {
  return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t' &&
         c != '\b' && c != '\f';
}

void append_hex_escapes(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    out += "\\x";
    append_hex_byte(out, c);
  }
}

void check_r_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    fault("R strings cannot hold U+0000, which a string or key of the request holds");
  }
}

// Bytes that the R string writer does not copy as they are: JSON's escapes, and 0xE2, which
// starts every bidirectional control (and many characters that are copied).
constexpr std::array<bool, 256> kRStringSpecialBytes = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) special[c] = needs_json_escape(static_cast<char>(c)) || c == 0xE2;
  return special;
}();

// The end of the run of bytes from text[i] (before `end`) that R reads as they are written.
std::size_t r_plain_run_end(std::string_view text, std::size_t i, std::size_t end) {
  for (; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kRStringSpecialBytes[c] && (c != 0xE2 || bidi_control_at(text, i) != 0)) return i;
  }
  return end;
}

// Writes the escape R reads back as the character at text[i], which a plain run stopped at:
// JSON's escapes, and bidirectional controls as \uXXXX, or with `hex` as \xHH bytes. Returns
// the index after the character.
std::size_t append_r_escape(std::string& out, std::string_view text, std::size_t i, bool hex) {
  if (const std::size_t bidi = bidi_control_at(text, i); bidi != 0) {
    if (hex) {
      append_hex_escapes(out, text.substr(i, bidi));
    } else {
      append_unicode_escape(out, bidi_code_point(text, i));
    }
    return i + bidi;
  }
  if (hex && is_unnamed_control(text[i])) {
    append_hex_escapes(out, text.substr(i, 1));
  } else {
    append_escape(out, text[i]);
  }
  return i + 1;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The inside of an R string literal, plain runs copied whole.
void append_r_string_body(std::string& out, std::string_view text, bool hex) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run_end = r_plain_run_end(text, i, text.size());
    out.append(text.data() + i, run_end - i);
    if (run_end == text.size()) break;
    i = append_r_escape(out, text, run_end, hex);
  }
}

// A string as one R literal. A string too long for a \u escape takes \xHH bytes instead,
// which R reads at any length.
void append_r_string(std::string& out, std::string_view text) {
  std::size_t characters = 0;
  bool unicode_escape = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_utf8_continuation(text[i])) ++characters;
    if (is_unnamed_control(text[i]) || bidi_control_at(text, i) != 0) unicode_escape = true;
  }
  out += '"';
  append_r_string_body(out, text, unicode_escape && characters >= kRUnicodeEscapeLimit);
  out += '"';
}

// Opens a bracket inside `depth` open ones, or fails where R's parser could not read it.
void check_r_bracket(int depth) {
  if (depth >= kRBracketLimit) {
    fault(
        "R cannot read a value nested more than 50 levels deep (the call's parentheses are "
        "the first level)");
  }
}

// paste0() of pieces of the string, one a line, each as long as its line allows and cut between
// characters and escapes. A piece is short enough for \u escapes whatever the string's length.
void append_r_string_pieces(std::string& out, std::string_view text, int depth) {
  const auto indent = static_cast<std::size_t>(2 * (depth + 1));
  // A piece's line holds its indentation, two quotes and a comma.
  const std::size_t room = kRscriptLineBytes - indent - 3;
  out += "paste0(\n";
  out.append(indent, ' ');
  out += '"';
  std::size_t used = 0;
  std::string escape;
  const auto next_piece = [&] {
    out += "\",\n";
    out.append(indent, ' ');
    out += '"';
    used = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run_end = r_plain_run_end(text, i, text.size());
    while (i < run_end) {
      std::size_t cut = i + std::min(run_end - i, room - used);
      if (cut < run_end) {
        while (cut > i && is_utf8_continuation(text[cut])) --cut;
        if (cut == i && used == 0) {
          // Not one character fits an empty piece (only bytes that are not UTF-8): it goes whole.
          ++cut;
          while (cut < run_end && is_utf8_continuation(text[cut])) ++cut;
        }
      }
      out.append(text.data() + i, cut - i);
      used += cut - i;
      i = cut;
      if (i < run_end) next_piece();
    }
    if (i == text.size()) break;
    escape.clear();
    i = append_r_escape(escape, text, i, false);
    if (used + escape.size() > room) next_piece();
    out += escape;
    used += escape.size();
  }
  out += "\"\n";
  spaces(out, 2 * depth);
  out += ')';
}

// A string as R reads it back, on lines that Rscript reads whole: a literal that would make
// its line longer than that is written as paste0() of pieces. `comma` tells whether a comma
// follows on the line.
void append_r_string_value(std::string& out, std::string_view text, int depth, bool comma) {
  // At the deepest level paste0() would be a bracket too many: the line stays, which R's
  // parse() and source() read.
  if (depth >= kRBracketLimit) {
    append_r_string(out, text);
    return;
  }
  const std::size_t newline = out.rfind('\n');
  const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
  const std::size_t tail = comma ? 1 : 0;
  // The literal takes at least its bytes and two quotes; one that may fit is written and
  // measured (a string this short never needs \xHH bytes).
  if (out.size() - line_start + text.size() + 2 + tail <= kRscriptLineBytes) {
    const std::size_t start = out.size();
    out += '"';
    append_r_string_body(out, text, false);
    out += '"';
    if (out.size() - line_start + tail <= kRscriptLineBytes) return;
    out.resize(start);
  }
  append_r_string_pieces(out, text, depth);
}

void append_r_key(std::string& out, std::string_view key) {
  if (key.empty()) fault("R cannot name a list element with an empty key");
  if (key.size() <= kRBareNameLimit && is_r_syntactic_name(key)) {
    out += key;
    return;
  }
  check_r_text(key);
  if (key.size() > kRNameByteLimit) {
    fault("R cannot name a list element with a key of more than 10000 bytes");
  }
  out += '`';
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (const std::size_t bidi = bidi_control_at(key, i); bidi != 0) {
      // Backticks take no \uXXXX: the character's UTF-8 bytes, which read back as it.
      append_hex_escapes(out, key.substr(i, bidi));
      i += bidi - 1;
    } else if (c == '`') {
      out += "\\`";
    } else if (c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      append_escape(out, c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // R refuses \uXXXX inside backticks but reads \xHH; two digits end it before any hex.
      append_hex_escapes(out, key.substr(i, 1));
    } else {
      out += c;
    }
  }
  out += '`';
}

}  // namespace

bool is_null_like(const json::Value& value) {
  return value.is_null() || (value.is_float() && !std::isfinite(value.as_float()));
}

void append_number(std::string& out, const json::Value& number) { number.dump_to(out); }

std::string_view resolved_format(const json::Value& request) {
  const json::Value* format = request.find("format");
  return format && format->is_string() && format->as_string() == "Vector" ? "Vector" : "Raster";
}

json::Value with_resolved_format(json::Value request) {
  const std::string_view format = resolved_format(request);
  for (auto& [key, value] : request_members(request)) {
    if (key == "format") value = json::Value(format);
  }
  return request;
}

json::Value ergonomic_render_params(json::Value request) {
  request = with_resolved_format(std::move(request));
  json::Object& members = request_members(request);
  json::Value layers{json::Array{}};
  for (auto& [key, value] : members) {
    if (key != "plot_params" || !value.is_object()) continue;
    for (auto& [inner, layer_list] : value.as_object()) {
      if (inner == "layers") {
        layers = std::move(layer_list);
        break;
      }
    }
  }
  // Each removal moves the last key into the removed key's place.
  for (const std::string_view removed : {"plot_type", "plot_params"}) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first != removed) continue;
      if (i + 1 != members.size()) members[i] = std::move(members.back());
      members.pop_back();
      break;
    }
  }
  members.emplace_back("layers", std::move(layers));
  return request;
}

json::Value jsx_props_value(json::Value request) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kProps = {{
      {"schema_version", "schemaVersion"},
      {"width", "width"},
      {"height", "height"},
      {"format", "format"},
      {"camera_view", "cameraMatrix"},
      {"aspect_ratio_mode", "aspectRatioMode"},
      {"aspect_ratio_alignment_mode", "aspectRatioAlignmentMode"},
      {"view_mode", "viewMode"},
      {"plot_type", "plotType"},
      {"plot_params", "plotParams"},
      {"plot_id", "plotId"},
      {"stores", "stores"},
      {"margin_left", "marginLeft"},
      {"margin_right", "marginRight"},
      {"margin_top", "marginTop"},
      {"margin_bottom", "marginBottom"},
  }};
  const std::string_view format = resolved_format(request);
  json::Object props;
  for (auto& [key, value] : request_members(request)) {
    for (const auto& [name, prop] : kProps) {
      if (key != name) continue;
      if (name == "format") {
        props.emplace_back(std::string(prop), json::Value(format));
      } else if (!is_null_like(value)) {
        props.emplace_back(std::string(prop), std::move(value));
      }
      break;
    }
  }
  return json::Value(std::move(props));
}

void quoted(std::string& out, std::string_view text) { append_quoted(out, text, false); }

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text, false);
  return out;
}

void rust_raw_string(std::string& out, std::string_view text) {
  append_raw_string(out, text, longest_hash_run(text));
}

void rust_raw_json(std::string& out, std::string_view json) {
  static constexpr std::size_t kLongestRun = 254;  // with the one "#" more, the most Rust takes
  const std::size_t longest = longest_hash_run(json);
  if (longest <= kLongestRun && !has_bidi_control(json)) {
    append_raw_string(out, json, longest);
    return;
  }
  // Both only occur inside JSON strings, where an escape reads back as the character.
  std::string text;
  text.reserve(json.size() + 16);
  std::size_t run = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (const std::size_t bidi = bidi_control_at(json, i); bidi != 0) {
      append_unicode_escape(text, bidi_code_point(json, i));
      i += bidi - 1;
      run = 0;
    } else if (json[i] == '#' && run == kLongestRun) {
      append_unicode_escape(text, '#');
      run = 0;
    } else {
      run = json[i] == '#' ? run + 1 : 0;
      text += json[i];
    }
  }
  rust_raw_string(out, text);
}

void emit_curly(std::string& out, const json::Value& value, int level, const CurlyStyle& style) {
  if (value.is_packed()) {
    const auto& p = value.as_packed();
    if (p.size == 0) {
      out += "[]";
      return;
    }
    out += "[\n";
    std::size_t written = 0;
    for_packed(p, [&](const auto* values, std::size_t i) {
      if (written++) out += ",\n";
      indent(out, style.indent, level + 1);
      append_packed_element(out, values, i, style.null_word);
    });
    out += '\n';
    indent(out, style.indent, level);
    out += ']';
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",\n";
      indent(out, style.indent, level + 1);
      emit_curly(out, items[i], level + 1, style);
    }
    out += '\n';
    indent(out, style.indent, level);
    out += ']';
  } else if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ",\n";
      indent(out, style.indent, level + 1);
      const std::string& key = members[i].first;
      if (style.computed_proto_key && key == "__proto__") {
        out += "[\"__proto__\"]";
      } else if (!style.quote_keys && is_identifier_key(key)) {
        out += key;
      } else {
        append_quoted(out, key, style.escape_lt);
      }
      out += ": ";
      emit_curly(out, members[i].second, level + 1, style);
    }
    out += '\n';
    indent(out, style.indent, level);
    out += '}';
  } else {
    append_scalar(out, value, style.null_word, style.true_word, style.false_word,
                  style.escape_lt);
  }
}

void emit_r(std::string& out, const json::Value& value, int depth, bool comma) {
  if (value.is_packed()) {
    const auto& p = value.as_packed();
    check_r_bracket(depth);
    if (p.size == 0) {
      out += "list()";
      return;
    }
    out += packed_has_null(p) ? "list(\n" : "c(\n";
    std::size_t written = 0;
    for_packed(p, [&](const auto* values, std::size_t i) {
      if (written++) out += ",\n";
      spaces(out, 2 * (depth + 1));
      append_packed_element(out, values, i, "NULL");
    });
    out += '\n';
    spaces(out, 2 * depth);
    out += ')';
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    check_r_bracket(depth);
    if (items.empty()) {
      out += "list()";
      return;
    }
    bool atomic = true;
    for (const auto& item : items) {
      if (is_null_like(item) || item.is_array() || item.is_object()) {
        atomic = false;
        break;
      }
    }
    out += atomic ? "c(\n" : "list(\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",\n";
      spaces(out, 2 * (depth + 1));
      emit_r(out, items[i], depth + 1, i + 1 < items.size());
    }
    out += '\n';
    spaces(out, 2 * depth);
    out += ')';
  } else if (value.is_object()) {
    const auto& members = value.as_object();
    check_r_bracket(depth);
    if (members.empty()) {
      out += "list()";
      return;
    }
    out += "list(\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ",\n";
      spaces(out, 2 * (depth + 1));
      append_r_key(out, members[i].first);
      out += " = ";
      emit_r(out, members[i].second, depth + 1, i + 1 < members.size());
    }
    out += '\n';
    spaces(out, 2 * depth);
    out += ')';
  } else if (value.is_string()) {
    check_r_text(value.as_string());
    append_r_string_value(out, value.as_string(), depth, comma);
  } else {
    append_scalar(out, value, "NULL", "TRUE", "FALSE", false);
  }
}

std::size_t nesting_depth(const json::Value& value) {
  if (value.is_packed()) return 1;
  std::size_t inner = 0;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) inner = std::max(inner, nesting_depth(item));
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      inner = std::max(inner, nesting_depth(member.second));
    }
  } else {
    return 0;
  }
  return inner + 1;
}

void python_call(std::string& out, const json::Value& request, int level, std::size_t deepest) {
  for (const auto& member : request_members(request)) {
    if (1 + nesting_depth(member.second) > deepest) {
      fault("Python cannot read a value nested more than " + std::to_string(deepest) +
            " levels deep (the call's parentheses are the first level): past that, CPython's "
            "parser can run out of stack");
    }
  }
  out += resolved_format(request) == "Vector" ? "render_to_svg" : "render_to_image";
  out += "(\n";
  bool first = true;
  for (const auto& [key, value] : request_members(request)) {
    if (key == "format") continue;
    if (!first) out += '\n';
    first = false;
    indent(out, kPythonStyle.indent, level + 1);
    out += key;
    out += '=';
    emit_curly(out, value, level + 1, kPythonStyle);
    out += ',';
  }
  out += '\n';
  indent(out, kPythonStyle.indent, level);
  out += ')';
}

void r_call(std::string& out, const json::Value& request) {
  const auto& members = request_members(request);
  const auto is_argument = [](std::string_view key) {
    return key != "plot_params" && key != "plot_type" && key != "format";
  };
  std::size_t arguments_left = 0;
  for (const auto& member : members) arguments_left += is_argument(member.first) ? 1 : 0;
  out += resolved_format(request) == "Vector" ? "render_to_svg" : "render_to_raster";
  out += "(\n  layers = ";
  const json::Value* plot_params = request.find("plot_params");
  const json::Value* layers = plot_params ? plot_params->find("layers") : nullptr;
  if (layers) {
    emit_r(out, *layers, 1, arguments_left > 0);
  } else {
    out += "list()";
  }
  for (const auto& [key, value] : members) {
    if (!is_argument(key)) continue;
    --arguments_left;
    out += ",\n  ";
    append_r_key(out, key);
    out += " = ";
    emit_r(out, value, 1, arguments_left > 0);
  }
  out += "\n)";
}

void jsx_element(std::string& out, json::Value request, int level) {
  const json::Value props = jsx_props_value(std::move(request));
  if (!props.is_object()) fault("jsx_props_value returns an object");
  spaces(out, 2 * level);
  out += "<Orvel";
  for (const auto& [name, value] : props.as_object()) {
    out += '\n';
    spaces(out, 2 * (level + 1));
    out += name;
    out += '=';
    if (!value.is_string()) {
      out += '{';
      emit_curly(out, value, level + 1, kJavaScriptStyle);
      out += '}';
      continue;
    }
    // JSX attribute strings take no escapes and decode entities: such text goes in braces.
    const std::string& text = value.as_string();
    bool plain = true;
    for (const char c : text) {
      if (needs_json_escape(c) || c == '&') {
        plain = false;
        break;
      }
    }
    if (plain) {
      append_quoted(out, text, false);
    } else {
      out += '{';
      append_quoted(out, text, false);
      out += '}';
    }
  }
  out += '\n';
  spaces(out, 2 * level);
  out += "/>";
}

}  // namespace orvel_core::render_script
