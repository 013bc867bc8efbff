#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <string_view>

// jsoncpp's strict mode, set up in one place for every reader of a document
// that another program or the download service wrote.
namespace velkor::json {

// The nesting jsoncpp's strict mode allows by default.
constexpr int kStrictNestingLimit = 1000;

// A reader in jsoncpp's strict mode: no comments, the root an object or an
// array, duplicate names refused, nothing but white space after the value.
// It throws Json::Exception past `nesting_limit` levels; note that it still
// lets a comment through after a value inside an object (holds_json_comment
// finds those). For a caller that reads many values with one reader.
std::unique_ptr<Json::CharReader> strict_reader(int nesting_limit = kStrictNestingLimit);

// Reads `text` as one strict document into `root`, comments refused
// everywhere and jsoncpp's exceptions caught. False with the reason in
// `errors`: jsoncpp's message, the exception's, or "the document holds a
// comment".
bool parse_strict(std::string_view text, Json::Value& root, std::string& errors,
                  int nesting_limit = kStrictNestingLimit);

}  // namespace velkor::json
