#include "two.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>

namespace orvel_core::two {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

// Four decimals, rounded; to_chars rather than printf so the locale cannot change the point.
std::string opacity_text(double alpha) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, alpha, std::chars_format::fixed, 4);
  return std::string(buf, end);
}

// Shapes are written straight into the output text. Attributes go out in byte order of their
// names, the order a node's attribute map keeps, so both ways write the same bytes.
void write_escaped(std::string& out, std::string_view text, bool quotes);

// What a byte starts, for the writer of text and attribute values.
enum class ByteClass : uint8_t {
  Plain,     // copied as is
  Quote,     // '"' and '\'': escaped in attribute values
  Markup,    // '&', '<', '>': always escaped
  Control,   // a C0 control other than tab, line feed and carriage return: not an XML character
  Multibyte  // a byte of 0x80 or above: checked as UTF-8
};

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = ByteClass::Control;
  classes['\t'] = classes['\n'] = classes['\r'] = ByteClass::Plain;
  classes['"'] = classes['\''] = ByteClass::Quote;
  classes['&'] = classes['<'] = classes['>'] = ByteClass::Markup;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = ByteClass::Multibyte;
  return classes;
}();

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Char {
  std::size_t length;  // bytes taken
  bool allowed;        // a character XML 1.0 allows
};

// The character starting at `i`, whose first byte is 0x80 or above. An encoded surrogate and
// U+FFFE and U+FFFF are taken whole but not allowed; a byte that starts no well-formed sequence
// is taken alone.
Utf8Char utf8_char_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const auto continuation = [&](std::size_t k) {
    return k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  const uint8_t b0 = byte(i);
  if (b0 >= 0xC2 && b0 < 0xE0 && continuation(i + 1)) return {2, true};
  if (b0 >= 0xE0 && b0 < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
    const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    if (cp < 0x800) return {1, false};  // overlong
    return {3, !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF};
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
      continuation(i + 3)) {
    const uint32_t cp = ((b0 & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) |
                        ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {4, true};
  }
  return {1, false};
}

// Appends `text` with every character that XML 1.0 does not allow (C0 controls but tab, line
// feed and carriage return; encoded surrogates; U+FFFE, U+FFFF; bytes that are not UTF-8) as
// U+FFFD, so that any string a caller passes still gives a well-formed document. With `escape`,
// markup characters become references too (and quotes, with `quotes`).
// Whether a byte may be more than copied: every class but Plain, and tab, line feed and
// carriage return too (the byte-wise pass copies those). Bitwise operators, so that the test
// of a block vectorises: below 0x20 or from 0x80 on is one unsigned comparison.
constexpr bool may_need_care(uint8_t c) {
  return (static_cast<uint8_t>(c - 0x20) >= 0x60) | (c == '"') | (c == '\'') | (c == '&') |
         (c == '<') | (c == '>');
}

// Past the whole blocks from `i` on whose bytes are all plain (path data, numbers, names).
std::size_t skip_plain_blocks(std::string_view text, std::size_t i) {
  constexpr std::size_t kBlock = 32;
  while (i + kBlock <= text.size()) {
    bool care = false;
    for (std::size_t k = 0; k < kBlock; ++k) {
      care |= may_need_care(static_cast<uint8_t>(text[i + k]));
    }
    if (care) break;
    i += kBlock;
  }
  return i;
}

void append_xml_text(std::string& out, std::string_view text, bool escape, bool quotes) {
  std::size_t written = 0;
  std::size_t i = 0;
  std::size_t scanned = 0;  // bytes before this were looked at block-wise
  while (i < text.size()) {
    if (i >= scanned) {
      i = skip_plain_blocks(text, i);
      scanned = i + 32;
      if (i >= text.size()) break;
    }
    const auto c = static_cast<uint8_t>(text[i]);
    std::string_view replacement;
    std::size_t length = 1;
    switch (kByteClasses[c]) {
      case ByteClass::Plain:
        ++i;
        continue;
      case ByteClass::Quote:
        if (!escape || !quotes) {
          ++i;
          continue;
        }
        replacement = c == '"' ? "&quot;" : "&apos;";
        break;
      case ByteClass::Markup:
        if (!escape) {
          ++i;
          continue;
        }
        replacement = c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
        break;
      case ByteClass::Control:
        replacement = kReplacementCharacter;
        break;
      case ByteClass::Multibyte: {
        const Utf8Char ch = utf8_char_at(text, i);
        if (ch.allowed) {
          i += ch.length;
          continue;
        }
        replacement = kReplacementCharacter;
        length = ch.length;
        break;
      }
    }
    out.append(text, written, i - written);
    out += replacement;
    i += length;
    written = i;
  }
  out.append(text, written, text.size() - written);
}

// `text` with the characters XML does not allow replaced, nothing escaped.
std::string xml_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_text(out, text, false, false);
  return out;
}

void attribute_start(std::string& out, std::string_view key) {
  out += ' ';
  out += key;
  out += "=\"";
}

void number_attribute(std::string& out, std::string_view key, double value) {
  attribute_start(out, key);
  append_number(out, value);
  out += '"';
}

// Values that are known not to need escaping (names, colours).
void plain_attribute(std::string& out, std::string_view key, std::string_view value) {
  attribute_start(out, key);
  out += value;
  out += '"';
}

void text_attribute(std::string& out, std::string_view key, std::string_view value) {
  // Grown once for a long value (a path's data) rather than step by step as it is copied.
  out.reserve(out.size() + key.size() + value.size() + 4);
  attribute_start(out, key);
  write_escaped(out, value, true);
  out += '"';
}

void append_uint8(std::string& out, uint8_t v) {
  char buf[4];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(v));
  out.append(buf, end);
}

void append_color(std::string& out, const TwoColor& color) {
  out += color.kind == TwoColor::Kind::Rgb ? "rgb(" : "rgba(";
  append_uint8(out, color.r);
  out += ", ";
  append_uint8(out, color.g);
  out += ", ";
  append_uint8(out, color.b);
  if (color.kind == TwoColor::Kind::Rgba) {
    out += ", ";
    out += opacity_text(static_cast<double>(color.a) / 255.0);
  }
  out += ')';
}

void color_attribute(std::string& out, std::string_view key, const TwoColor& color) {
  attribute_start(out, key);
  append_color(out, color);
  out += '"';
}

// Opacity-like attributes are written only when they lower the opacity.
void number_if_below_one(std::string& out, std::string_view key, double value) {
  if (value < 1.0) number_attribute(out, key, value);
}

// "fill", "fill-opacity".
void write_fill(std::string& out, const std::optional<TwoColor>& fill, double fill_opacity) {
  if (!fill) return;
  color_attribute(out, "fill", *fill);
  number_if_below_one(out, "fill-opacity", fill_opacity);
}

// "stroke", "stroke-opacity", "stroke-width"; `between` writes what sorts between "stroke" and
// "stroke-opacity" (the line cap and join of a path).
template <typename Between>
void write_stroke(std::string& out, const std::optional<TwoColor>& stroke, double stroke_width,
                  double stroke_opacity, Between between) {
  if (!stroke) return;
  color_attribute(out, "stroke", *stroke);
  between();
  number_if_below_one(out, "stroke-opacity", stroke_opacity);
  number_attribute(out, "stroke-width", stroke_width);
}

void write_stroke(std::string& out, const std::optional<TwoColor>& stroke, double stroke_width,
                  double stroke_opacity) {
  write_stroke(out, stroke, stroke_width, stroke_opacity, [] {});
}

ClipKey clip_key(const ClipRect& r) {
  return {std::bit_cast<uint64_t>(r.x), std::bit_cast<uint64_t>(r.y),
          std::bit_cast<uint64_t>(r.width), std::bit_cast<uint64_t>(r.height)};
}

// A layer id may be shared by several layers (the default id is empty), so a name already
// given to another rectangle gets the first free numeric suffix instead. Ids depend only on
// the drawing order, so the same scene always gets the same ids.
std::string unique_clip_path_id(const SvgContext& context, std::string candidate) {
  if (!context.used_clip_path_ids.contains(candidate)) return candidate;
  for (uint64_t n = 2;; ++n) {
    std::string numbered = candidate + "_" + std::to_string(n);
    if (!context.used_clip_path_ids.contains(numbered)) return numbered;
  }
}

std::string clip_path_for(SvgContext& context, const std::optional<std::string>& group_id,
                          const ClipRect& rect) {
  const ClipKey key = clip_key(rect);
  if (auto found = context.clip_path_ids.find(key); found != context.clip_path_ids.end()) {
    return found->second;
  }
  std::string id;
  if (group_id) {
    // Replaced before the uniqueness check, so that two layer ids differing only in characters
    // XML cannot hold still get two ids.
    id = unique_clip_path_id(context, xml_characters(*group_id) + "_clip_path");
  } else {
    id = unique_clip_path_id(context, "clipPath" + std::to_string(context.clip_path_counter));
    ++context.clip_path_counter;
  }
  context.clip_path_ids.emplace(key, id);
  context.used_clip_path_ids.insert(id);

  SvgNode shape = SvgNode::element("rect");
  shape.set("x", format_number(rect.x));
  shape.set("y", format_number(rect.y));
  shape.set("width", format_number(rect.width));
  shape.set("height", format_number(rect.height));
  SvgNode clip_path = SvgNode::element("clipPath");
  clip_path.set("id", id);
  clip_path.children.push_back(std::move(shape));
  context.defs.push_back(std::move(clip_path));
  return id;
}

void write_element(std::string& out, SvgContext& context, const TwoElement& element);

// SVG has no number for a coordinate or size that is not finite: a shape with one is left out
// of the document rather than written as "NaN" or "inf". Path data is checked where it is
// built; groups always stay.
bool finite(double v) { return std::isfinite(v); }
bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

bool has_finite_geometry(const TwoElement::Rect& e) {
  return finite(e.x) && finite(e.y) && finite(e.width) && finite(e.height) && finite(e.rotation);
}
bool has_finite_geometry(const TwoElement::Circle& e) {
  return finite(e.cx) && finite(e.cy) && finite(e.r);
}
bool has_finite_geometry(const TwoElement::Line& e) {
  return finite(e.x1) && finite(e.y1) && finite(e.x2) && finite(e.y2);
}
bool has_finite_geometry(const TwoText& e) {
  return finite(e.x) && finite(e.y) && finite(e.rotation) && finite(e.font_size);
}
bool has_finite_geometry(const TwoElement::Image& e) {
  return finite(e.x) && finite(e.y) && finite(e.width) && finite(e.height);
}
bool has_finite_geometry(const TwoElement::Path&) { return true; }
bool has_finite_geometry(const TwoElement::Group&) { return true; }

bool is_written(const TwoElement& element) {
  return std::visit([](const auto& e) { return has_finite_geometry(e); }, element.value);
}

void write(std::string& out, SvgContext&, const TwoElement::Rect& e) {
  out += "<rect";
  write_fill(out, e.fill, e.fill_opacity);
  number_attribute(out, "height", e.height);
  number_attribute(out, "opacity", e.opacity);
  write_stroke(out, e.stroke, e.stroke_width, e.stroke_opacity);
  if (e.rotation) {
    attribute_start(out, "transform");
    out += "rotate(";
    append_number(out, *e.rotation * kDegreesPerRadian);
    out += ',';
    append_number(out, e.x + e.width * 0.5);
    out += ',';
    append_number(out, e.y + e.height * 0.5);
    out += ")\"";
  }
  number_attribute(out, "width", e.width);
  number_attribute(out, "x", e.x);
  number_attribute(out, "y", e.y);
  out += "/>";
}

void write(std::string& out, SvgContext&, const TwoElement::Circle& e) {
  out += "<circle";
  number_attribute(out, "cx", e.cx);
  number_attribute(out, "cy", e.cy);
  write_fill(out, e.fill, e.fill_opacity);
  number_attribute(out, "opacity", e.opacity);
  number_attribute(out, "r", e.r);
  write_stroke(out, e.stroke, e.stroke_width, e.stroke_opacity);
  out += "/>";
}

void write(std::string& out, SvgContext&, const TwoElement::Line& e) {
  out += "<line";
  number_attribute(out, "opacity", e.opacity);
  if (e.stroke) {
    color_attribute(out, "stroke", *e.stroke);
    number_attribute(out, "stroke-width", e.stroke_width);
  }
  number_attribute(out, "x1", e.x1);
  number_attribute(out, "x2", e.x2);
  number_attribute(out, "y1", e.y1);
  number_attribute(out, "y2", e.y2);
  out += "/>";
}

void write(std::string& out, SvgContext&, const TwoElement::Path& e) {
  out += "<path";
  text_attribute(out, "d", e.d);
  if (e.fill) {
    write_fill(out, e.fill, e.fill_opacity);
  } else {
    plain_attribute(out, "fill", "none");
  }
  number_attribute(out, "opacity", e.opacity);
  write_stroke(out, e.stroke, e.stroke_width, e.stroke_opacity, [&] {
    if (e.stroke_linecap) text_attribute(out, "stroke-linecap", *e.stroke_linecap);
    if (e.stroke_linejoin) text_attribute(out, "stroke-linejoin", *e.stroke_linejoin);
  });
  out += "/>";
}

std::string_view anchor_text(TextAnchor anchor) {
  switch (anchor) {
    case TextAnchor::Start:
      return "start";
    case TextAnchor::Middle:
      return "middle";
    case TextAnchor::End:
      return "end";
  }
  return "start";
}

std::string_view baseline_text(TextBaseline baseline) {
  switch (baseline) {
    case TextBaseline::Alphabetic:
      return "alphabetic";
    case TextBaseline::TextBeforeEdge:
      return "text-before-edge";
    case TextBaseline::Middle:
      return "middle";
    case TextBaseline::TextAfterEdge:
      return "text-after-edge";
  }
  return "alphabetic";
}

void write(std::string& out, SvgContext&, const TwoText& e) {
  out += "<text";
  plain_attribute(out, "dominant-baseline", baseline_text(e.baseline));
  color_attribute(out, "fill", e.fill);
  text_attribute(out, "font-family", e.font_family);
  number_attribute(out, "font-size", e.font_size);
  text_attribute(out, "font-style", e.font_style);
  text_attribute(out, "font-weight", e.font_weight);
  number_attribute(out, "opacity", e.opacity);
  plain_attribute(out, "text-anchor", anchor_text(e.anchor));
  if (e.rotation) {
    attribute_start(out, "transform");
    out += "rotate(";
    append_number(out, *e.rotation);
    out += ' ';
    append_number(out, e.x);
    out += ' ';
    append_number(out, e.y);
    out += ")\"";
  }
  number_attribute(out, "x", e.x);
  number_attribute(out, "y", e.y);
  out += '>';
  write_escaped(out, e.text, false);
  out += "</text>";
}

void write(std::string& out, SvgContext&, const TwoElement::Image& e) {
  out += "<image";
  number_attribute(out, "height", e.height);
  text_attribute(out, "href", e.href);
  number_attribute(out, "opacity", e.opacity);
  if (e.pixelated) plain_attribute(out, "style", "image-rendering: pixelated");
  number_attribute(out, "width", e.width);
  number_attribute(out, "x", e.x);
  number_attribute(out, "y", e.y);
  out += "/>";
}

void write(std::string& out, SvgContext& context, const TwoElement::Group& e) {
  out += "<g";
  // The group's own clip path is made before those of its children.
  if (e.clip) {
    attribute_start(out, "clip-path");
    out += "url(#";
    write_escaped(out, clip_path_for(context, e.id, *e.clip), true);
    out += ")\"";
  }
  if (e.translate || e.scale) {
    attribute_start(out, "transform");
    if (e.translate) {
      out += "translate(";
      append_number(out, e.translate->first);
      out += ',';
      append_number(out, e.translate->second);
      out += ')';
    }
    if (e.scale) {
      if (e.translate) out += ' ';
      out += "scale(";
      append_number(out, e.scale->first);
      out += ',';
      append_number(out, e.scale->second);
      out += ')';
    }
    out += '"';
  }
  if (std::none_of(e.children.begin(), e.children.end(), is_written)) {
    out += "/>";
    return;
  }
  out += '>';
  for (const TwoElement& child : e.children) {
    if (!is_written(child)) continue;
    out += '\n';
    write_element(out, context, child);
  }
  out += "\n</g>";
}

void write_element(std::string& out, SvgContext& context, const TwoElement& element) {
  std::visit([&](const auto& e) { write(out, context, e); }, element.value);
}

void write_escaped(std::string& out, std::string_view text, bool quotes) {
  append_xml_text(out, text, true, quotes);
}

void write_start_tag(std::string& out, const SvgNode& node) {
  out += '<';
  out += node.name;
  for (const auto& [key, value] : node.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    write_escaped(out, value, true);
    out += '"';
  }
}

void write_end_tag(std::string& out, std::string_view name) {
  out += "</";
  out += name;
  out += '>';
}

void write_node_to(std::string& out, const SvgNode& node) {
  if (node.is_text()) {
    write_escaped(out, node.text, false);
    return;
  }
  write_start_tag(out, node);
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const SvgNode& child : node.children) {
    if (!child.is_text()) out += '\n';
    write_node_to(out, child);
  }
  if (!node.children.back().is_text()) out += '\n';
  write_end_tag(out, node.name);
}

}  // namespace

std::string TwoColor::to_string() const {
  std::string text;
  append_color(text, *this);
  return text;
}

SvgNode& SvgNode::set(std::string_view key, std::string value) {
  if (auto found = attributes.find(key); found != attributes.end()) {
    found->second = std::move(value);
  } else {
    attributes.emplace(std::string(key), std::move(value));
  }
  return *this;
}

const std::string* SvgNode::attribute(std::string_view key) const {
  auto found = attributes.find(key);
  return found == attributes.end() ? nullptr : &found->second;
}

std::string_view SvgContext::drawn_node(size_t index) const {
  if (index >= drawn_starts.size()) return {};
  const size_t start = drawn_starts[index] + 1;  // past the line feed
  const size_t end = index + 1 < drawn_starts.size() ? drawn_starts[index + 1] : drawn.size();
  return std::string_view(drawn).substr(start, end - start);
}

void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // Fixed notation of the shortest round-trip digits: at most 309 integer digits or 324
  // fraction digits, plus sign and point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, end);
}

std::string format_number(double v) {
  std::string text;
  append_number(text, v);
  return text;
}

namespace svg {

SvgContext make_context(double width, double height) {
  SvgContext context;
  context.document = SvgNode::element("svg");
  context.document.set("xmlns", std::string(kSvgNamespace));
  context.document.set("width", format_number(width));
  context.document.set("height", format_number(height));
  context.drawing_group = SvgNode::element("g");
  context.drawing_group.set("width", format_number(width));
  context.drawing_group.set("height", format_number(height));
  return context;
}

void update_svg(SvgContext& context, const std::vector<TwoElement>& elements) {
  // A mark takes about a hundred bytes; reserving for the whole batch at once spares the
  // buffer's repeated regrowth for large layers.
  constexpr size_t kBytesPerElement = 96;
  std::string& out = context.drawn;
  if (out.capacity() - out.size() < elements.size() * kBytesPerElement) {
    out.reserve(out.size() + elements.size() * kBytesPerElement);
  }
  context.drawn_starts.reserve(context.drawn_starts.size() + elements.size());
  for (const TwoElement& element : elements) {
    if (!is_written(element)) continue;
    context.drawn_starts.push_back(out.size());
    out += '\n';
    write_element(out, context, element);
  }
}

SvgFrame write_svg_frame(const SvgContext& context, bool include_document) {
  SvgFrame frame;
  std::string& out = frame.head;
  size_t defs_bytes = 0;
  for (const SvgNode& clip_path : context.defs) defs_bytes += 96 + clip_path.children.size() * 96;
  out.reserve(defs_bytes + 256);
  if (include_document) {
    write_start_tag(out, context.document);
    out += ">\n";
  }
  if (!context.defs.empty()) {
    out += "<g>\n<defs>";
    for (const SvgNode& clip_path : context.defs) {
      out += '\n';
      write_node_to(out, clip_path);
    }
    out += "\n</defs>\n";
  }
  write_start_tag(out, context.drawing_group);
  if (context.drawn.empty()) {
    out += "/>";
  } else {
    out += '>';
    frame.tail += "\n</g>";
  }
  if (!context.defs.empty()) frame.tail += "\n</g>";
  if (include_document) {
    frame.tail += '\n';
    write_end_tag(frame.tail, context.document.name);
  }
  return frame;
}

std::string write_svg(const SvgContext& context, bool include_document) {
  const SvgFrame frame = write_svg_frame(context, include_document);
  std::string out;
  out.reserve(frame.head.size() + context.drawn.size() + frame.tail.size());
  out += frame.head;
  out += context.drawn;
  out += frame.tail;
  return out;
}

std::string write_node(const SvgNode& node) {
  std::string out;
  write_node_to(out, node);
  return out;
}

}  // namespace svg
}  // namespace orvel_core::two
