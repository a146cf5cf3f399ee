// Enrollment commands: through the browser, or with an enrollment token.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"
#include "kxt/cli.h"
#include "kxt/commands.h"
#include "kxt/interaction/interaction.h"
#include "kxt/kxtui.h"
#include "lib/log/logger.h"
#include "localkx/enroll/enroll.h"

namespace kx::kxt {

namespace enroll = localkx::enroll;
using localkx::state::TeamPtr;

namespace {

// The session seen by the enrollment procedures.
class enrollUI final : public enroll::UI {
 public:
  // Every method just forwards to the kxtui it holds by reference, so that kxtui must outlive this
  // object; both command functions below declare it first for that reason.
  explicit enrollUI(kxtui& ui) : ui_(ui) {}
  void AddAccountUpdateState(enroll::AddAccountStatus status) override {
    ui_.AddAccountUpdateState(status);
  }
  Result<client::sdk::Options> ClientOptions(const Context& ctx) override { return ui_.ClientOptions(ctx); }
  void OpenUrl(const std::string& url, const std::string& purpose) override { ui_.OpenUrl(url, purpose); }
  // Returns the state by value, a copy of the one kxtui keeps, so changes made to the returned
  // state do not reach kxtui's copy.
  Result<localkx::state::State> StateIgnoreOptions() override {
    KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui_.StateIgnoreOptions());
    return *st;
  }
  Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(const std::string& url) override {
    return ui_.EnrollmentClient(url);
  }

 private:
  kxtui& ui_;
};

}  // namespace

Result<std::string> PlatformURL(const std::string& given) {
  if (given.empty()) return std::string(kDefaultPlatformURL);
  const std::string hint =
      fmt::format("{} is not a platform URL kxt can use; write it as https://HOST[:PORT]", Quote(given));
  auto url = enroll::MungePlatformURL(given);
  if (!url) return url.error().Wrap(hint);
  // "host:port" reads as the scheme "host" followed by an opaque text, which
  // the transport would only refuse later with its own wording.
  if (!url->starts_with("https://") && !url->starts_with("http://")) {
    std::string scheme = url->substr(0, url->find(':'));
    return Errorf("{} reads as the scheme of the URL, and only http and https are served", Quote(scheme)).Wrap(hint);
  }
  return url;
}

// The token is base64url text of a JSON object: "u" holds the platform URL and "s" holds base64url
// text of an inner object with the secret "s" and the team "t". The member helper maps a missing
// or non-string member to "", so a token without "u" ends up with an empty URL, which PlatformURL
// turns into the default.
Result<EnrollmentToken> parseClientEnrollmentToken(const std::string& text) {
  auto member = [](const nlohmann::json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  KX_ASSIGN_OR_RETURN(std::string outer_text, Base64URLDecode(text));
  auto outer = ParseJSONOrDiscarded(outer_text);
  if (outer.is_discarded() || !outer.is_object()) return Error("invalid enrollment token: not a JSON object");
  KX_ASSIGN_OR_RETURN(std::string secret_text, Base64URLDecode(member(outer, "s")));
  auto secret = ParseJSONOrDiscarded(secret_text);
  if (secret.is_discarded() || !secret.is_object()) return Error("invalid enrollment token secret: not a JSON object");
  return EnrollmentToken{member(secret, "s"), member(secret, "t"), member(outer, "u")};
}

// Existence is checked first so that a missing file gives a plain ENOENT error, which is also
// logged at debug level. A failing existence check (ec set) counts as missing.
Result<EnrollmentToken> loadEnrollmentToken(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    Error e = PathError("stat", path, ENOENT);
    log::WithFields({{"path", path}, {"error", e}}).Debug("Could not load token from file");
    return e;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return PathError("open", path, errno);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // Whitespace is trimmed at both ends, so a trailing newline in the file does not break base64
  // decoding. A file holding only whitespace is parsed as "".
  size_t b = s.find_first_not_of(" \t\r\n\v\f"), e = s.find_last_not_of(" \t\r\n\v\f");
  return parseClientEnrollmentToken(b == std::string::npos ? "" : s.substr(b, e - b + 1));
}

// Unless --force is given, a team already matching the hint and URL must be confirmed and removed
// before enrolling again. A lookup error or no match both skip straight to enrollment.
Result<void> enrollFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  if (!c.Args().empty()) return Error("enroll takes no arguments");
  const std::string hint = c.String("team");
  KX_ASSIGN_OR_RETURN(std::string url, PlatformURL(c.String("url")));
  if (!c.Bool("force")) {
    auto existing = ui.findTeam(hint, url);
    if (existing && *existing) {
      KX_TRY(waitForConfirmation(
          ctx, interaction::User().ConfirmWithWarning(ctx, "Your client is already enrolled in this team. Re-enroll?"),
          "re-enrollment"));
      KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.StateIgnoreOptions());
      // The old team is removed before enroll::Exec runs, so a failed enrollment afterwards leaves
      // the client without that team.
      KX_TRY(removeTeamByID(ctx, *st, *existing, false));
    }
  }
  enrollUI eui(ui);
  KX_ASSIGN_OR_RETURN(TeamPtr team,
                      enroll::Exec(ctx, eui, {hint, url, c.Bool("default"), c.Bool("force")}));
  std::printf("Enrolled Device: user=%s team=%s\n", team->User.c_str(), team->Name.c_str());
  return Ok();
}

// Needs --token or --token-file; if both are given --token wins, and the file is neither read nor
// removed.
Result<void> fleetEnrollTokenFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  if (!c.Args().empty()) return Error("enroll takes no arguments");
  if (!c.IsSet("token") && !c.IsSet("token-file")) return Error("one of --token or --token-file must be specified");
  EnrollmentToken tok;
  if (c.IsSet("token")) {
    KX_ASSIGN_OR_RETURN(tok, parseClientEnrollmentToken(c.String("token")));
  } else {
    const std::string path = c.String("token-file");
    KX_ASSIGN_OR_RETURN(tok, loadEnrollmentToken(path));
    std::error_code ec;
    // A load or parse failure returns before this line, so only a file that yielded a token is
    // removed.
    std::filesystem::remove(path, ec);  // consumed once read, whatever follows
  }
  // The token's URL goes through the same checks as --url; an empty one becomes the default.
  KX_ASSIGN_OR_RETURN(std::string url, PlatformURL(tok.url));
  enrollUI eui(ui);
  KX_TRY(enroll::ExecToken(ctx, eui, {tok.team, url, c.Bool("default"), tok.secret}));
  std::printf("Enrolled Userless Device: team=%s\n", tok.team.c_str());
  return Ok();
}

}  // namespace kx::kxt
