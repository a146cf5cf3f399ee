// The support command and the upload.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "client/sdk/remote_client.h"
#include "client/useragent/useragent.h"
#include "localkx/diag/diag.h"
#include "xsys/xwin/folders.h"

namespace kx::localkx::diag {

namespace fs = std::filesystem;

namespace {

// Printed as the Windows path it stands for, wherever the host keeps it.
constexpr const char* kSystemProfileText = "C:/Windows/System32/config/systemprofile";

// Each message is flushed at once, so it shows before the next step, which may be slow, begins.
void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// True only when the directory opens and holds at least one entry other than "." and ".."; a
// missing or unreadable directory gives false.
bool ListsEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// A system profile directory whose entries can be listed counts as enough rights, and nothing is
// printed; otherwise a warning with the current user and SID is printed and collection still goes
// on.
void warnIfNotRoot() {
  if (ListsEntries(SystemProfileDir())) return;
  auto user = xsys::xwin::CurrentProcessUser();
  std::string name = user ? user->Username : "(unknown)";
  std::string sid = user ? user->Uid : "(unknown)";
  Print(fmt::format(
      "WARNING: Ruvo ZNA diagnostic collection should be run as Administrator or \n"
      "         with a user that can read {}\n"
      "    current user: {}\n"
      "    current sid: {}\n"
      "We recommend running this program again using Administrator\n"
      "\n",
      kSystemProfileText, name, sid));
}

// Copies the zip into the working directory: a new file (never through an
// existing file or link), mode 0600.
Result<std::string> CopyToWorkingDir(const std::string& zip) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return ErrnoError("getwd", ec.value());
  // The copy keeps the temporary zip's base name and goes into the current directory.
  std::string dst = (cwd / fs::path(zip).filename()).string();
  UniqueFd in(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", zip, errno);
  // O_CREAT with O_EXCL fails when dst already exists, so an earlier bundle is never overwritten;
  // O_NOFOLLOW refuses a symbolic link at dst.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return PathError("open", dst, errno);
  bool done = false;
  // Until done is set, every early return removes the partly written copy; the file stays only
  // after a clean close.
  Cleanup remove([&] {
    if (!done) ::unlink(dst.c_str());
  });
  // Sets exactly 0600, since the mode given to open is reduced by the umask.
  if (::fchmod(out.get(), 0600) != 0) return PathError("chmod", dst, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof(buf));
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", zip, errno);
    if (n == 0) break;
    KX_TRY(WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), dst));
  }
  // The close result is checked, since a failed write can first show at close.
  if (out.Close() != 0) return PathError("close", dst, errno);
  done = true;
  return dst;
}

// Picks the user-agent builder for each program; a mode outside the three gets the default
// builder.
client::useragent::Builder& UserAgentFor(DiagMode mode) {
  switch (mode) {
    case DiagMode::Kxt: return client::useragent::DefaultKXT();
    case DiagMode::Kxtd: return client::useragent::DefaultKXTD();
    case DiagMode::Gatewayd: return client::useragent::DefaultKXTGateway();
  }
  return client::useragent::Default();
}

const char* PathFor(DiagMode mode) {
  switch (mode) {
    case DiagMode::Kxt: return "/v1/submit-client-diag";
    case DiagMode::Kxtd: return "/v1/submit-server-diag";
    case DiagMode::Gatewayd: return "/v1/submit-gateway-diag";
  }
  return "";
}

}  // namespace

// Uploads the zip as the raw request body from an open descriptor, with the length taken from
// fstat.
Result<SubmitResult> D::submit(const Context& ctx, const std::string& url_format,
                               client::useragent::Builder* user_agent, const std::string& forward_proxy) {
  client::sdk::Options so;
  so.UserAgentBuilder = user_agent;
  so.ForwardProxy = forward_proxy;
  std::shared_ptr<const cachedhttp::Client> client = client::sdk::NewHTTPClientFactory(so)();

  UniqueFd fd(::open(zip_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", zip_path_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", zip_path_, errno);

  // KXT_DIAG_HOST replaces the default host only when it is set and not empty.
  const char* env = std::getenv("KXT_DIAG_HOST");
  std::string host = env != nullptr && *env != '\0' ? env : kDefaultSupportHost;
  std::string url = url_format;
  // Only the first "%s" in the format is replaced by the host.
  if (size_t at = url.find("%s"); at != std::string::npos) url.replace(at, 2, host);

  cachedhttp::Request req;
  req.method = "POST";
  req.url = url;
  req.ctx = ctx;
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/octet-stream");
  req.body_file = cachedhttp::FileBody{fd.get(), static_cast<uint64_t>(st.st_size)};
  // The client's own time-out would cut a large upload: only the context ends it.
  KX_ASSIGN_OR_RETURN(cachedhttp::Response resp, client->Transport()->RoundTrip(req));
  // Any status other than 200 fails, with the response body in the message.
  if (resp.StatusCode != 200) {
    return Errorf("Submission Error: (url={} status={}) {}", url, resp.StatusCode, resp.body);
  }
  KX_ASSIGN_OR_RETURN(nlohmann::json j, ParseJSON(resp.body));
  if (!j.is_object()) return Errorf("json: cannot decode {} into submitResult", j.type_name());
  SubmitResult out;
  // A missing or null support_code leaves the code empty; a value that is not a string is an
  // error.
  if (auto it = j.find("support_code"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Errorf("json: cannot decode {} into field submitResult.support_code (string)", it->type_name());
    }
    out.support_code = it->get<std::string>();
  }
  return out;
}

Result<void> Run(const Context& ctx, bool keep, bool submit, DiagMode mode, const std::string& forward_proxy,
                 const Options* opts) {
  const Options empty;
  // A null opts means default Options.
  const Options& o = opts != nullptr ? *opts : empty;
  auto make = [&]() -> Result<std::unique_ptr<D>> {
    switch (mode) {
      case DiagMode::Kxt:
        return D::NewClientDiags(o);
      case DiagMode::Kxtd:
        // Server and gateway collection first warns when the system profile cannot be read.
        warnIfNotRoot();
        return D::NewServerDiags(o);
      case DiagMode::Gatewayd:
        warnIfNotRoot();
        return D::NewGatewayDiags(o);
    }
    return Errorf("unknown diagnostics mode {}", static_cast<int>(mode));
  };
  KX_ASSIGN_OR_RETURN(std::unique_ptr<D> d, make());
  bool keep_zip = keep;
  // On every return once d exists, the zip is removed unless kept, and then d is closed.
  Cleanup finish([&] {
    if (!keep_zip) ::unlink(d->ZipPath().c_str());
    d->Close();
  });

  Print("Gathering diagnostics: [tmp] " + d->ZipPath() + "\n");
  if (Result<void> s = d->Gather(ctx); !s) {
    // After a failed gather or upload the temporary zip is kept instead of deleted, and its path
    // was printed above.
    keep_zip = true;
    return s.error();
  }
  // When submitting, keep only spares the temporary zip; the copy into the working directory is
  // made only without submit.
  if (submit) {
    Print("Submitting diagnostics to Ruvo Support...\n");
    client::useragent::Builder& ua = UserAgentFor(mode);
    Result<SubmitResult> r = d->submit(ctx, std::string("https://%s") + PathFor(mode), &ua, forward_proxy);
    if (!r) {
      keep_zip = true;
      return r.error();
    }
    Print("\nYour Support Code: \n    " + r->support_code + "\n\n" +
          "Please include the support code above when contacting Ruvo support.\n");
  } else if (keep) {
    // With keep and no submit, the temporary zip also stays, and a copy goes into the working
    // directory.
    KX_ASSIGN_OR_RETURN(std::string copy, CopyToWorkingDir(d->ZipPath()));
    Print("\nSupport bundle gathered: " + copy + "\n\n" +
          fmt::format("Please attach {} when contacting Ruvo support.\n", fs::path(copy).filename().string()));
  }
  return Ok();
}

}  // namespace kx::localkx::diag
