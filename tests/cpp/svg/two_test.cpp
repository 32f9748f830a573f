/*
 * Tests the SVG scene writer. It covers number and color text, one element per shape kind with
 * attributes in alphabetical order and defaults left out, and clip paths shared or freshly named
 * in the defs block. It also covers escaping and replacement of characters XML cannot hold, and
 * the dropping of shapes with non-finite geometry. Each test makes a context with make_context,
 * adds layers with update_svg after those already drawn, and reads back through drawn_node, defs,
 * write_node or write_svg. The node_text and attribute helpers pull a single drawn node and one
 * value from its start tag.
 */
#include "two.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_core::two {
namespace {

using Group = TwoElement::Group;

// The text of the single node that `element` adds to an empty scene.
std::string node_text(const TwoElement& element) {
  SvgContext context = svg::make_context(100, 100);
  svg::update_svg(context, {element});
  // A fresh context per call means the element must yield exactly one drawn node; a group counts
  // as one, children included.
  EXPECT_EQ(context.drawn_starts.size(), 1u);
  return std::string(context.drawn_node(0));
}

// The value of attribute `key` in the start tag of `node`, if it has one.
std::optional<std::string> attribute(std::string_view node, std::string_view key) {
  // Only the start tag is searched; values write '>' as &gt;, so the first '>' really ends it and
  // text content cannot match.
  const std::string_view tag = node.substr(0, node.find('>'));
  // The leading space keeps a key from matching the end of a longer name, so "opacity" does not
  // find the value of "fill-opacity".
  const std::string needle = " " + std::string(key) + "=\"";
  const size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + needle.size();
  // The value runs to the next double quote; values write '"' as &quot;, so this is the closing
  // one.
  return std::string(tag.substr(start, tag.find('"', start) - start));
}

TEST(SvgNumbers, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  // Each number is the shortest text that reads back as the same double, written in full: 1e21
  // gets all 21 zeros and 0.1 + 0.2 keeps 17 significant digits, while NaN and the infinities get
  // words.
  const std::vector<Case> cases = {
      {100.0, "100"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;

  // The smallest subnormal, written without exponent, is a long run of zeros ending in 5 that must
  // still parse back to the same value.
  const std::string tiny = format_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  // The largest double comes out as a plain integer, with neither exponent nor point.
  const std::string huge = format_number(std::numeric_limits<double>::max());
  EXPECT_EQ(huge.find_first_of("e."), std::string::npos);
  EXPECT_EQ(std::strtod(huge.c_str(), nullptr), std::numeric_limits<double>::max());
}

TEST(TwoColor, WritesRgbAndRgbaWithFourDecimalAlpha) {
  // Alpha is the byte over 255 to four places: 128 gives 0.5020 and 255 gives 1.0000; without
  // alpha the rgb form is used.
  EXPECT_EQ(TwoColor::rgb(255, 0, 0).to_string(), "rgb(255, 0, 0)");
  EXPECT_EQ(TwoColor::rgba(1, 2, 3, 128).to_string(), "rgba(1, 2, 3, 0.5020)");
  EXPECT_EQ(TwoColor::rgba(1, 2, 3, 255).to_string(), "rgba(1, 2, 3, 1.0000)");
  EXPECT_EQ(TwoColor::rgba(1, 2, 3, 0).to_string(), "rgba(1, 2, 3, 0.0000)");
}

TEST(SvgScene, EmptySceneIsThreeLineDocumentOrBareGroup) {
  const SvgContext context = svg::make_context(100, 100);
  // The document form wraps the group in an svg root with the size and namespace, one tag per
  // line; the bare form is only the group, self-closed when empty.
  EXPECT_EQ(svg::write_svg(context, true),
            "<svg height=\"100\" width=\"100\" xmlns=\"http://www.w3.org/2000/svg\">\n"
            "<g height=\"100\" width=\"100\"/>\n"
            "</svg>");
  EXPECT_EQ(svg::write_svg(context, false), "<g height=\"100\" width=\"100\"/>");
}

TEST(SvgScene, EmptyElementListLeavesGroupUnchanged) {
  SvgContext context = svg::make_context(30, 20);
  // No elements means no drawn nodes and no defs, so the bare group stays as make_context built
  // it.
  svg::update_svg(context, {});
  EXPECT_EQ(svg::write_svg(context, false), "<g height=\"20\" width=\"30\"/>");
  EXPECT_TRUE(context.defs.empty());
}

TEST(SvgScene, WritesEachShape) {
  struct Case {
    const char* name;
    TwoElement element;
    std::string text;
  };
  // Defaults are left out: fill-opacity and stroke-opacity appear only when not one, and stroke
  // attributes only with a stroke. Rect rotation is in radians, written in degrees about the
  // rect's centre, so pi/2 on a 10 by 20 rect at the origin gives rotate(90,5,10); text rotation
  // is already in degrees and turns about the text point. A path without fill gets fill="none" and
  // drops linejoin and linecap when unstroked. Groups write translate before scale.
  const std::vector<Case> cases = {
      {"rect fill without fill-opacity",
       TwoElement::Rect{.x = 0,
                        .y = 0,
                        .width = 10,
                        .height = 20,
                        .fill = TwoColor::rgb(255, 0, 0),
                        .fill_opacity = 1},
       R"s(<rect fill="rgb(255, 0, 0)" height="20" opacity="1" width="10" x="0" y="0"/>)s"},
      {"rect fill-opacity below one",
       TwoElement::Rect{.x = 0,
                        .y = 0,
                        .width = 10,
                        .height = 20,
                        .fill = TwoColor::rgb(255, 0, 0),
                        .fill_opacity = 0.5},
       R"s(<rect fill="rgb(255, 0, 0)" fill-opacity="0.5" height="20" opacity="1" width="10" x="0" y="0"/>)s"},
      {"rect stroke and rotation",
       TwoElement::Rect{.x = 0,
                        .y = 0,
                        .width = 10,
                        .height = 20,
                        .rotation = std::numbers::pi / 2,
                        .opacity = 0.25,
                        .stroke = TwoColor::rgba(0, 0, 255, 128),
                        .stroke_width = 2,
                        .stroke_opacity = 0.75},
       R"s(<rect height="20" opacity="0.25" stroke="rgba(0, 0, 255, 0.5020)" stroke-opacity="0.75" stroke-width="2" transform="rotate(90,5,10)" width="10" x="0" y="0"/>)s"},
      {"rect no fill, stroke opacity of one left out",
       TwoElement::Rect{.x = 1,
                        .y = 2,
                        .width = 3,
                        .height = 4,
                        .stroke = TwoColor::rgb(0, 0, 0),
                        .stroke_width = 1,
                        .stroke_opacity = 1},
       R"s(<rect height="4" opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" width="3" x="1" y="2"/>)s"},
      {"circle",
       TwoElement::Circle{.cx = 5,
                          .cy = 6,
                          .r = 1.5,
                          .opacity = 1,
                          .fill = TwoColor::rgb(1, 2, 3),
                          .fill_opacity = 0.5,
                          .stroke = TwoColor::rgb(4, 5, 6),
                          .stroke_width = 0.5,
                          .stroke_opacity = 0.2},
       R"s(<circle cx="5" cy="6" fill="rgb(1, 2, 3)" fill-opacity="0.5" opacity="1" r="1.5" stroke="rgb(4, 5, 6)" stroke-opacity="0.2" stroke-width="0.5"/>)s"},
      {"line",
       TwoElement::Line{.x1 = 0,
                        .y1 = 1,
                        .x2 = 2,
                        .y2 = 3,
                        .opacity = 0.5,
                        .stroke = TwoColor::rgb(9, 9, 9),
                        .stroke_width = 3},
       R"s(<line opacity="0.5" stroke="rgb(9, 9, 9)" stroke-width="3" x1="0" x2="2" y1="1" y2="3"/>)s"},
      {"line without stroke", TwoElement::Line{.x1 = 0, .y1 = 1, .x2 = 2, .y2 = 3, .opacity = 1},
       R"s(<line opacity="1" x1="0" x2="2" y1="1" y2="3"/>)s"},
      {"path without fill or stroke ignores linejoin",
       TwoElement::Path{
           .d = "M0 0L1 1", .opacity = 1, .stroke_linejoin = "round", .stroke_linecap = "butt"},
       R"s(<path d="M0 0L1 1" fill="none" opacity="1"/>)s"},
      {"path with stroke, linejoin and linecap",
       TwoElement::Path{.d = "M0 0Z",
                        .opacity = 1,
                        .fill = TwoColor::rgb(1, 1, 1),
                        .fill_opacity = 0.5,
                        .stroke = TwoColor::rgb(2, 2, 2),
                        .stroke_width = 1.25,
                        .stroke_opacity = 0.5,
                        .stroke_linejoin = "round",
                        .stroke_linecap = "square"},
       R"s(<path d="M0 0Z" fill="rgb(1, 1, 1)" fill-opacity="0.5" opacity="1" stroke="rgb(2, 2, 2)" stroke-linecap="square" stroke-linejoin="round" stroke-opacity="0.5" stroke-width="1.25"/>)s"},
      {"text with rotation and escaped content",
       TwoText{.text = "a<b & \"c\" 'd'",
               .x = 3,
               .y = 4,
               .rotation = 90,
               .anchor = TextAnchor::Middle,
               .baseline = TextBaseline::TextAfterEdge,
               .opacity = 1,
               .fill = TwoColor::rgb(0, 0, 0),
               .font_size = 12,
               .font_family = "Nimbus Sans",
               .font_weight = "bold",
               .font_style = "italic"},
       "<text dominant-baseline=\"text-after-edge\" fill=\"rgb(0, 0, 0)\" font-family=\"Nimbus "
       "Sans\" font-size=\"12\" font-style=\"italic\" font-weight=\"bold\" opacity=\"1\" "
       "text-anchor=\"middle\" transform=\"rotate(90 3 4)\" x=\"3\" y=\"4\">a&lt;b &amp; \"c\" "
       "'d'</text>"},
      {"image pixelated",
       TwoElement::Image{.href = "data:image/png;base64,AAAA",
                         .x = 1,
                         .y = 2,
                         .width = 3,
                         .height = 4,
                         .opacity = 0.5,
                         .pixelated = true},
       R"s(<image height="4" href="data:image/png;base64,AAAA" opacity="0.5" style="image-rendering: pixelated" width="3" x="1" y="2"/>)s"},
      {"image not pixelated", TwoElement::Image{.href = "x", .width = 3, .height = 4, .opacity = 1},
       R"s(<image height="4" href="x" opacity="1" width="3" x="0" y="0"/>)s"},
      {"attribute values escaped", TwoElement::Path{.d = "<&>\"'", .opacity = 1},
       R"s(<path d="&lt;&amp;&gt;&quot;&apos;" fill="none" opacity="1"/>)s"},
      {"group without transform or clip", Group{.children = {TwoElement::Circle{.r = 1}}},
       "<g>\n<circle cx=\"0\" cy=\"0\" opacity=\"1\" r=\"1\"/>\n</g>"},
      {"group with translate then scale",
       Group{.translate = std::pair{1.5, 2.0}, .scale = std::pair{3.0, -1.0}},
       R"s(<g transform="translate(1.5,2) scale(3,-1)"/>)s"},
      {"group with scale only", Group{.scale = std::pair{2.0, 2.0}},
       R"s(<g transform="scale(2,2)"/>)s"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_text(c.element), c.text) << c.name;
}

TEST(SvgScene, TextRotationKeepsDegreesAndBaselineNames) {
  // Each baseline writes its hyphenated name; a text with nothing else set writes
  // text-anchor="start" and no transform.
  const std::vector<std::pair<TextBaseline, std::string>> baselines = {
      {TextBaseline::Alphabetic, "alphabetic"},
      {TextBaseline::TextBeforeEdge, "text-before-edge"},
      {TextBaseline::Middle, "middle"},
      {TextBaseline::TextAfterEdge, "text-after-edge"}};
  for (const auto& [baseline, name] : baselines) {
    SvgContext context = svg::make_context(10, 10);
    svg::update_svg(context, {TwoText{.text = "t", .baseline = baseline}});
    EXPECT_EQ(attribute(context.drawn_node(0), "dominant-baseline"), name);
    EXPECT_EQ(attribute(context.drawn_node(0), "text-anchor"), "start");
    EXPECT_EQ(attribute(context.drawn_node(0), "transform"), std::nullopt);
  }
}

// With no id the clip path gets an automatic clipPathN id; a given id becomes the clip path's id
// with _clip_path appended.
Group clipped_group(std::optional<std::string> id, ClipRect clip,
                    std::vector<TwoElement> children = {}) {
  return Group{.id = std::move(id), .clip = clip, .children = std::move(children)};
}

TEST(SvgScene, GroupsWithTheSameRectangleShareOneClipPath) {
  SvgContext context = svg::make_context(200, 100);
  // Clip paths are matched by rectangle across update_svg calls, so group b reuses the one made
  // for a and takes its id a_clip_path.
  svg::update_svg(context, {clipped_group("a", {0, 0, 10, 10})});
  svg::update_svg(context, {clipped_group("b", {0, 0, 10, 10})});
  ASSERT_EQ(context.defs.size(), 1u);
  EXPECT_EQ(*context.defs[0].attribute("id"), "a_clip_path");
  // With the document flag, defs come first inside an outer group, ahead of the drawing group that
  // carries the size.
  EXPECT_EQ(svg::write_svg(context, true),
            "<svg height=\"100\" width=\"200\" xmlns=\"http://www.w3.org/2000/svg\">\n"
            "<g>\n"
            "<defs>\n"
            "<clipPath id=\"a_clip_path\">\n"
            "<rect height=\"10\" width=\"10\" x=\"0\" y=\"0\"/>\n"
            "</clipPath>\n"
            "</defs>\n"
            "<g height=\"100\" width=\"200\">\n"
            "<g clip-path=\"url(#a_clip_path)\"/>\n"
            "<g clip-path=\"url(#a_clip_path)\"/>\n"
            "</g>\n"
            "</g>\n"
            "</svg>");
}

TEST(SvgScene, WithoutDocumentClipPathsComeBeforeTheDrawingGroup) {
  SvgContext context = svg::make_context(50, 40);
  svg::update_svg(context,
                  {clipped_group("layer", {5, 5, 40, 30}, {TwoElement::Line{.x2 = 1, .y2 = 1}})});
  // The bare form keeps the same outer group around defs and drawing, only without the svg root.
  EXPECT_EQ(svg::write_svg(context, false),
            "<g>\n"
            "<defs>\n"
            "<clipPath id=\"layer_clip_path\">\n"
            "<rect height=\"30\" width=\"40\" x=\"5\" y=\"5\"/>\n"
            "</clipPath>\n"
            "</defs>\n"
            "<g height=\"40\" width=\"50\">\n"
            "<g clip-path=\"url(#layer_clip_path)\">\n"
            "<line opacity=\"1\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"1\"/>\n"
            "</g>\n"
            "</g>\n"
            "</g>");
}

TEST(SvgScene, AutomaticClipPathIdsCountOnlyNewRectangles) {
  SvgContext context = svg::make_context(100, 100);
  // Only new rectangles take a number: the third group repeats the first's rectangle and reuses
  // clipPath1, and after two new rectangles the counter reads 3.
  svg::update_svg(context, {clipped_group(std::nullopt, {0, 0, 10, 10}),
                            clipped_group(std::nullopt, {0, 0, 20, 20}),
                            clipped_group(std::nullopt, {0, 0, 10, 10})});
  ASSERT_EQ(context.defs.size(), 2u);
  EXPECT_EQ(*context.defs[0].attribute("id"), "clipPath1");
  EXPECT_EQ(*context.defs[1].attribute("id"), "clipPath2");
  EXPECT_EQ(attribute(context.drawn_node(2), "clip-path"), "url(#clipPath1)");
  EXPECT_EQ(context.clip_path_counter, 3u);
}

TEST(SvgScene, ParentClipPathIsDefinedBeforeItsChildren) {
  SvgContext context = svg::make_context(100, 100);
  // The parent's clip path goes into defs before its child's.
  svg::update_svg(context, {clipped_group("outer", {0, 0, 100, 100},
                                          {clipped_group("inner", {10, 10, 5, 5})})});
  ASSERT_EQ(context.defs.size(), 2u);
  EXPECT_EQ(*context.defs[0].attribute("id"), "outer_clip_path");
  EXPECT_EQ(*context.defs[1].attribute("id"), "inner_clip_path");
  // drawn_node(0) is the outer group; skipping its first line leaves the inner group's start tag
  // at the front for attribute.
  EXPECT_EQ(
      attribute(context.drawn_node(0).substr(context.drawn_node(0).find('\n') + 1), "clip-path"),
      "url(#inner_clip_path)");
}

// Layers that share an id (the default id is empty) but clip to different rectangles must
// not produce two clip paths with one id: the second would silently clip to the first's area.
TEST(SvgScene, SharedLayerIdsWithDifferentRectanglesGetDistinctClipPathIds) {
  SvgContext context = svg::make_context(100, 100);
  // A taken id gets the first free suffix from _2 up, so the empty id yields _clip_path,
  // _clip_path_2 and _clip_path_3, while the repeated 20 by 20 rectangle reuses _clip_path_2.
  svg::update_svg(context, {clipped_group("", {0, 0, 10, 10})});
  svg::update_svg(context, {clipped_group("", {0, 0, 20, 20})});
  svg::update_svg(context, {clipped_group("", {0, 0, 30, 30})});
  svg::update_svg(context, {clipped_group("", {0, 0, 20, 20})});
  svg::update_svg(context, {clipped_group("p", {1, 1, 1, 1}), clipped_group("p", {2, 2, 2, 2})});
  // A later group whose own name is taken by a suffixed id still gets a fresh one.
  svg::update_svg(context,
                  {clipped_group("p_clip_path", {3, 3, 3, 3}), clipped_group("p", {3, 3, 4, 4})});

  std::vector<std::string> ids;
  for (const SvgNode& clip_path : context.defs) ids.push_back(*clip_path.attribute("id"));
  // The last group named p finds p_clip_path and p_clip_path_2 taken and lands on p_clip_path_3;
  // p_clip_path_clip_path came from the group literally named p_clip_path.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"_clip_path", "_clip_path_2", "_clip_path_3", "p_clip_path",
                                      "p_clip_path_2", "p_clip_path_clip_path", "p_clip_path_3"}));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The repeated rectangle reuses its own clip path.
  EXPECT_EQ(attribute(context.drawn_node(3), "clip-path"), "url(#_clip_path_2)");
  // Node 1 is the first 20 by 20 group, so it and node 3 point at the same clip path.
  EXPECT_EQ(attribute(context.drawn_node(1), "clip-path"), "url(#_clip_path_2)");
}

TEST(SvgScene, ClipRectanglesAreComparedBitForBit) {
  SvgContext context = svg::make_context(100, 100);
  // Rectangles match only bit for bit: 0.0 and -0.0 get separate clip paths, while the two NaNs
  // made the same way share one, three in all.
  svg::update_svg(context, {clipped_group(std::nullopt, {0.0, 0, 1, 1}),
                            clipped_group(std::nullopt, {-0.0, 0, 1, 1}),
                            clipped_group(std::nullopt, {std::nan(""), 0, 1, 1}),
                            clipped_group(std::nullopt, {std::nan(""), 0, 1, 1})});
  ASSERT_EQ(context.defs.size(), 3u);
  // The -0.0 and NaN coordinates are written as "-0" and "NaN".
  EXPECT_EQ(svg::write_node(context.defs[1].children[0]),
            R"s(<rect height="1" width="1" x="-0" y="0"/>)s");
  EXPECT_EQ(svg::write_node(context.defs[2].children[0]),
            R"s(<rect height="1" width="1" x="NaN" y="0"/>)s");
}

TEST(SvgScene, LaterLayersComeAfterEarlierOnes) {
  SvgContext context = svg::make_context(10, 10);
  // Layers from each call follow those already drawn, and drawn_node counts across calls, so node
  // 2 is the second circle of the second call.
  svg::update_svg(context, {TwoElement::Circle{.r = 1}});
  svg::update_svg(context, {TwoElement::Circle{.r = 2}, TwoElement::Circle{.r = 3}});
  ASSERT_EQ(context.drawn_starts.size(), 3u);
  EXPECT_EQ(attribute(context.drawn_node(0), "r"), "1");
  EXPECT_EQ(attribute(context.drawn_node(2), "r"), "3");
}

TEST(SvgScene, TextChildrenAreWrittenInlineAndUtf8Unchanged) {
  // A text child follows its parent's start tag with no newline, element children each start a new
  // line, and UTF-8 bytes pass through as given.
  SvgNode node = SvgNode::element("g");
  SvgNode text = SvgNode::element("text");
  text.children.push_back(
      SvgNode::text_node("Gr\xc3\xb6\xc3\x9f"
                         "e \xf0\x9f\x98\x80"));
  node.children.push_back(text);
  node.children.push_back(SvgNode::text_node("tail"));
  EXPECT_EQ(svg::write_node(node),
            "<g>\n<text>Gr\xc3\xb6\xc3\x9f"
            "e \xf0\x9f\x98\x80</text>tail</g>");
}

// U+FFFD, as the writer puts it in place of what XML cannot hold.
constexpr std::string_view kFffd = "\xef\xbf\xbd";

TEST(SvgText, CharactersXmlCannotHoldBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r(kFffd);
  // U+FFFD replaces NUL and the other controls besides tab, LF and CR, plus U+FFFE, U+FFFF,
  // encoded surrogates and bad UTF-8. Bad sequences give one replacement per offending byte, so a
  // three-byte lead with only one continuation gives two, but an encoded surrogate gives just one.
  const std::vector<Case> cases = {
      {std::string("a\0b", 3), "a" + r + "b"},
      {"\x01\x08\x0b\x0c\x0e\x1b\x1f", r + r + r + r + r + r + r},
      {"\xef\xbf\xbe|\xef\xbf\xbf", r + "|" + r},  // U+FFFE, U+FFFF
      {"\xed\xa0\x80|\xed\xbf\xbf", r + "|" + r},  // encoded lone surrogates, one each
      {"\x80|\xc3|\xe2\x82|\xf5\x80\x80\x80", r + "|" + r + "|" + r + r + "|" + r + r + r + r},
      {"\xc0\xaf|\xe0\x80\xaf", r + r + "|" + r + r + r},  // overlong forms
      {"\xf4\x90\x80\x80", r + r + r + r},                 // above U+10FFFF
      // Kept byte for byte: tab, line feed, carriage return, DEL, C1 controls, non-characters
      // other than U+FFFE and U+FFFF, U+FFFD itself, the last code point.
      {"\t\n\r\x7f\xc2\x85\xef\xb7\x90\xef\xbf\xbd\xf4\x8f\xbf\xbf",
       "\t\n\r\x7f\xc2\x85\xef\xb7\x90\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"Gr\xc3\xb6\xc3\x9f"
       "e \xe4\xb8\xad \xf0\x9f\x98\x80",
       "Gr\xc3\xb6\xc3\x9f"
       "e \xe4\xb8\xad \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // Text content and attribute values share these rules, checked through the text and
    // font-family of a text element.
    const std::string text = node_text(TwoText{.text = c.in});
    EXPECT_EQ(text.substr(text.find('>') + 1), c.out + "</text>") << c.in;
    const std::string attr = node_text(TwoText{.font_family = c.in});
    EXPECT_EQ(attribute(attr, "font-family"), c.out) << c.in;
  }
  // Markup is escaped around replaced characters; quotes only in attribute values.
  const std::string mixed = node_text(TwoText{.text = "<\x01&\"'>", .font_family = "\"\x02'"});
  EXPECT_EQ(attribute(mixed, "font-family"), "&quot;" + r + "&apos;");
  // '>' is escaped in text content just like '<'.
  EXPECT_EQ(mixed.substr(mixed.find('>') + 1), "&lt;" + r + "&amp;\"'&gt;</text>");
}

TEST(SvgText, LongPlainRunsAroundEscapesAreCopiedWhole) {
  // Plain runs of every length around a block of the writer's scan, before and after what it
  // must replace or escape.
  const std::string r(kFffd);
  // The tail ends with a tab, a control that must be kept, so kept controls after the escapes are
  // checked too.
  for (const std::size_t before : {0, 1, 31, 32, 33, 64, 100}) {
    for (const std::size_t after : {0, 5, 32, 70}) {
      SCOPED_TRACE(std::to_string(before) + " " + std::to_string(after));
      const std::string head(before, 'a');
      const std::string tail = std::string(after, '7') + "\t";
      // Between the runs: a '<' to escape, a control to replace, a quote escaped only in
      // attributes, and a two-byte UTF-8 letter kept as is.
      const std::string d = head + "<\x01\"\xc3\xa9" + tail;
      const std::string node = node_text(TwoElement::Path{.d = d, .opacity = 1});
      EXPECT_EQ(attribute(node, "d"), head + "&lt;" + r + "&quot;\xc3\xa9" + tail);
      const std::string text = node_text(TwoText{.text = d});
      EXPECT_EQ(text.substr(text.find('>') + 1),
                head + "&lt;" + r + "\"\xc3\xa9" + tail + "</text>");
    }
  }
}

TEST(SvgText, LayerIdsXmlCannotHoldGiveDistinctWellFormedClipPathIds) {
  SvgContext context = svg::make_context(100, 100);
  // Ids are cleaned before the suffix is added, so both "a" ids with a control become "a" plus
  // U+FFFD and the second takes _2; the ids in defs keep markup raw, and it is escaped only when
  // written.
  svg::update_svg(context,
                  {clipped_group("a\x01", {0, 0, 1, 1}), clipped_group("a\x02", {0, 0, 2, 2}),
                   clipped_group("\"<&>\xff", {0, 0, 3, 3})});
  const std::string r(kFffd);
  std::vector<std::string> ids;
  for (const SvgNode& clip_path : context.defs) ids.push_back(*clip_path.attribute("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a" + r + "_clip_path", "a" + r + "_clip_path_2",
                                           "\"<&>" + r + "_clip_path"}));
  // In the clip-path reference the id is escaped inside url(#...).
  EXPECT_EQ(attribute(context.drawn_node(1), "clip-path"), "url(#a" + r + "_clip_path_2)");
  EXPECT_EQ(attribute(context.drawn_node(2), "clip-path"),
            "url(#&quot;&lt;&amp;&gt;" + r + "_clip_path)");
  // The full document writes the defs id escaped as well.
  const std::string text = svg::write_svg(context, true);
  EXPECT_NE(text.find("<clipPath id=\"&quot;&lt;&amp;&gt;" + r + "_clip_path\">"),
            std::string::npos);
}

TEST(SvgScene, ShapesWithNonFiniteGeometryAreLeftOut) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Every field set here is geometry, rotation or font size; a NaN or infinite value in any of
  // them drops the whole shape.
  const std::vector<TwoElement> left_out = {
      TwoElement::Rect{.x = nan},
      TwoElement::Rect{.y = inf},
      TwoElement::Rect{.width = -inf},
      TwoElement::Rect{.height = nan},
      TwoElement::Rect{.width = 1, .height = 1, .rotation = inf},
      TwoElement::Circle{.cx = nan},
      TwoElement::Circle{.cy = -inf},
      TwoElement::Circle{.r = inf},
      TwoElement::Line{.x1 = nan},
      TwoElement::Line{.y1 = inf},
      TwoElement::Line{.x2 = -inf},
      TwoElement::Line{.y2 = nan},
      TwoText{.text = "t", .x = inf},
      TwoText{.text = "t", .y = nan},
      TwoText{.text = "t", .rotation = nan},
      TwoText{.text = "t", .font_size = inf},
      TwoElement::Image{.x = nan},
      TwoElement::Image{.height = inf},
  };
  for (const TwoElement& element : left_out) {
    SvgContext context = svg::make_context(10, 10);
    // The finite circle after the dropped shape is still drawn, and as node 0.
    svg::update_svg(context, {element, TwoElement::Circle{.r = 1}});
    ASSERT_EQ(context.drawn_starts.size(), 1u);
    EXPECT_EQ(context.drawn_node(0), R"s(<circle cx="0" cy="0" opacity="1" r="1"/>)s");
  }

  // In a group the finite shapes stay in order; a group left with none is written empty.
  SvgContext context = svg::make_context(10, 10);
  svg::update_svg(context,
                  {Group{.children = {TwoElement::Circle{.r = 1}, TwoElement::Circle{.cx = nan},
                                      TwoElement::Circle{.r = 2}}},
                   clipped_group("g", {0, 0, 5, 5}, {TwoElement::Rect{.x = inf}})});
  ASSERT_EQ(context.drawn_starts.size(), 2u);
  EXPECT_EQ(context.drawn_node(0),
            "<g>\n"
            R"s(<circle cx="0" cy="0" opacity="1" r="1"/>)s"
            "\n"
            R"s(<circle cx="0" cy="0" opacity="1" r="2"/>)s"
            "\n</g>");
  // The emptied clipped group is still drawn, self-closed, with its clip-path reference.
  EXPECT_EQ(context.drawn_node(1), R"s(<g clip-path="url(#g_clip_path)"/>)s");
}

}  // namespace
}  // namespace orvel_core::two
