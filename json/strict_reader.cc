#include "json/strict_reader.h"

#include "json/json_scan.h"

namespace velkor::json {

std::unique_ptr<Json::CharReader> strict_reader(int nesting_limit) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = nesting_limit;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool parse_strict(std::string_view text, Json::Value& root, std::string& errors,
                  int nesting_limit) {
  errors.clear();
  try {
    if (!strict_reader(nesting_limit)
             ->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      return false;
    }
  } catch (const Json::Exception& e) {
    // Nesting beyond the limit is thrown, not reported.
    errors = e.what();
    return false;
  }
  if (holds_json_comment(text)) {
    errors = "the document holds a comment";
    return false;
  }
  return true;
}

}  // namespace velkor::json
