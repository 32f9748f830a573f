// Render to script: the request written as source text in one of the code formats.
#pragma once

#include <string>

#include "params.hpp"

namespace orvel_core::render_script {

// The request JSON: the record's 25 members, a null schema version replaced by the default.
json::Value request_json(const params::RenderParams& params);

// The text of the request in `format`. Synchronous and pure.
std::string render_to_script_aux(const params::RenderParams& params, params::CodeFormat format);

}  // namespace orvel_core::render_script
