/*
 * Renders host-key warnings and runs password and keyboard-interactive prompts over a
 * consoleInteraction. That interaction either reads the terminal through a ConsolePrompter or,
 * with no terminal, logs warnings and refuses every question. ConsoleAuthenticationEntry picks a
 * fixed banner for each HostkeyPromptStatus and adds "Offending ... file:line" lines from the
 * matched known_hosts entries. Only a new host is put to a yes/no question; every other status
 * returns a fixed verdict. The password and keyboard-interactive callbacks loop through prompt,
 * read and checker until the checker accepts or a read or check fails.
 */
#include "localkx/sshclient/console.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "lib/log/logger.h"
#include "localkx/sshclient/debug.h"
#include "utils/utils.h"

namespace kx::localkx::sshclient {

namespace {

// Border line printed through {0} above and below each banner's title line, so every banner opens
// with the same three-line frame.
constexpr const char* kFrame = "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n";

// Used for a changed key, a changed key type, a changed IP key and the DNS-spoof fallbacks; fp is
// printed on its own line, followed by a full stop.
std::string ChangedBanner(const std::string& type, const std::string& fp) {
  return fmt::format(
      "{0}@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n{0}"
      "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
      "Someone could be eavesdropping on you right now (person-in-the-middle attack)!\n"
      "It is also possible that a host key has just been changed.\n"
      "The fingerprint for the {1} key sent by the remote host is\n{2}.\n",
      kFrame, type, fp);
}

std::string RevokedBanner(const std::string& type, const std::string& host) {
  return fmt::format(
      "{0}@       WARNING: REVOKED HOST KEY DETECTED!               @\n{0}"
      "The {1} host key for {2} is marked as revoked.\n"
      "This could mean that a stolen key is being used to\n"
      "impersonate this host.\n",
      kFrame, type, host);
}

// state completes the sentence "the key for the corresponding IP address <addr> <state>", e.g. "is
// unchanged" or "is unknown".
std::string SpoofBanner(const std::string& type, const std::string& host, const std::string& addr,
                        const std::string& state) {
  return fmt::format(
      "{0}@       WARNING: POSSIBLE DNS SPOOFING DETECTED!          @\n{0}"
      "The {1} host key for {2} has changed,\n"
      "and the key for the corresponding IP address {3}\n"
      "{4}. This could either mean that\n"
      "DNS SPOOFING is happening or the IP address for the host\n"
      "and its host key have changed at the same time.\n",
      kFrame, type, host, addr, state);
}

std::string InvalidCertBanner(const std::string& host) {
  return fmt::format(
      "{0}@        WARNING: CERTIFICATE INVALID!                    @\n{0}"
      "This means that the key the host {1} presented was not signed\n"
      "by the CA that it claimed to be signed by.\n"
      "This could be malicious\n",
      kFrame, host);
}

std::string Offending(const std::string& type, const sshutils::KnownHost& e) {
  return fmt::format("Offending {} key in {}:{}\n", type, e.File(), e.Line());
}
std::string OffendingIP(const std::string& type, const sshutils::KnownHost& e) {
  return fmt::format("Offending {} key for IP in {}:{}\n", type, e.File(), e.Line());
}

// Keeps at most the first n bytes, e.g. Trunc("example.org", 7) == "example"; a shorter string
// comes back whole.
std::string Trunc(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Strips whitespace at both ends, then lowercases, so " YES\n" becomes "yes"; the unsigned char
// casts keep isspace and tolower defined for bytes above 127.
std::string TrimLower(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  s.erase(0, i);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Info-level logger writing to stderr, built once on first call by the static initialiser and
// never destroyed, so the prompter can keep the pointer for the whole process.
log::Logger& PrompterLogger() {
  static log::Logger* l = [] {
    auto* lg = new log::Logger();
    lg->SetLevel(log::Level::kInfo);
    lg->SetOutput(log::StderrOutput());
    return lg;
  }();
  return *l;
}

}  // namespace

// The Write result is dropped, so a failed write to the console does not stop the prompt flow.
void RealConsoleInteraction::Warn(const std::string& text) { (void)prompt_->Console->Write(text); }

// Repeats until the answer, after trimming and lowercasing, is exactly "yes" or "no"; a read error
// ends the loop and is returned instead of a verdict.
Result<bool> RealConsoleInteraction::YesNo() {
  for (;;) {
    auto line = ReadEcho();
    if (!line) {
      dbg().Debugf("error: {}\n", line.error().Message());
      return line.error();
    }
    std::string a = TrimLower(*line);
    if (a == "yes") return true;
    if (a == "no") return false;
    // Echoes back what was typed, quoted, so the user sees why it was rejected before typing
    // again.
    Warn(fmt::format("({}) Please type 'yes' or 'no': ", Quote(*line)));
  }
}

void LoggingConsoleInteraction::Warn(const std::string& text) { log::Warn(text); }

// Without a terminal it returns ErrNoMorePrompts before showing any prompt, so the caller can move
// on to another auth method.
Result<void> ConsoleAuthenticationEntry::KBInteractiveCallback(const std::string&, const std::string&,
                                                               const std::vector<sshutils::Question>& questions,
                                                               sshutils::KBInteractiveCheckerFunc checkAnswers) {
  if (!c_->IsInteractive()) return sshutils::ErrNoMorePrompts;
  // Each pass asks every question again; a checker result of false starts a new full round, and
  // only true ends the loop successfully.
  for (;;) {
    std::vector<std::string> answers;
    for (const auto& q : questions) {
      c_->Warn(q.Prompt + " ");
      // Echo chooses between visible and hidden input for each question separately.
      Result<std::string> a = q.Echo ? c_->ReadEcho() : c_->ReadNoEcho();
      // Hidden input leaves the cursor on the prompt line, so a newline is written before the next
      // prompt.
      if (!q.Echo) c_->Warn("\n");
      if (!a) {
        dbg().Debugf("error: {}\n", a.error().Message());
        return a.error();
      }
      answers.push_back(std::move(*a));
    }
    // An error from the checker ends the exchange at once, unlike a plain rejection, which asks
    // again.
    auto ok = checkAnswers(answers);
    if (!ok) {
      dbg().Debugf("error: {}\n", ok.error().Message());
      return ok.error();
    }
    if (*ok) return Ok();
  }
}

// Same loop as the keyboard-interactive callback but with one "user@host's password: " prompt per
// try; without a terminal it refuses with ErrNoMorePrompts.
Result<void> ConsoleAuthenticationEntry::PasswordCallback(const std::string& targetHostname,
                                                          const std::string& authUser,
                                                          sshutils::PasswordCheckerFunc checkSecret) {
  if (!c_->IsInteractive()) return sshutils::ErrNoMorePrompts;
  for (;;) {
    c_->Warn(fmt::format("{}@{}'s password: ", authUser, targetHostname));
    auto pw = c_->ReadNoEcho();
    if (!pw) {
      dbg().Debugf("error: {}\n", pw.error().Message());
      return pw.error();
    }
    // Written only after a successful read, so a failed read leaves no extra newline.
    c_->Warn("\n");
    auto ok = checkSecret(*pw);
    if (!ok) {
      dbg().Debugf("error: {}\n", ok.error().Message());
      return ok.error();
    }
    if (*ok) return Ok();
  }
}

Result<bool> ConsoleAuthenticationEntry::AllowAddHostkeyCallback(
    const std::string& host, const std::string& address, const std::string& fp, const std::string& type,
    sshutils::HostkeyPromptStatus prompt, const std::optional<sshutils::KnownHost>& hostFound,
    const std::optional<sshutils::KnownHost>& ipFound) {
  using namespace sshutils;
  // Shared ending for the three DNS-spoof cases: a known IP entry yields only its offending-IP
  // line; otherwise the changed-key banner follows, plus the offending host line if one exists.
  auto spoofTail = [&] {
    if (ipFound) {
      Warn(OffendingIP(type, *ipFound));
    } else {
      Warn(ChangedBanner(type, fp));
      if (hostFound) Warn(Offending(type, *hostFound));
    }
  };
  switch (prompt) {
    // The key matches, so it is accepted with only a debug note, written when the matching host
    // entry is given.
    case HOSTKEY_KNOWN:
      if (hostFound) {
        dbg().Debugf("Host '{}' is known and matches the {} host key ({}:{}).", Trunc(host, 200), type,
                     hostFound->File(), hostFound->Line());
      }
      return true;
    case HOSTKEY_INCORRECT:
      Warn(ChangedBanner(type, fp));
      if (hostFound) Warn(Offending(type, *hostFound));
      return false;
    case HOSTKEY_INCORRECT_TYPE:
      Warn(ChangedBanner(type, fp));
      Warn(fmt::format(
          "The authenticity of host {} cannot be be established.\n{} key fingerprint is {}; but keys of different "
          "type are already known for this host.\n",
          host, type, fp));
      return false;
    // The key is taken without asking; the notice cuts the address to 128 bytes.
    case HOSTKEY_VALID_ADD_IP:
      Warn(fmt::format("Warning: Permanently added the {} host key for IP address '{}' to the list of known hosts.\n",
                       type, Trunc(address, 128)));
      return true;
    case HOSTKEY_VALID_IP_CHANGED:
      Warn(ChangedBanner(type, fp));
      if (ipFound) Warn(Offending(type, *ipFound));
      return false;
    case HOSTKEY_REVOKED:
      Warn(RevokedBanner(type, host));
      // The revoked line may have matched only the address.
      if (hostFound) {
        Warn(Offending(type, *hostFound));
      } else if (ipFound) {
        Warn(OffendingIP(type, *ipFound));
      }
      return false;
    // The only status that asks the user; a logging interaction makes YesNo return
    // ErrNoMorePrompts, so the result is an error rather than false.
    case HOSTKEY_NEW:
      Warn(fmt::format("The authenticity of host {} cannot be be established.\n{} key fingerprint is {}.\nAdd to "
                       "known_hosts?: ",
                       host, type, fp));
      return c_->YesNo();
    case HOSTKEY_DNSSPOOFED_UNCHANGED:
      Warn(SpoofBanner(type, host, address, "is unchanged"));
      spoofTail();
      return false;
    case HOSTKEY_DNSSPOOFED_UNKNOWN:
      Warn(SpoofBanner(type, host, address, "is unknown"));
      spoofTail();
      return false;
    case HOSTKEY_DNSSPOOFED_CHANGED:
      Warn(SpoofBanner(type, host, address, "Has different value"));
      spoofTail();
      return false;
    case HOSTKEY_INVALID_CERT:
      Warn(InvalidCertBanner(host));
      return false;
  }
  // Any status not handled above is refused.
  return false;
}

// If the terminal prompter cannot be opened, its error is dropped and a logging-only entry is
// returned, so this always yields a value.
Result<std::shared_ptr<AuthenticationEntry>> NewAuthenticationEntry() {
  auto p = terminal::NewConsolePrompter(&PrompterLogger());
  if (!p) return std::shared_ptr<AuthenticationEntry>(
      std::make_shared<ConsoleAuthenticationEntry>(std::make_shared<LoggingConsoleInteraction>()));
  auto prompter = std::make_shared<terminal::ConsolePrompter>(std::move(*p));
  return std::shared_ptr<AuthenticationEntry>(
      std::make_shared<ConsoleAuthenticationEntry>(std::make_shared<RealConsoleInteraction>(prompter)));
}

}  // namespace kx::localkx::sshclient
