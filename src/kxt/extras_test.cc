/*
 * Table test of RewriteURLInvocation: the separate and "=" forms of --url become the hidden
 * handler command, while a bare --url, a --url after a subcommand and a lone program name are left
 * as they are.
 */
#include "kxt/extras.h"

#include <gtest/gtest.h>

namespace kx::kxt {
namespace {

TEST(ExtrasTest, URLInvocationBecomesTheHandlerCommand) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"kxt", "--url", "kestrix://h/t/x/a/w/ssh"}, {"kxt", "_url_handler", "kestrix://h/t/x/a/w/ssh"}},
      {{"kxt", "--url=kestrix://h/t/x/a/w/ssh"}, {"kxt", "_url_handler", "kestrix://h/t/x/a/w/ssh"}},
      {{"kxt", "--url"}, {"kxt", "_url_handler"}},  // the handler then asks for its one argument
      {{"kxt", "enroll", "--url", "https://x"}, {"kxt", "enroll", "--url", "https://x"}},
      {{"kxt"}, {"kxt"}},
  };
  // Each case works on a copy, so the input stays intact for the failure message.
  for (auto& c : cases) {
    V got = c.in;
    RewriteURLInvocation(got);
    EXPECT_EQ(got, c.want) << c.in.size();
  }
}

}  // namespace
}  // namespace kx::kxt
