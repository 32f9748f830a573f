// The expressions and script files of the code formats, filled from the request JSON.
//
// Each writer appends its whole text (ending with a line feed) to `out`. Writers whose
// template carries the schema version in a comment, address or bare word check first that
// it is version-like text and fail otherwise.
#pragma once

#include <string>

#include "json.hpp"

namespace orvel_core::render_script {

void expression_rust(std::string& out, json::Value request);
void script_rust(std::string& out, json::Value request);
void expression_python(std::string& out, const json::Value& request);
void script_python(std::string& out, const json::Value& request);
void expression_r(std::string& out, const json::Value& request);
void script_r(std::string& out, const json::Value& request);
void expression_js(std::string& out, json::Value request);
void script_js(std::string& out, json::Value request);
void expression_jsx(std::string& out, json::Value request);
void script_react(std::string& out, json::Value request);
void script_html(std::string& out, json::Value request);
void script_html_react(std::string& out, json::Value request);
// Pretty JSON of the request with its resolved format; no line feed after it.
void json_text(std::string& out, json::Value request);
void script_bash(std::string& out, json::Value request);

}  // namespace orvel_core::render_script
