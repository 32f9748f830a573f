#include "two.hpp"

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
    id = unique_clip_path_id(context, *group_id + "_clip_path");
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
  if (e.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const TwoElement& child : e.children) {
    out += '\n';
    write_element(out, context, child);
  }
  out += "\n</g>";
}

void write_element(std::string& out, SvgContext& context, const TwoElement& element) {
  std::visit([&](const auto& e) { write(out, context, e); }, element.value);
}

// True when `text` holds a character that `write_escaped` replaces; one plain pass over long
// texts such as path data (a set search per character costs a call each).
bool needs_escaping(std::string_view text, bool quotes) {
  bool found = false;
  for (const char c : text) {
    found |= c == '&' || c == '<' || c == '>' || (quotes && (c == '"' || c == '\''));
  }
  return found;
}

void write_escaped(std::string& out, std::string_view text, bool quotes) {
  if (!needs_escaping(text, quotes)) {
    out += text;
    return;
  }
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quotes) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\'':
        if (quotes) {
          out += "&apos;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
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
    context.drawn_starts.push_back(out.size());
    out += '\n';
    write_element(out, context, element);
  }
}

std::string write_svg(const SvgContext& context, bool include_document) {
  std::string out;
  size_t defs_bytes = 0;
  for (const SvgNode& clip_path : context.defs) defs_bytes += 96 + clip_path.children.size() * 96;
  out.reserve(context.drawn.size() + defs_bytes + 256);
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
    out += context.drawn;
    out += "\n</g>";
  }
  if (!context.defs.empty()) out += "\n</g>";
  if (include_document) {
    out += '\n';
    write_end_tag(out, context.document.name);
  }
  return out;
}

std::string write_node(const SvgNode& node) {
  std::string out;
  write_node_to(out, node);
  return out;
}

}  // namespace svg
}  // namespace orvel_core::two
