/*
 * Tests the rJSON rendering, the two sorters and the listing of an ambiguous server against exact
 * text. Srv builds a server whose ID is "id-" plus its host name and whose project defaults to
 * "p". Printed output is caught with gtest's capture helpers.
 */
#include "kxt/servers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/shellwords/shellwords.h"

namespace kx::kxt {
namespace {

client::sdk::Server Srv(std::string host, std::string team, std::vector<std::string> services,
                        std::string project = "p") {
  client::sdk::Server s;
  s.Hostname = std::move(host);
  s.TeamName = std::move(team);
  s.ID.id = "id-" + s.Hostname;
  s.ProjectName = std::move(project);
  s.Services = std::move(services);
  return s;
}

TEST(Rjson, EntriesPerService) {
  auto doc = nlohmann::json::parse(renderConnections(
      {Srv("web", "team", {"ssh", "rdp"}), Srv("up", "team", {"SSH", "vnc"}), Srv("a b", "o'brien", {"ssh"}),
       Srv("h-1.example", "team", {"ssh"}), Srv("-oProxyCommand=id", "--config-file=/x", {"ssh"})},
      "https://host.example:8443/v1?x=1"));
  const auto& o = doc["Objects"];
  ASSERT_EQ(o.size(), 5u);
  // Seven services give five objects, because "SSH" and "vnc" add none. web's ssh entry comes
  // before its rdp entry, as listed.
  EXPECT_EQ(o[0]["Type"], "TerminalConnection");  // the services' order
  EXPECT_EQ(o[0]["CustomCommand"], "/usr/local/bin/kxt ssh --team=team -- web");
  EXPECT_EQ(o[0]["TerminalConnectionType"], "CustomTerminal");
  EXPECT_FALSE(o[0].contains("URL"));
  EXPECT_EQ(o[1]["Type"], "WebConnection");
  EXPECT_EQ(o[1]["URL"], "kestrix://host.example:8443/t/team/a/web/rdp?x=1");
  EXPECT_FALSE(o[1].contains("CustomCommand"));
  // A single quote inside a word is closed, escaped within double quotes, then reopened.
  EXPECT_EQ(o[2]["CustomCommand"], "/usr/local/bin/kxt ssh '--team=o'\"'\"'brien' -- 'a b'");
  EXPECT_EQ(o[3]["CustomCommand"], "/usr/local/bin/kxt ssh --team=team -- h-1.example");
  // Names that begin with "-" stay operands however the shell splits the line.
  auto words = shellwords::Split(o[4]["CustomCommand"].get<std::string>());
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"/usr/local/bin/kxt", "ssh", "--team=--config-file=/x", "--",
                                              "-oProxyCommand=id"}));
  // The key order of one ssh entry, read through ordered_json so the order in the text is kept.
  std::vector<std::string> keys;
  const auto one = nlohmann::ordered_json::parse(renderConnections({Srv("w", "t", {"ssh"})}, "https://h"));
  for (const auto& el : one["Objects"][0].items()) keys.push_back(el.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Display Name", "Type", "ID", "Name", "CustomCommand",
                                            "TerminalConnectionType"}));
  EXPECT_EQ(renderConnections({}, "https://h"), "{\n  \"Objects\": []\n}");
}

TEST(Sorters, ByProjectThenHost) {
  std::vector<client::sdk::Server> s = {Srv("b", "t", {}, "p2"), Srv("z", "t", {}, "p1"), Srv("a", "t", {}, "p2")};
  defaultSorter(s);
  // Project p1 sorts first, then p2's hosts a and b.
  EXPECT_EQ(s[0].Hostname + s[1].Hostname + s[2].Hostname, "zab");
  std::vector<client::sdk::Project> p(3);
  p[0].TeamName = "b", p[0].Name = "a";
  p[1].TeamName = "a", p[1].Name = "z";
  p[2].TeamName = "a", p[2].Name = "B";
  projectSorter(p);
  // Byte order puts uppercase "B" before "z" within team a.
  EXPECT_EQ(p[0].Name + p[1].Name + p[2].Name, "Bza");
}

TEST(MultipleServersFound, ListsEveryCandidateBetweenHeadingAndHint) {
  const SystemTime now = SystemTime{} + std::chrono::hours(1000);
  auto a = Srv("web", "t", {}, "p1");
  a.LastSeen.time = now - std::chrono::seconds(150);
  auto b = Srv("web", "t", {}, "p2");
  b.AltNames = {"w1", "w2"};
  b.LastSeen.time = now - std::chrono::seconds(60);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MultipleServersFound({a, b}, now);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Each printServer call adds one blank line to stderr, so two candidates give two line feeds
  // between the heading and the hint.
  EXPECT_EQ(err, "Multiple servers found:\n\n\nReference servers by ID or a more specific name\n");
  // Ages of 150 and 60 seconds show as 3m0s and 1m0s. Alt names appear only for the second server.
  EXPECT_EQ(out,
            "\tName: \tweb\n\t\tId: \t\tid-web\n\t\tProject: \tp1\n\t\tLastSeen: \t3m0s ago\n"
            "\tName: \tweb\n\t\tId: \t\tid-web\n\t\tAlt Names:      w1, w2\n\t\tProject: \tp2\n"
            "\t\tLastSeen: \t1m0s ago\n");
}

}  // namespace
}  // namespace kx::kxt
