/*
 * Builds the request JSON from the render parameters and passes it to the writer of the chosen
 * code format. request_json turns a failed serialisation into a fault with a fixed message,
 * requires an object, and fills a null schema version with the default. render_to_script_aux then
 * appends the whole text of one format to a fresh string and returns it.
 */
#include "render_script/render_script.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "fault.hpp"
#include "render_script/templates.hpp"

namespace orvel_core::render_script {

json::Value request_json(const params::RenderParams& params) {
  json::Value out;
  // Both caught exception kinds end in the same fault, so a caller sees one message whatever kind
  // of member broke serialisation.
  try {
    out = params::to_json(params);
  } catch (const std::bad_variant_access&) {
    fault("RenderParams should serialize to JSON");
  } catch (const std::logic_error&) {
    fault("RenderParams should serialize to JSON");
  }
  if (!out.is_object()) fault("RenderParams serializes to an object");
  // Only a null schema_version is replaced. A string one passes unchanged, even one that is not
  // version-like; the writers that pin the version check it later.
  for (auto& [key, value] : out.as_object()) {
    if (key == "schema_version" && value.is_null()) {
      value = json::Value(params::kDefaultSchemaVersion);
    }
  }
  return out;
}

std::string render_to_script_aux(const params::RenderParams& params, params::CodeFormat format) {
  using F = params::CodeFormat;
  json::Value request = request_json(params);
  std::string out;
  // Each case moves the request at most once and then breaks, so no branch reads a moved-from
  // value. The Python and R writers take it by reference instead.
  switch (format) {
    case F::ExpressionRust: expression_rust(out, std::move(request)); break;
    case F::ScriptRust: script_rust(out, std::move(request)); break;
    case F::ExpressionPython: expression_python(out, request); break;
    case F::ScriptPython: script_python(out, request); break;
    case F::ExpressionR: expression_r(out, request); break;
    case F::ScriptR: script_r(out, request); break;
    case F::ExpressionJs: expression_js(out, std::move(request)); break;
    case F::ScriptJs: script_js(out, std::move(request)); break;
    case F::ExpressionJsx: expression_jsx(out, std::move(request)); break;
    case F::ScriptReact: script_react(out, std::move(request)); break;
    case F::ScriptHtml: script_html(out, std::move(request)); break;
    case F::ScriptHtmlReact: script_html_react(out, std::move(request)); break;
    case F::Json: json_text(out, std::move(request)); break;
    case F::ScriptBash: script_bash(out, std::move(request)); break;
  }
  return out;
}

}  // namespace orvel_core::render_script
