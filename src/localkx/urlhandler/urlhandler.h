// Links of the "kestrix" URL scheme: parsed into a task that opens an SSH
// session in a terminal window or launches RDP.
//
//   kestrix://<instance>/t/<team>/a/<target>/<ssh|rdp>?via=<bastion>&debug=1
//   kestrix://access/ssh?target=<target>&team=...&instance=...&via=...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "status/status.h"
#include "tasks/helper_services.h"

namespace kx::localkx::urlhandler {

extern const Error ErrInvalidScheme;  // "invalid URL Scheme"
extern const Error ErrInvalidPath;    // "supplied Path was not recognized"
// Every "Invalid Kestrix URL: ..." refusal.
extern const Error ErrInvalidKestrixURL;

// helper.TaskType TT_HANDLE_URL.
inline constexpr int kTaskTypeHandleURL = 1;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual const status::Status& GetStatus() const = 0;
  virtual int HelperTaskType() const { return kTaskTypeHandleURL; }
  virtual Result<void> Init(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
  // Runs the body on a task of its own and returns when it has finished or
  // the context given to Init ended (the body is then cancelled and joined).
  virtual void Run() = 0;

  std::string AccountId() const { return GetStatus().AccountId(); }
  std::string Action() const { return GetStatus().Action(); }
  std::optional<kx::Error> Error() const { return GetStatus().Error(); }
  std::string Title() const { return GetStatus().Title(); }
};

// The fields a link carries; what tests and the command look at.
struct URLFields {
  std::string method;  // "ssh" or "rdp"
  bool debug = false;
  std::string target;
  std::string instance;
  std::string team;
  std::vector<std::string> bastions;
};

// A parsed address, for the fields only.
Result<URLFields> ParseFields(std::string_view address);
// The task for an address; `services` must outlive it.
Result<std::unique_ptr<Handler>> Parse(tasks::HelperServices* services, std::string_view address);

// The arguments of the client's own ssh command for a link; "--" ends the
// options before the target.
std::vector<std::string> SSHArguments(const URLFields& f);

// POSIX shell quoting: words of letters, digits and _@%+=:,./- stay as they
// are, the empty word is '', others are single-quoted with ' as '"'"'.
std::string ShellQuote(std::string_view word);

// The terminal programs tried, in order.
inline const std::vector<std::string> kTerminals = {"gnome-terminal", "konsole"};

// Runs the executable and arguments in the first terminal program found on
// PATH and waits for it; "No Terminal Found. Please install one of: [...]".
Result<void> OpenTerminal(const Context& ctx, const std::string& executable, const std::vector<std::string>& arguments);
// A desktop notification through notify-send when it is on PATH; its result is ignored.
void MaybeNotifySend(const Context& ctx, const std::string& title, const std::string& message);
// The first `name` in a PATH directory that is an executable file, or empty.
std::string LookPath(const std::string& name);

}  // namespace kx::localkx::urlhandler
