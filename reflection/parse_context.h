#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>

namespace reflection {
namespace json {

// Problems found while reading, as (location, message) pairs, ordered by
// location and then message; an identical pair is kept once.
using ErrorSet = std::set<std::pair<std::string, std::string>>;

// One step of a location path such as Root.libraries[2].name. A context's
// location is computed only when an error is stored through it or one of its
// children: the segment callback runs at most once. Contexts refer to their
// parent and error set, which must outlive them; they belong to the reading
// thread and are neither copied nor moved.
class ParseContext {
 public:
  using Segment = std::function<std::string()>;

  static constexpr char UNKNOWN_KEY[] = "Unknown key";
  static constexpr char MULTIPLE_VALUES[] = "Field has multiple values";
  static constexpr char EXPECTED_STRING_KEY[] = "Invalid component entry key, expected string";
  static constexpr char EXPECTED_UINT_VALUE[] = "Expected non-negative integer";
  static constexpr char EXPECTED_INT_VALUE[] = "Expected integer";
  static constexpr char EXPECTED_FLOAT_VALUE[] = "Expected floating-point number";
  static constexpr char EXPECTED_DOUBLE_VALUE[] = "Expected double-precision floating-point number";
  static constexpr char EXPECTED_STRING_VALUE[] = "Expected string value";
  static constexpr char EXPECTED_BOOL_VALUE[] = "Expected boolean value";
  static constexpr char EXPECTED_ENUM_VALUE[] = "Expected enum name";
  static constexpr char VALUE_OUT_OF_RANGE[] = "Value out of range";
  static constexpr char EXPECTED_OBJECT[] = "Expected object";
  static constexpr char EXPECTED_ARRAY[] = "Expected array";
  static constexpr char CANT_CREATE_COMPONENT[] = "Can't create component of this type";
  static constexpr char CANT_UPDATE_COMPONENT[] = "Can't update component of this type";
  static constexpr char INVALID_ENUM_VALUE[] = "Invalid enum value";

  // A root: the location is segment(), computed at once.
  ParseContext(Segment segment, ErrorSet& errors);
  // A child sharing the parent's error set.
  ParseContext(Segment segment, ParseContext& parent);
  // A child storing into `errors`.
  ParseContext(Segment segment, ParseContext& parent, ErrorSet& errors);

  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;

  void storeError(const std::string& message);
  const std::string& getFullLocation();
  bool hasErrors() const { return !errors->empty(); }
  const ErrorSet& getErrors() const { return *errors; }
  // Inserts every pair of `set` into the parent's error set; a root has no
  // parent and ignores the call.
  void insertAllToParent(const ErrorSet& set);

 private:
  bool resolved;
  std::string location;
  Segment segment;
  ParseContext* parent;
  ErrorSet* errors;
};

namespace detail {
// Holds an error set that must exist before the ParseContext base that
// refers to it is constructed.
struct OwnedErrorSet {
  ErrorSet ownErrors;
};
}  // namespace detail

// A root context with an error set of its own.
class ParseRootContext : private detail::OwnedErrorSet, public ParseContext {
 public:
  explicit ParseRootContext(Segment segment);
};

// Collects errors privately until its owner decides whether to pass them on.
class ParseStagingContext : private detail::OwnedErrorSet, public ParseContext {
 public:
  ParseStagingContext(Segment segment, ParseContext& parent);

  // Copies the collected errors into the parent's set; keeps its own.
  void pushToParent();
};

}  // namespace json
}  // namespace reflection
