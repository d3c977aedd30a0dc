/*
 * Turns text into JsonCpp values and back for the tests; the line form cuts at newlines and hands
 * each piece to the whole-text parse, so a bad line surfaces as the same exception.
 */
#include "support/JsonText.h"

#include <memory>
#include <stdexcept>

namespace qavra::test {

Json::Value parseJsonText(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error("malformed JSON: " + errors + "in: " + text.substr(0, 2000));
    return value;
}

std::vector<Json::Value> parseJsonLines(const std::string& text) {
    std::vector<Json::Value> values;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // Two newlines in a row give end == start, a blank line, which adds no value.
        if (end > start) values.push_back(parseJsonText(text.substr(start, end - start)));
    }
    return values;
}

std::string toJsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace qavra::test
