// Writing the bundle. libzip writes every member only when the archive is
// closed, reading the sources then, into a temporary file beside the target
// that it renames over it. So each file is opened and measured when its entry
// is added (an unreadable one becomes an error row at once), fed through a
// callback source in pieces, and cut at the size measured then (a log that
// grows meanwhile stops there).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "localkx/diag/internal.h"
#include "version/version.h"
#include "xsys/xwin/folders.h"

namespace kx::localkx::diag {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

struct ErrorRow {
  std::string name, error;
};

// Rows can still come while the archive is written (a read failing then).
struct ErrorRows {
  Mutex mu;
  std::vector<ErrorRow> rows KX_GUARDED_BY(mu);

  void Add(std::string name, std::string error) {
    MutexLock l(mu);
    rows.push_back({std::move(name), std::move(error)});
  }
  size_t Size() {
    MutexLock l(mu);
    return rows.size();
  }
  std::string JSON() {
    ojson arr = ojson::array();
    MutexLock l(mu);
    for (const auto& r : rows) arr.push_back({{"name", r.name}, {"error", r.error}});
    return WriteJSONIndent(arr, "  ");
  }
};

// One member's source while libzip writes the archive.
struct Source {
  std::string name;
  std::unique_ptr<ByteReader> reader;
  std::function<std::string()> make;  // content made when the member is written
  bool made_yet = false;
  std::string made;
  size_t made_pos = 0;
  uint64_t size = 0;
  uint64_t done = 0;
  time_t mtime = 0;
  const Context* ctx = nullptr;
  ErrorRows* errors = nullptr;
  zip_error_t error{};
};

void Make(Source& s) {
  if (!s.make || s.made_yet) return;
  s.made = s.make();
  s.size = s.made.size();
  s.made_yet = true;
}

zip_int64_t SourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      Make(*s);
      s->made_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->ctx->Done()) {
        zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      if (s->make) {
        size_t n = std::min<size_t>(len, s->made.size() - s->made_pos);
        std::memcpy(data, s->made.data() + s->made_pos, n);
        s->made_pos += n;
        return static_cast<zip_int64_t>(n);
      }
      const uint64_t want = std::min<uint64_t>(len, s->size - s->done);
      if (want == 0 || !s->reader) return 0;
      Result<size_t> n = s->reader->Read(std::span<char>(static_cast<char*>(data), want));
      if (!n) {
        // The member ends here; the bundle is still worth having.
        s->errors->Add(s->name, n.error().Message());
        s->reader.reset();
        return 0;
      }
      s->done += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      Make(*s);
      st->mtime = s->mtime;
      st->size = s->size;
      st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string ZipError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Adds one member whose content `src` supplies; the source must live until
// the archive is closed.
Result<void> AddMember(zip_t* za, Source& src, uint32_t mode) {
  zip_source_t* zs = zip_source_function(za, &SourceCallback, &src);
  if (zs == nullptr) return Errorf("zip: {}", ZipError(za));
  zip_int64_t idx = zip_file_add(za, src.name.c_str(), zs, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(zs);
    return Errorf("zip: add {}: {}", src.name, ZipError(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_mtime(za, i, src.mtime, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | (mode & 07777)) << 16) != 0) {
    Error err = Errorf("zip: {}: {}", src.name, ZipError(za));
    zip_delete(za, i);
    return err;
  }
  return Ok();
}

// Creates the temporary zip: a new file in the temporary directory, mode 0600.
Result<std::string> CreateTempZip() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = kZipPattern;
  const size_t star = pattern.find('*');
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern.substr(0, star) + std::to_string(CryptoRand().Uint64() % 10000000000ULL) +
                       pattern.substr(star + 1);
    std::string path = (dir / name).string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) return path;
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return Errorf("open {}: no free name", (dir / pattern).string());
}

std::string LocalRFC3339Nano(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return FormatRFC3339Nano(t, std::chrono::seconds(tm.tm_gmtoff));
}

std::string Metadata() {
  ojson created_by = nullptr;
  if (auto u = xsys::xwin::CurrentProcessUser()) {
    created_by = ojson{{"Uid", u->Uid}, {"Gid", u->Gid}, {"Username", u->Username}, {"Name", u->Name},
                       {"HomeDir", u->HomeDir}};
  }
  ojson meta{{"file_format", "1"},
             {"version", version::Version()},
             {"created_at", LocalRFC3339Nano(SystemClock().Now())},
             {"created_by", created_by}};
  return WriteJSONIndent(meta, "  ");
}

bool IsCancellation(const Error& e) { return Is(e, kErrCanceled) || Is(e, kErrDeadlineExceeded); }

}  // namespace

Result<std::unique_ptr<D>> D::New(std::vector<std::unique_ptr<Provider>> providers) {
  KX_ASSIGN_OR_RETURN(std::string path, CreateTempZip());
  std::unique_ptr<D> d(new D());
  d->providers_ = std::move(providers);
  d->zip_path_ = std::move(path);
  return d;
}

Result<std::unique_ptr<D>> D::NewClientDiags(const Options& opts) { return New(internal::ClientProviders(opts)); }
Result<std::unique_ptr<D>> D::NewServerDiags(const Options& opts) { return New(internal::ServerProviders(opts)); }
Result<std::unique_ptr<D>> D::NewGatewayDiags(const Options& opts) { return New(internal::GatewayProviders(opts)); }

D::~D() { Close(); }

void D::Close() {
  MutexLock l(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
}

Result<void> D::Gather(const Context& parent) {
  int zerr = 0;
  zip_t* za = zip_open(zip_path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = Errorf("open {}: {}", zip_path_, zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock l(mu_);
    cancel_ = cancel;
  }
  ErrorRows errors;
  DataList entries;
  // Sources are read while the archive is closed: they live until then.
  std::vector<std::unique_ptr<Source>> sources;
  bool closed = false;
  Cleanup finish([&] {
    if (!closed) zip_discard(za);
    for (auto& e : entries) e->Close();
    MutexLock l(mu_);
    cancel_ = nullptr;
  });

  for (auto& p : providers_) {
    if (Result<void> s = p->Open(ctx); !s) {
      if (IsCancellation(s.error())) return s.error();
      errors.Add(p->Name(), s.error().Message());
    }
  }
  for (auto& p : providers_) {
    Result<DataList> got = p->Data(ctx);
    if (!got) {
      errors.Add(p->Name(), got.error().Message());
      continue;
    }
    for (auto& e : *got) entries.push_back(std::move(e));
  }
  for (auto& e : entries) {
    const std::string name = e->ZipFileName();
    Result<void> added = [&]() -> Result<void> {
      KX_ASSIGN_OR_RETURN(FileStat info, e->FileInfo(ctx));
      KX_ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, e->Reader(ctx));
      auto src = std::make_unique<Source>();
      src->name = name;
      src->reader = std::move(reader);
      src->size = info.size;
      src->mtime = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(info.mod_time));
      src->ctx = &ctx;
      src->errors = &errors;
      sources.push_back(std::move(src));
      return AddMember(za, *sources.back(), info.mode);
    }();
    if (!added) errors.Add(name, added.error().Message());
  }
  const time_t now = std::time(nullptr);
  auto meta_member = [&](std::string name, std::function<std::string()> make) -> Result<void> {
    auto src = std::make_unique<Source>();
    src->name = std::move(name);
    src->make = std::move(make);
    src->mtime = now;
    src->ctx = &ctx;
    src->errors = &errors;
    sources.push_back(std::move(src));
    return AddMember(za, *sources.back(), 0644);
  };
  // Made when written, so a read that fails while the archive is written
  // still gets its row.
  if (errors.Size() > 0) KX_TRY(meta_member("meta/errors.json", [&] { return errors.JSON(); }));
  KX_TRY(meta_member("meta/metadata.json", Metadata));

  closed = true;
  if (zip_close(za) != 0) {
    Error err = ctx.Err() ? *ctx.Err() : Errorf("write {}: {}", zip_path_, ZipError(za));
    zip_discard(za);
    return err;
  }
  // libzip renames its own temporary file over the zip: make sure of the mode.
  if (::chmod(zip_path_.c_str(), 0600) != 0) return PathError("chmod", zip_path_, errno);
  return Ok();
}

}  // namespace kx::localkx::diag
