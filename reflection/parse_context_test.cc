/*
 * Checks lazy location building and where errors end up. The first test counts segment calls to
 * show that a level is computed once, and only on the path of a stored error. The second stores
 * through shared, staged and redirected children of one root, then passes their errors on. The
 * last covers a root over a caller's set.
 */
#include "reflection/parse_context.h"

#include <gtest/gtest.h>

#include <string>

namespace reflection {
namespace json {
namespace {

// A segment that counts how often it is asked for.
ParseContext::Segment counted(const char* text, int& calls) {
  // The counter is captured by reference, so it must outlive the contexts that use it.
  return [text, &calls] {
    ++calls;
    return std::string(text);
  };
}

TEST(ParseContextTest, LocationIsComputedOnceAndOnlyForErrors) {
  int rootCalls = 0, keyCalls = 0, elementCalls = 0, quietCalls = 0;
  ParseRootContext root(counted("Root", rootCalls));
  EXPECT_EQ(rootCalls, 1);

  ParseContext key(counted(".libraries", keyCalls), root);
  ParseContext element(counted("[2]", elementCalls), key);
  ParseContext quiet(counted(".quiet", quietCalls), key);
  EXPECT_EQ(keyCalls + elementCalls + quietCalls, 0);

  element.storeError("first");
  // The second error reuses the cached location, so no segment runs again.
  element.storeError("second");
  EXPECT_EQ(element.getFullLocation(), "Root.libraries[2]");
  EXPECT_EQ(rootCalls, 1);
  EXPECT_EQ(keyCalls, 1);
  EXPECT_EQ(elementCalls, 1);
  // A sibling of the erring element is off its path and stays unresolved.
  EXPECT_EQ(quietCalls, 0);
  EXPECT_EQ(root.getErrors(),
            (ErrorSet{{"Root.libraries[2]", "first"}, {"Root.libraries[2]", "second"}}));
}

TEST(ParseContextTest, ErrorSetsAreSharedOrOwned) {
  ParseRootContext root([] { return std::string("R"); });
  ParseContext shared([] { return std::string(".a"); }, root);
  ParseStagingContext staging([] { return std::string(".b"); }, root);
  ErrorSet elsewhere;
  ParseContext redirected([] { return std::string(".c"); }, root, elsewhere);

  shared.storeError("x");
  shared.storeError("x");
  EXPECT_TRUE(root.hasErrors());
  EXPECT_EQ(&shared.getErrors(), &root.getErrors());

  staging.storeError("y");
  redirected.storeError("z");
  EXPECT_EQ(root.getErrors(), (ErrorSet{{"R.a", "x"}}));
  EXPECT_EQ(elsewhere, (ErrorSet{{"R.c", "z"}}));

  staging.pushToParent();
  EXPECT_EQ(root.getErrors(), (ErrorSet{{"R.a", "x"}, {"R.b", "y"}}));
  EXPECT_EQ(staging.getErrors(), (ErrorSet{{"R.b", "y"}}));

  // The set passed differs from the root's own, so its pair is inserted.
  redirected.insertAllToParent(elsewhere);
  EXPECT_EQ(root.getErrors(), (ErrorSet{{"R.a", "x"}, {"R.b", "y"}, {"R.c", "z"}}));

  // A root has no parent to pass errors to.
  root.insertAllToParent(ErrorSet{{"S", "w"}});
  EXPECT_EQ(root.getErrors().size(), 3u);
}

TEST(ParseContextTest, RootOverGivenSet) {
  ErrorSet errors;
  ParseContext root([] { return std::string("Top"); }, errors);
  // A null segment adds nothing, so this child's location is its parent's, Top.
  ParseStagingContext empty(nullptr, root);
  empty.storeError("e");
  empty.pushToParent();
  EXPECT_EQ(errors, (ErrorSet{{"Top", "e"}}));
}

}  // namespace
}  // namespace json
}  // namespace reflection
