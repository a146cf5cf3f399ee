/*
 * Checks the printers against exact output: column pruning with IsColumnEmpty, padded table cells
 * and the warning for an unknown column on standard error, and the describe block with its leading
 * keys, sorted remainder and dropped empty fields.
 */
#include "kxt/printer/printer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_value.h"

namespace kx::kxt::printer {
namespace {

TEST(Printer, EmptyListColumnsArePrunedButEmptyStringsKept) {
  std::vector<FieldMap> data = {
      {Text("name", "a"), List("tags", {}), Text("note", "")},
      {Text("name", "b"), List("tags", {}), Text("note", "")},
  };
  // "missing" is held by no record and every "tags" list is empty, so both drop out; "note" stays
  // because an empty text is not an empty column.
  auto cols = PruneCols(data, {"name", "tags", "note", "missing"}, IsColumnEmpty);
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"name", "note"}));
  // The widest cell in "name" is "NAME" at 4 characters, plus 4 blanks, so every cell is 8 wide.
  EXPECT_EQ(Column(data, {"name"}, true), "NAME    \na       \nb       \n");
  EXPECT_EQ(PruneCols({}, {"name"}, IsColumnEmpty).error().Message(), "input data list is empty");
  EXPECT_TRUE(PruneCols(data, {"tags"}, IsColumnEmpty)->empty());
}

TEST(Printer, ColumnTableGolden) {
  std::vector<FieldMap> data = {
      {Text("username", "alice"), Text("team", "team"), Text("status", "(default) Valid for 1h0m0s")},
      {Text("username", ""), Text("team", "other-team"), Text("status", "Never used")},
  };
  // Widths come from the widest cell plus 4: "username" 8+4=12, "other-team" 10+4=14, the status
  // text 26+4=30.
  EXPECT_EQ(Column(data, {"username", "team", "status"}, true),
            "USERNAME    TEAM          STATUS                        \n"
            "alice       team          (default) Valid for 1h0m0s    \n"
            "            other-team    Never used                    \n");
  testing::internal::CaptureStderr();
  std::string t = Column(data, {"team", "nosuch"}, false);
  // Each record lacking the column warns once, so two records give two identical lines.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: invalid col: nosuch\nwarning: invalid col: nosuch\n");
  EXPECT_EQ(t, "team              \nother-team        \n");  // the empty cells pad too
}

TEST(Printer, DescribeLeadsWithNameHostnameIdThenSortedNonEmpty) {
  JsonValue labels(nlohmann::json{{"b", "2"}, {"a", 1}});
  std::string id = "i-1";
  FieldMap m = {Text("os", "linux"), Map("labels", labels), Text("id", "42"), Text("name", ""), Text("empty", ""),
                Named("project", &id, nullptr), Bool("managed", false)};
  // Name and id lead unindented, and the empty name still prints; "empty" is dropped; the rest
  // follow indented in key order, and the map prints with its keys sorted.
  EXPECT_EQ(Describe({m}), "name: \nid: 42\n  labels: {\"a\":1,\"b\":\"2\"}\n  managed: false\n  os: linux\n"
                           "  project: i-1\n\n\n");
  EXPECT_EQ(Describe({}), "");
  EXPECT_TRUE(IsColumnEmpty(Map("m", JsonValue(nlohmann::json::object()))));
  EXPECT_FALSE(IsColumnEmpty(Text("t", "")));
}

}  // namespace
}  // namespace kx::kxt::printer
