#pragma once
#include <json/json.h>

#include <string>
#include <vector>

namespace qavra::test {

// Strict JSON parse; throws std::runtime_error, naming the error and the text, on malformed text (inside a
// test body that fails the test).
Json::Value parseJsonText(const std::string& text);
// One value per line, strict on every complete line. A last line without its newline is left out: a writer may
// be in the middle of it.
std::vector<Json::Value> parseJsonLines(const std::string& text);
// One line, no indentation.
std::string toJsonText(const Json::Value& value);

}  // namespace qavra::test
