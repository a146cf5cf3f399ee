/*
 * Unit tests for the flag helpers: splitting names into aliases, empty reads of undeclared flags,
 * and the output, columns and selector parsers. Each parser runs on a CliContext built by With, so
 * no command table is needed.
 */
#include "kxt/flag/flag.h"

#include <gtest/gtest.h>

namespace kx::kxt::flag {
namespace {

// A flag counts as set only when its value list is non-empty, so With({}) gives a context where
// every flag reads empty and unset.
CliContext With(std::map<std::string, std::vector<std::string>> values) {
  CliContext c("test", {});
  for (auto& [k, v] : values) c.SetValues(k, v, !v.empty());
  return c;
}

TEST(Flag, NamesSplitAtCommasWithOrWithoutBlanks) {
  EXPECT_EQ(Output.Names(), (std::vector<std::string>{"output", "o"}));
  EXPECT_EQ(LocalPortForward.Names(), (std::vector<std::string>{"local-port-forward", "L"}));
  EXPECT_EQ(Team.Long(), "team");
}

TEST(Flag, UndeclaredFlagsReadEmpty) {
  CliContext c("x", {"a"});
  EXPECT_EQ(c.String("team"), "");
  EXPECT_FALSE(c.Bool("force"));
  EXPECT_TRUE(c.StringSlice("project").empty());
  EXPECT_FALSE(c.IsSet("team"));
}

TEST(Flag, ParseOutput) {
  struct Case {
    std::string in;
    std::optional<OutputFormat> want;
  };
  // A case whose want is nullopt must fail with the unknown-format error. Matching ignores case,
  // as "JSON" and "Describe" show.
  for (const Case& c : std::vector<Case>{{"", OutputFormat::OutputDefault},
                                         {"default", OutputFormat::OutputDefault},
                                         {"JSON", OutputFormat::OutputJSON},
                                         {"Describe", OutputFormat::OutputDescribe},
                                         {"table", std::nullopt}}) {
    auto r = ParseOutput(With({{"output", {c.in}}}));
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "unknown output format: table");
    }
  }
}

TEST(Flag, ParseColumnsDropsRepeatsAndKeepsBlanks) {
  // "name,id,name" keeps the first "name" and drops the later one, which gives {name, id}.
  EXPECT_EQ(*ParseColumns(With({{"columns", {"name,id,name"}}})), (std::vector<std::string>{"name", "id"}));
  EXPECT_EQ(*ParseColumns(With({{"columns", {"id,id,status"}}})), (std::vector<std::string>{"id", "status"}));
  // Blanks after a comma are kept: "a, b" yields " b" with its leading space.
  EXPECT_EQ(*ParseColumns(With({{"columns", {"a, b"}}})), (std::vector<std::string>{"a", " b"}));
  EXPECT_TRUE(ParseColumns(With({}))->empty());
}

TEST(Flag, ParseSelector) {
  EXPECT_TRUE(ParseSelector(With({}))->Empty());
  auto sel = ParseSelector(With({{"selector", {"team=a,env in (x,y)"}}}));
  ASSERT_TRUE(sel);
  EXPECT_EQ(SelectorToRequirementKeys(*sel), (std::set<std::string>{"env", "team"}));
  auto bad = ParseSelector(With({{"selector", {"a=(b"}}}));
  ASSERT_FALSE(bad);
  // Only the message prefix is checked; the text after it comes from the selector parser.
  EXPECT_TRUE(bad.error().Message().starts_with("the provided selector \"a=(b\" is not valid: ")) << bad.error().Message();
}

TEST(Flag, FilterFlagsBecomeRequirements) {
  const std::map<std::string, std::string> m{{"project", "project_name"}};
  // One value becomes an equality requirement under the mapped key, and two values become an
  // in-set.
  EXPECT_EQ(ParseSelectorWithFlags(With({{"project", {"a"}}}), m)->String(), "project_name=a");
  EXPECT_EQ(ParseSelectorWithFlags(With({{"project", {"a", "b"}}}), m)->String(), "project_name in (a,b)");
  // The selector already names project_name, so adding the --project requirement is a conflict.
  auto conflict = ParseSelectorWithFlags(With({{"project", {"a"}}, {"selector", {"project_name=b"}}}), m);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(), "conflicting flag 'project' and selector 'project_name'");
  // A value that the selector syntax rejects makes the whole parse fail.
  auto bad_value = ParseSelectorWithFlags(With({{"project", {"not valid!"}}}), m);
  EXPECT_FALSE(bad_value);
}

}  // namespace
}  // namespace kx::kxt::flag
