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

// Opacity-like attributes are written only when they lower the opacity.
void set_if_below_one(SvgNode& node, std::string_view key, double value) {
  if (value < 1.0) node.set(key, format_number(value));
}

void set_fill(SvgNode& node, const std::optional<TwoColor>& fill, double fill_opacity) {
  if (!fill) return;
  node.set("fill", fill->to_string());
  set_if_below_one(node, "fill-opacity", fill_opacity);
}

void set_stroke(SvgNode& node, const std::optional<TwoColor>& stroke, double stroke_width,
                double stroke_opacity) {
  if (!stroke) return;
  node.set("stroke-width", format_number(stroke_width));
  node.set("stroke", stroke->to_string());
  set_if_below_one(node, "stroke-opacity", stroke_opacity);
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

SvgNode build_node(SvgContext& context, const TwoElement& element);

SvgNode build(SvgContext&, const TwoElement::Rect& e) {
  SvgNode node = SvgNode::element("rect");
  node.set("x", format_number(e.x));
  node.set("y", format_number(e.y));
  node.set("width", format_number(e.width));
  node.set("height", format_number(e.height));
  node.set("opacity", format_number(e.opacity));
  set_fill(node, e.fill, e.fill_opacity);
  set_stroke(node, e.stroke, e.stroke_width, e.stroke_opacity);
  if (e.rotation) {
    node.set("transform", "rotate(" + format_number(*e.rotation * kDegreesPerRadian) + "," +
                              format_number(e.x + e.width * 0.5) + "," +
                              format_number(e.y + e.height * 0.5) + ")");
  }
  return node;
}

SvgNode build(SvgContext&, const TwoElement::Circle& e) {
  SvgNode node = SvgNode::element("circle");
  node.set("cx", format_number(e.cx));
  node.set("cy", format_number(e.cy));
  node.set("r", format_number(e.r));
  node.set("opacity", format_number(e.opacity));
  set_fill(node, e.fill, e.fill_opacity);
  set_stroke(node, e.stroke, e.stroke_width, e.stroke_opacity);
  return node;
}

SvgNode build(SvgContext&, const TwoElement::Line& e) {
  SvgNode node = SvgNode::element("line");
  node.set("x1", format_number(e.x1));
  node.set("y1", format_number(e.y1));
  node.set("x2", format_number(e.x2));
  node.set("y2", format_number(e.y2));
  node.set("opacity", format_number(e.opacity));
  if (e.stroke) {
    node.set("stroke-width", format_number(e.stroke_width));
    node.set("stroke", e.stroke->to_string());
  }
  return node;
}

SvgNode build(SvgContext&, const TwoElement::Path& e) {
  SvgNode node = SvgNode::element("path");
  node.set("opacity", format_number(e.opacity));
  node.set("d", e.d);
  if (e.fill) {
    set_fill(node, e.fill, e.fill_opacity);
  } else {
    node.set("fill", "none");
  }
  if (e.stroke) {
    set_stroke(node, e.stroke, e.stroke_width, e.stroke_opacity);
    if (e.stroke_linejoin) node.set("stroke-linejoin", *e.stroke_linejoin);
    if (e.stroke_linecap) node.set("stroke-linecap", *e.stroke_linecap);
  }
  return node;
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

SvgNode build(SvgContext&, const TwoText& e) {
  SvgNode node = SvgNode::element("text");
  node.set("x", format_number(e.x));
  node.set("y", format_number(e.y));
  node.set("text-anchor", std::string(anchor_text(e.anchor)));
  node.set("dominant-baseline", std::string(baseline_text(e.baseline)));
  node.set("opacity", format_number(e.opacity));
  node.set("fill", e.fill.to_string());
  node.set("font-size", format_number(e.font_size));
  node.set("font-family", e.font_family);
  node.set("font-weight", e.font_weight);
  node.set("font-style", e.font_style);
  if (e.rotation) {
    node.set("transform", "rotate(" + format_number(*e.rotation) + " " + format_number(e.x) + " " +
                              format_number(e.y) + ")");
  }
  node.children.push_back(SvgNode::text_node(e.text));
  return node;
}

SvgNode build(SvgContext&, const TwoElement::Image& e) {
  SvgNode node = SvgNode::element("image");
  node.set("x", format_number(e.x));
  node.set("y", format_number(e.y));
  node.set("width", format_number(e.width));
  node.set("height", format_number(e.height));
  node.set("href", e.href);
  node.set("opacity", format_number(e.opacity));
  if (e.pixelated) node.set("style", "image-rendering: pixelated");
  return node;
}

SvgNode build(SvgContext& context, const TwoElement::Group& e) {
  SvgNode node = SvgNode::element("g");
  std::string transform;
  if (e.translate) {
    transform = "translate(" + format_number(e.translate->first) + "," +
                format_number(e.translate->second) + ")";
  }
  if (e.scale) {
    if (!transform.empty()) transform += ' ';
    transform +=
        "scale(" + format_number(e.scale->first) + "," + format_number(e.scale->second) + ")";
  }
  if (!transform.empty()) node.set("transform", std::move(transform));
  // The group's own clip path is made before those of its children.
  if (e.clip) node.set("clip-path", "url(#" + clip_path_for(context, e.id, *e.clip) + ")");
  for (const TwoElement& child : e.children) node.children.push_back(build_node(context, child));
  return node;
}

SvgNode build_node(SvgContext& context, const TwoElement& element) {
  return std::visit([&](const auto& e) { return build(context, e); }, element.value);
}

void write_escaped(std::string& out, std::string_view text, bool quotes) {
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
  std::string text = kind == Kind::Rgb ? "rgb(" : "rgba(";
  text += std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b);
  if (kind == Kind::Rgba) text += ", " + opacity_text(static_cast<double>(a) / 255.0);
  text += ')';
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

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of the shortest round-trip digits: at most 309 integer digits or 324
  // fraction digits, plus sign and point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

namespace svg {

SvgContext make_context(double width, double height) {
  SvgContext context;
  context.document = SvgNode::element("svg");
  context.document.set("xmlns", std::string(kSvgNamespace));
  context.document.set("width", format_number(width));
  context.document.set("height", format_number(height));
  context.group = SvgNode::element("g");
  context.group.set("width", format_number(width));
  context.group.set("height", format_number(height));
  return context;
}

void update_svg(SvgContext& context, const std::vector<TwoElement>& elements) {
  // Nested groups are built into their own nodes, so the current group is only appended to.
  SvgNode group = std::exchange(context.group, SvgNode::element("g"));
  for (const TwoElement& element : elements) group.children.push_back(build_node(context, element));
  context.group = std::move(group);
}

std::string write_svg(const SvgContext& context, bool include_document) {
  // Written in place rather than assembled as a tree, to avoid copying the whole scene.
  std::string out;
  if (include_document) {
    write_start_tag(out, context.document);
    out += ">\n";
  }
  if (context.defs.empty()) {
    write_node_to(out, context.group);
  } else {
    out += "<g>\n<defs>";
    for (const SvgNode& clip_path : context.defs) {
      out += '\n';
      write_node_to(out, clip_path);
    }
    out += "\n</defs>\n";
    write_node_to(out, context.group);
    out += "\n</g>";
  }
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
