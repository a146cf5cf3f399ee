/*
 * Scans this Windows host by asking the xwin layer, the file system or libc on each call, keeping
 * no state between calls. Account and group records are mapped into the cross-platform User and
 * Group structs, with fixed text in the fields Windows lacks. Several lookups return a "not
 * implemented on windows" error. GatherServerAccountStateForAccountEventLoop builds the map from
 * user name to fingerprint that the account event loop compares. IsDomainController reads the
 * product type from the registry.
 */
#include "osedit/scan/scan.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/errorf.h"
#include "base/oserror.h"
#include "safefile/safefile.h"
#include "xsys/xwin/registry.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::scan {

namespace {

namespace xwin = xsys::xwin;

class OsScanner final : public OS {
 public:
  Result<bool> FileEquals(const Context&, const std::string& path, std::string_view data) override {
    return safefile::FileEquals(path, data);
  }

  // Any failed read returns the error and discards the partial map, so one unreadable record fails
  // the whole scan.
  Result<ServerAccountState> GatherServerAccountStateForAccountEventLoop(const Context& ctx) override {
    KX_ASSIGN_OR_RETURN(auto rids, xwin::GetUsernameToUIDMapping());
    ServerAccountState state;
    for (const auto& [name, rid] : rids) {
      // The context is checked between records, so a cancelled context stops the scan before the
      // next read.
      KX_TRY(ctx.Check());
      // The layer already gives the record's digest: it is the fingerprint.
      KX_ASSIGN_OR_RETURN(std::string fingerprint, xwin::GetCurrentPasswordHash(rid));
      state.PasswordHashesByUsername.emplace(name, std::move(fingerprint));
    }
    return state;
  }

  Result<GroupInfo> GetGroupInfo(const Context&) override {
    return Error("scan: GetGroupInfo not implemented on windows");
  }

  Result<std::vector<std::string>> Glob(const Context&, const std::string& pattern) override {
    glob_t g{};
    // With no flags, glob sorts its results.
    int rc = glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> out;
    // A pattern with no match yields an empty list, not an error; only GLOB_NOSPACE is reported
    // below.
    if (rc == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    // globfree runs on every outcome, and the strings have already been copied into out.
    globfree(&g);
    if (rc == GLOB_NOSPACE) return Errorf("glob {}: out of memory", pattern);
    return out;
  }

  Result<std::vector<std::string>> GroupsForUser(const Context&, const User& user) override {
    return xwin::GetLocalGroups(user.Username);
  }

  Result<Group> LookupGroup(const Context&, std::string_view name) override {
    KX_ASSIGN_OR_RETURN(xwin::Group g, xwin::GetGroup(name));
    // Windows groups have no Gid, so it is left empty.
    return Group{g.Name, "", g.Comment};
  }

  Result<Group> LookupGroupId(const Context&, std::string_view) override {
    return Error("scan: LookupGroupId not implemented on windows");
  }

  Result<User> LookupUser(const Context&, std::string_view name) override {
    KX_ASSIGN_OR_RETURN(xwin::UserInfo4 info, xwin::GetUserInfo4(name));
    // The SID goes in Uid, the stored name in Username, and fixed placeholders in Gid and HomeDir.
    return User{info.Sid, "unknown", info.Name, info.FullName, "Unknown directory", info.UserComment};
  }

  Result<std::string> LookupUserGecosField(const Context&, std::string_view) override {
    return Error("scan: LookupUserGecosField not implemented on windows");
  }

  Result<User> LookupUserId(const Context&, std::string_view) override {
    return Error("scan: LookupUserId not implemented on windows");
  }

  Result<PasswordPolicy> LookupUserPasswordPolicy(const Context&, std::string_view) override {
    return Error("scan: LookupUserPasswordPolicy not implemented on windows");
  }

  Result<std::string> LookupUserShell(const Context&, std::string_view) override {
    return Error("scan: LookupUserShell not implemented on windows");
  }

  Result<FileInfo> Stat(const Context&, const std::string& path) override {
    struct stat st{};
    // errno is read at once, before any other call can change it.
    if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    FileInfo fi;
    fi.Name = std::filesystem::path(path).filename().string();
    fi.Size = st.st_size;
    fi.Mode = st.st_mode;
    // The nanoseconds field keeps sub-second precision: 100 s and 5 ns give a time 100.000000005 s
    // past the epoch.
    fi.ModTime = SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    fi.IsDir = S_ISDIR(st.st_mode);
    return fi;
  }
};

}  // namespace

std::unique_ptr<OS> New() { return std::make_unique<OsScanner>(); }

Result<bool> IsDomainController() {
  auto type = xwin::ReadStringValue(xwin::CurrentLocalMachineType);
  if (!type) return type.error();
  // The comparison is exact and case-sensitive, so "lanmannt" gives false. A failed registry read
  // returns its error.
  return *type == "LanmanNT";
}

}  // namespace kx::osedit::scan
