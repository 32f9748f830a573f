#include "render_script/render_script.hpp"

#include "fault.hpp"

namespace orvel_core::render_script {

json::Value request_json(const params::RenderParams& params) {
  json::Value out = params::to_json(params);
  for (auto& [key, value] : out.as_object()) {
    if (key == "schema_version" && value.is_null()) value = json::Value(params::kDefaultSchemaVersion);
  }
  return out;
}

std::string render_to_script_aux(const params::RenderParams& params, params::CodeFormat format) {
  if (format == params::CodeFormat::Json) return request_json(params).dump_pretty();
  fault("render to script: the " + std::string(reader::choice_name(format)) +
        " format is not available in this build");
}

}  // namespace orvel_core::render_script
