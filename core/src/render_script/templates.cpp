/*
 * Fills the template of each code format from the request JSON, appending to one output string.
 * Several writers first reshape the request with a helper from the literal writers (resolved
 * format, Rust member order, JSX props). They then wrap a literal from emit_curly, python_call,
 * r_call, jsx_element or the Rust raw-string writers in fixed lines. Templates that write the
 * schema version raw take it from pinned_version, which faults on anything but ASCII letters,
 * digits, '.', '+' and '-'. serialize_step turns a serialisation failure into a fault with the
 * step's fixed message.
 */
#include "render_script/templates.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "fault.hpp"
#include "render_script/literals.hpp"

namespace orvel_core::render_script {

namespace {

// Where the page templates load their modules from.
constexpr std::string_view kPackageCdn = "https://unpkg.com";
constexpr std::string_view kModuleCdn = "https://esm.sh";
constexpr std::string_view kSourceRepository = "orvel-project/orvel";

// Each piece is followed by a line feed, so an empty piece gives a blank line.
void lines(std::string& out, std::initializer_list<std::string_view> text) {
  for (const auto line : text) {
    out += line;
    out += '\n';
  }
}

// True only for non-empty text of the listed characters. For example, "1.2.0-rc+3" passes, "1.2 0"
// fails on the space, and empty text fails.
bool is_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The schema version for a template that writes it raw: into a comment, an address, a bare
// shell word. Only version-like text goes there, so nothing in it can end its context.
std::string_view pinned_version(const json::Value& request, std::string_view format) {
  // A missing or non-string schema version yields an empty view, so the template writes nothing
  // where the version goes. Only a string that fails is_version_text faults.
  const json::Value* version = request.find("schema_version");
  if (version == nullptr || !version->is_string()) return {};
  const std::string& text = version->as_string();
  if (!is_version_text(text)) {
    fault("schema_version must be a version (ASCII letters, digits, '.', '+', '-') for " +
          std::string(format) + ", got " + quoted(text));
  }
  // The view points into the request's own string, so the request must outlive it. script_html and
  // script_html_react copy it into a string before moving the request away.
  return text;
}

// Serialising a JSON value or string cannot fail for the request JSON; a broken value (a
// member of the wrong kind) ends the call with the step's fixed message.
template <typename F>
void serialize_step(const char* message, F&& step) {
  // Only these two exception kinds become the fixed fault; any other exception propagates
  // unchanged.
  try {
    step();
  } catch (const std::bad_variant_access&) {
    fault(message);
  } catch (const std::logic_error&) {
    fault(message);
  }
}

// kJsonStyle at level 0 quotes every key, so the text is valid JSON. A failure ends with the
// caller's message.
void pretty_json(std::string& out, const json::Value& value, const char* message) {
  serialize_step(message, [&] { emit_curly(out, value, 0, kJsonStyle); });
}

std::string_view js_function(const json::Value& request) {
  // resolved_format gives "Raster" for a missing or non-text format, so such a request calls
  // renderToArray.
  return resolved_format(request) == "Vector" ? "renderToString" : "renderToArray";
}

// A shell word passing `text` unchanged: the double-quoted JSON text when that needs no
// escape and nothing in it expands, else one single-quoted word.
void shell_word(std::string& out, std::string_view text) {
  // A NUL byte cannot reach a program through its arguments, so the call faults before anything is
  // appended.
  if (text.find('\0') != std::string_view::npos) {
    fault("plot_id holds U+0000, which a command-line argument cannot pass");
  }
  // Double quotes suffice only when JSON quoting leaves the text as it is and bash expands nothing
  // inside: no '"', '\\', '$', '`' or control byte. Otherwise, for example a$b, the single-quoted
  // form is used.
  bool plain = true;
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`' || static_cast<unsigned char>(c) < 0x20) {
      plain = false;
      break;
    }
  }
  if (plain) {
    serialize_step("string should serialize to JSON", [&] { quoted(out, text); });
    return;
  }
  // Inside single quotes bash takes every byte literally, so only the quote itself needs care. It
  // is closed, escaped and reopened, so it's becomes 'it'\''s'.
  out += '\'';
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

// Each flag is an indented line ending in a backslash continuation, so all flags and the
// here-document marker form one command. The value is written raw, so callers pass text already
// fit to be a shell word.
void flag_line(std::string& out, std::string_view flag, std::string_view value) {
  out += "  ";
  out += flag;
  out += ' ';
  out += value;
  out += " \\\n";
}

std::string number_text(const json::Value& number) {
  std::string text;
  append_number(text, number);
  return text;
}

// A null-like float (not finite) counts as absent, so its flag is left out rather than written as
// null.
bool is_number(const json::Value* v) { return v && v->is_number() && !is_null_like(*v); }

// A non-negative signed or any unsigned integer is written in decimal. Anything else, whether
// missing, negative, float or text, falls back to 100.
std::string dimension(const json::Value* v) {
  if (v && v->is_int() && v->as_int() >= 0) return std::to_string(v->as_int());
  if (v && v->is_uint()) return std::to_string(v->as_uint());
  return "100";
}

// The Rust formats' JSON is read by serde_json, whose recursion limit of 128 stops it at the
// 128th nested array or object.
void check_serde_json_depth(const json::Value& params) {
  // nesting_depth counts the params object itself, so 127 is the deepest accepted depth.
  // serde_json stops at the 128th level.
  static constexpr std::size_t kSerdeJsonDepthLimit = 127;
  if (nesting_depth(params) > kSerdeJsonDepthLimit) {
    fault(
        "Rust's serde_json cannot read a value nested more than 127 levels deep (the "
        "RenderParams object is the first level)");
  }
}

}  // namespace

void expression_rust(std::string& out, json::Value request) {
  // The depth check runs on the reordered value that will be dumped, before anything is appended,
  // so a too-deep request faults with out unchanged.
  const json::Value params = ergonomic_render_params(std::move(request));
  check_serde_json_depth(params);
  std::string text;
  // Compact JSON keeps the expression on one line. rust_raw_json picks the '#' count and escapes
  // what rustc rejects in a literal.
  serialize_step("RenderParams JSON should serialize", [&] { params.dump_to(text); });
  out += "orvel::render(serde_json::from_str::<orvel::RenderParams>(";
  rust_raw_json(out, text);
  out += ").unwrap())\n";
}

void script_rust(std::string& out, json::Value request) {
  const json::Value params = ergonomic_render_params(std::move(request));
  check_serde_json_depth(params);
  std::string text;
  // The pretty text goes to its own buffer first because rust_raw_json needs the whole text to
  // choose its delimiter.
  pretty_json(text, params, "RenderParams JSON should pretty-print");
  lines(out, {"use orvel::{render, RenderParams};", "", "// The plot parameters, as JSON."});
  out += "let params_json = ";
  rust_raw_json(out, text);
  out += ";\n";
  lines(out, {
                 "let params: RenderParams =",
                 "    serde_json::from_str(params_json).expect(\"valid RenderParams JSON\");",
                 "",
                 "// `render` is async; `.await` it inside an async runtime.",
                 "// Returns a Vec<u8> of RGBA bytes (plus one trailing status byte).",
                 "let pixels = render(params).await;",
             });
}

namespace {

// The most brackets a Python output may nest, the call's parentheses included. CPython's
// tokenizer takes 200, but its parser stops at a fixed count of the rules it is inside, which a
// level holding an element before the nested value raises more than a bare one; 3.12 and 3.13
// stop up to a level sooner than 3.11. scripts/sweep_python_nesting.py wrote 238,608 outputs of
// every level shape the writers produce (lists and dicts; the value alone, first, after one
// element, between two or after several; every kind of element before it; runs of such levels
// innermost or outermost, alternating and random chains) at 195 to 200 brackets and compiled
// each on CPython 3.11.7, 3.12.1 and 3.13.0: every expression compiled up to 199 brackets and
// every script, whose call sits inside a function, up to 198. Each limit is a level short of
// that, as a margin.
constexpr std::size_t kExpressionPythonDeepest = 198;
constexpr std::size_t kScriptPythonDeepest = 197;

}  // namespace

void expression_python(std::string& out, const json::Value& request) {
  // Level 0: the call starts a line on its own. The script places it inside main() with the lower
  // limit instead.
  python_call(out, request, 0, kExpressionPythonDeepest);
  out += '\n';
}

void script_python(std::string& out, const json::Value& request) {
  // The version is checked before any line is written, so a non-version text faults with out
  // unchanged.
  const std::string_view version = pinned_version(request, "ScriptPython");
  lines(out, {"# /// script", "# requires-python = \">=3.12\"", "# dependencies = ["});
  out += "#     \"orvel[bindings]==";
  out += version;
  out += "\",\n";
  lines(out, {"# ]", "# ///"});
  out += "from orvel import ";
  out += resolved_format(request) == "Vector" ? "render_to_svg" : "render_to_image";
  out += '\n';
  lines(out, {"import asyncio", "", "async def main():"});
  out += "    plot = await ";
  // Level 1 indents the call's inner lines past main's body. The script limit applies because the
  // call sits inside a function.
  python_call(out, request, 1, kScriptPythonDeepest);
  out += '\n';
  lines(out, {
                 "    #plot.save(\"my_plot.png\")",
                 "    return plot",
                 "if __name__ == \"__main__\":",
                 "    asyncio.run(main())",
             });
}

void expression_r(std::string& out, const json::Value& request) {
  r_call(out, request);
  out += '\n';
}

void script_r(std::string& out, const json::Value& request) {
  // The version lands inside a double-quoted R string in a comment; is_version_text keeps quotes
  // and line feeds out of it.
  const std::string_view version = pinned_version(request, "ScriptR");
  lines(out, {"library(orvelr)", ""});
  out += "# Install with: devtools::install_github(\"";
  out += kSourceRepository;
  out += "\", subdir=\"bindings-r\", ref=\"v";
  out += version;
  out += "\")\n";
  out += "# Then, run with: Rscript render.R\n";
  out += "plot <- ";
  r_call(out, request);
  out += '\n';
}

void expression_js(std::string& out, json::Value request) {
  // Resolving the format first makes the object's format agree with the function js_function picks
  // from it.
  const json::Value params = with_resolved_format(std::move(request));
  out += js_function(params);
  out += '(';
  emit_curly(out, params, 0, kJavaScriptStyle);
  out += ")\n";
}

void script_js(std::string& out, json::Value request) {
  const json::Value params = with_resolved_format(std::move(request));
  lines(out, {"import { renderToString, renderToArray } from \"@orvel/core\";", ""});
  out += "const renderParams = ";
  emit_curly(out, params, 0, kJavaScriptStyle);
  out += ";\n\n";
  out += "const plot = await ";
  out += js_function(params);
  out += "(renderParams);\n";
}

void expression_jsx(std::string& out, json::Value request) {
  jsx_element(out, std::move(request), 0);
  out += '\n';
}

void script_react(std::string& out, json::Value request) {
  lines(out, {
                 "import React from \"react\";",
                 "import { Orvel } from \"@orvel/react\";",
                 "",
                 "export function OrvelPlot() {",
                 "  return (",
             });
  // Level 2 places the element inside the parentheses of the component's return.
  jsx_element(out, std::move(request), 2);
  out += '\n';
  lines(out, {"  );", "}"});
}

namespace {
void html_head(std::string& out) {
  lines(out, {
                 "<!DOCTYPE html>",
                 "<html lang=\"en\">",
                 "  <head>",
                 "    <meta charset=\"utf-8\" />",
                 "    <title>Orvel plot</title>",
                 "  </head>",
                 "  <body>",
             });
}
}  // namespace

void script_html(std::string& out, json::Value request) {
  const std::string version(pinned_version(request, "ScriptHtml"));
  const json::Value params = with_resolved_format(std::move(request));
  html_head(out);
  lines(out, {"    <div id=\"orvel-plot\"></div>", "    <script type=\"module\">"});
  out += "      import { renderToElement } from \"";
  out += kPackageCdn;
  out += "/@orvel/core@";
  out += version;
  out += "\";\n\n";
  out += "      const renderParams = ";
  emit_curly(out, params, 3, kHtmlJavaScriptStyle);
  out += ";\n\n";
  lines(out, {
      "      await renderToElement(renderParams, { el: \"orvel-plot\", asChild: true });",
      "    </script>",
      "  </body>",
      "</html>",
  });
}

void script_html_react(std::string& out, json::Value request) {
  const std::string version(pinned_version(request, "ScriptHtmlReact"));
  const json::Value props = jsx_props_value(std::move(request));
  // Checked before html_head, so a non-object faults with nothing written.
  if (!props.is_object()) fault("jsx_props_value returns an object");
  html_head(out);
  lines(out, {"    <div id=\"root\"></div>", "    <script type=\"module\">"});
  out += "      import { importWithMap } from \"";
  out += kPackageCdn;
  out += "/dynamic-importmap@0.1.0\";\n\n";
  lines(out, {"      const importMap = {", "        imports: {"});
  // Every entry ends with a comma because the package entry written after these four is the last
  // in the map. Each entry asks for the "?dev" build of its module path.
  const auto react_module = [&](std::string_view name, std::string_view path) {
    out += "            \"";
    out += name;
    out += "\": \"";
    out += kModuleCdn;
    out += path;
    out += "?dev\",\n";
  };
  react_module("react/jsx-runtime", "/react@19.2.0/jsx-runtime");
  react_module("react", "/react@19.2.0");
  react_module("react-dom", "/react-dom@19.2.0");
  react_module("react-dom/client", "/react-dom@19.2.0/client");
  out += "            \"@orvel/react\": \"";
  out += kPackageCdn;
  out += "/@orvel/react@";
  out += version;
  out += "\"\n";
  lines(out, {
      "        },",
      "      };",
      "      const React = await importWithMap(\"react\", importMap);",
      "      const { createRoot } = await importWithMap(\"react-dom/client\", importMap);",
      "      const { Orvel } = await importWithMap(\"@orvel/react\", importMap);",
      "      const e = React.createElement;",
      "",
      "",
      "      function MyPlot(props) {",
  });
  out += "        const renderParamsProps = ";
  // Level 5 indents the props one step past the lines of the function body.
  emit_curly(out, props, 5, kHtmlJavaScriptStyle);
  out += ";\n";
  lines(out, {
                 "",
                 "          return e(",
                 "            Orvel,",
                 "            renderParamsProps,",
                 "            null",
                 "          );",
                 "        }",
                 "",
                 "        const container = document.getElementById('root');",
                 "        const root = createRoot(container);",
                 "        root.render(e(MyPlot));",
                 "",
                 "    </script>",
                 "  </body>",
                 "</html>",
             });
}

void json_text(std::string& out, json::Value request) {
  const json::Value params = with_resolved_format(std::move(request));
  pretty_json(out, params, "RenderParams JSON should pretty-print");
}

void script_bash(std::string& out, json::Value request) {
  // Checked first because the two loops below call as_object on the request.
  if (!request.is_object()) fault("RenderParams serializes to an object");
  const std::string_view version = pinned_version(request, "ScriptBash");
  lines(out, {"#!/usr/bin/env bash", "set -euo pipefail", ""});
  out += "# Install the CLI with: cargo install orvel_cli";
  // Without a string schema version the install line pins nothing rather than ending in a bare
  // '@'.
  if (!version.empty()) {
    out += '@';
    out += version;
  }
  out += '\n';
  lines(out, {"# Then, run with: bash render.sh", "", "orvel_cli \\"});

  flag_line(out, "--output", resolved_format(request) == "Vector" ? "plot.svg" : "plot.png");
  // This flag is written only for a string version, the only case in which pinned_version returned
  // text.
  if (const json::Value* v = request.find("schema_version"); v && v->is_string()) {
    flag_line(out, "--schema-version", version);
  }
  if (const json::Value* v = request.find("format"); v && v->is_string()) {
    // The format text is passed as given, while --output above follows the resolved format.
    flag_line(out, "--graphics-format", v->as_string());
  }
  flag_line(out, "--width", dimension(request.find("width")));
  flag_line(out, "--height", dimension(request.find("height")));
  if (const json::Value* v = request.find("device_pixel_ratio"); is_number(v)) {
    flag_line(out, "--device-pixel-ratio", number_text(*v));
  }
  if (const json::Value* v = request.find("aspect_ratio_mode"); v && v->is_string()) {
    // Only ASCII capitals are lowered, so "Fit" becomes "fit"; every other byte passes unchanged.
    std::string mode = v->as_string();
    for (char& c : mode) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    flag_line(out, "--aspect-ratio-mode", mode);
  }
  if (const json::Value* v = request.find("view_mode"); v && v->is_string()) {
    flag_line(out, "--view-mode", v->as_string());
  }
  if (const json::Value* v = request.find("camera_view"); v && v->is_array()) {
    // The elements' JSON texts are joined by commas into one double-quoted word; for example,
    // [1,2.5,0] becomes "1,2.5,0".
    std::string numbers = "\"";
    for (std::size_t i = 0; i < v->array_size(); ++i) {
      if (i) numbers += ',';
      v->at(i).dump_to(numbers);
    }
    numbers += '"';
    flag_line(out, "--camera-view", numbers);
  }
  if (const json::Value* v = request.find("plot_id"); v && v->is_string()) {
    std::string word;
    shell_word(word, v->as_string());
    flag_line(out, "--plot-id", word);
  }
  // Margins come in the order left, right, top, bottom. Each flag turns the key's underscore into
  // a hyphen, so margin_top gives --margin-top.
  for (const char* side : {"left", "right", "top", "bottom"}) {
    const std::string key = std::string("margin_") + side;
    if (const json::Value* v = request.find(key); is_number(v)) {
      flag_line(out, "--margin-" + std::string(side), number_text(*v));
    }
  }
  // A quoted here-document delimiter makes bash pass the JSON lines without expansion, so '$' and
  // '`' in the data stay literal.
  out += "  <<'JSON'\n";

  // Only what the tool reads from its input: the plot and, when given, the stores.
  json::Value plot{json::Object{}};
  for (auto& [key, value] : request.as_object()) {
    if (key == "plot_type" || key == "plot_params") plot.push(key, std::move(value));
  }
  for (auto& [key, value] : request.as_object()) {
    if (key == "stores" && !value.is_null()) plot.push(key, std::move(value));
  }
  pretty_json(out, plot, "plot_type/plot_params/stores should pretty-print");
  // pretty_json ends without a line feed, so one is written before the closing marker, which must
  // stand alone on its line to end the here-document.
  out += "\nJSON\n";
}

}  // namespace orvel_core::render_script
