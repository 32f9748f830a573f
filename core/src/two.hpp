// The 2D shape tree that layers hand over for vector output, and the SVG scene it is written
// into. A vector render makes one `SvgContext`, every layer appends its shapes with
// `two::svg::update_svg`, and the render writes the text with `two::svg::write_svg`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel_core::two {

// A colour of the shape tree: "rgb(r, g, b)" or "rgba(r, g, b, a)" with alpha in [0, 1].
struct TwoColor {
  enum class Kind : uint8_t { Rgb, Rgba };
  Kind kind = Kind::Rgb;
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;

  static TwoColor rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b, 255}; }
  static TwoColor rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return {Kind::Rgba, r, g, b, a};
  }
  std::string to_string() const;
  friend bool operator==(const TwoColor&, const TwoColor&) = default;
};

enum class TextAnchor : uint8_t { Start = 0, Middle = 1, End = 2 };
enum class TextBaseline : uint8_t {
  Alphabetic = 0,
  TextBeforeEdge = 1,
  Middle = 2,
  TextAfterEdge = 3
};

struct TwoText {
  std::string text{};
  double x = 0.0;
  double y = 0.0;
  std::optional<double> rotation{};  // degrees, about (x, y)
  TextAnchor anchor = TextAnchor::Start;
  TextBaseline baseline = TextBaseline::Alphabetic;
  double opacity = 1.0;
  TwoColor fill{};
  double font_size = 12.0;
  std::string font_family{};
  std::string font_weight{};
  std::string font_style{};
};

struct ClipRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// One shape of the tree. Numbers are in the pixel space of the document unless an enclosing
// group's transform applies.
struct TwoElement {
  struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    std::optional<double> rotation{};  // radians, about the rectangle's centre
    double opacity = 1.0;
    std::optional<TwoColor> fill{};
    double fill_opacity = 1.0;
    std::optional<TwoColor> stroke{};
    double stroke_width = 1.0;
    double stroke_opacity = 1.0;
  };
  struct Circle {
    double cx = 0.0;
    double cy = 0.0;
    double r = 0.0;
    double opacity = 1.0;
    std::optional<TwoColor> fill{};
    double fill_opacity = 1.0;
    std::optional<TwoColor> stroke{};
    double stroke_width = 1.0;
    double stroke_opacity = 1.0;
  };
  struct Line {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double opacity = 1.0;
    std::optional<TwoColor> stroke{};
    double stroke_width = 1.0;
  };
  struct Path {
    std::string d{};
    double opacity = 1.0;
    std::optional<TwoColor> fill{};
    double fill_opacity = 1.0;
    std::optional<TwoColor> stroke{};
    double stroke_width = 1.0;
    double stroke_opacity = 1.0;
    std::optional<std::string> stroke_linejoin{};
    std::optional<std::string> stroke_linecap{};
  };
  using Text = TwoText;
  struct Group {
    std::optional<std::string> id{};  // names the group's clip path; not written itself
    std::optional<std::pair<double, double>> translate{};
    std::optional<std::pair<double, double>> scale{};
    std::optional<ClipRect> clip{};
    std::vector<TwoElement> children{};
  };
  struct Image {
    std::string href{};
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    double opacity = 1.0;
    bool pixelated = false;
  };

  using Variant = std::variant<Rect, Circle, Line, Path, Text, Group, Image>;
  Variant value;

  TwoElement(Rect v) : value(std::move(v)) {}
  TwoElement(Circle v) : value(std::move(v)) {}
  TwoElement(Line v) : value(std::move(v)) {}
  TwoElement(Path v) : value(std::move(v)) {}
  TwoElement(Text v) : value(std::move(v)) {}
  TwoElement(Group v) : value(std::move(v)) {}
  TwoElement(Image v) : value(std::move(v)) {}
};

// A node of the written SVG document: an element (name, attributes, children) or, with an
// empty name, a plain-text node. Attributes are kept in byte order of their names, which is
// the order they are written in; setting one again replaces its value.
struct SvgNode {
  std::string name{};
  std::string text{};
  std::map<std::string, std::string, std::less<>> attributes{};
  std::vector<SvgNode> children{};

  static SvgNode element(std::string name) { return SvgNode{std::move(name), {}, {}, {}}; }
  static SvgNode text_node(std::string text) { return SvgNode{{}, std::move(text), {}, {}}; }
  bool is_text() const { return name.empty(); }
  SvgNode& set(std::string_view key, std::string value);
  const std::string* attribute(std::string_view key) const;
};

// Clip rectangles are looked up bit for bit, so -0 and 0 and distinct NaNs stay apart.
using ClipKey = std::array<uint64_t, 4>;

// The scene of one vector render. Shapes are written as text as they are appended, into one
// growing buffer, rather than kept as nodes.
struct SvgContext {
  SvgNode document;       // the `svg` root
  SvgNode drawing_group;  // the attributes of the group that receives the drawn shapes
  std::string drawn;      // the text of every shape drawn at the top level, each after a line feed
  std::vector<size_t> drawn_starts;  // where each top-level shape's text starts in `drawn`
  std::vector<SvgNode> defs;         // `clipPath` elements in creation order
  std::map<ClipKey, std::string> clip_path_ids;
  uint32_t clip_path_counter = 1;
  // Every clip path id handed out, so a repeated layer id cannot name two different paths.
  std::set<std::string, std::less<>> used_clip_path_ids;

  // The text of the `index`-th top-level shape (without its leading line feed).
  std::string_view drawn_node(size_t index) const;
};

// Numbers in SVG text: the shortest decimal that reads back to the same double, never with an
// exponent; "NaN", "inf" and "-inf" for the non-finite values.
std::string format_number(double v);
// The same text appended to `out`.
void append_number(std::string& out, double v);

namespace svg {

// The context of a render `width` × `height` pixels: an `svg` root and an empty drawing group.
SvgContext make_context(double width, double height);

// Writes each element, in order, after the shapes drawn so far; clip paths go to `defs`.
// A shape whose coordinates or sizes are not all finite is left out (a group stays). Characters
// XML does not allow are written as U+FFFD in text, attribute values and ids. Never fails.
void update_svg(SvgContext& context, const std::vector<TwoElement>& elements);

// The final text: the whole document, or, without it, only the drawing group (wrapped with the
// clip path definitions when there are any). No XML declaration, no trailing line feed.
std::string write_svg(const SvgContext& context, bool include_document);

// `write_svg`'s text is `head`, then `context.drawn`, then `tail`: a caller can assemble it
// into a buffer of its own without copying the drawn elements twice.
struct SvgFrame {
  std::string head;
  std::string tail;
};
SvgFrame write_svg_frame(const SvgContext& context, bool include_document);

// The text form of one node and its subtree.
std::string write_node(const SvgNode& node);

}  // namespace svg
}  // namespace orvel_core::two
