/*
 * Tokenizes ssh_config text and follows its Include directives, with the file reading and globbing
 * those directives need. The lexer is a state machine. Next runs Step until a token is queued,
 * each lex function consumes input from the top File on a stack and returns the next state, and
 * emit turns the span from start to pos into an item. Include pushes one File per matched path, so
 * their tokens come before the rest of the including file, and AtEndOfInput pops back to the
 * parent. GlobPaths matches patterns one path element at a time over sorted directory listings.
 */
#include "sshutils/conf/lexer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/oserror.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sshutils/conf/parser.h"

namespace kx::sshutils::conf {
namespace {

// States returned by the lex functions and dispatched by Step; kStop ends lexing.
enum State : int {
  kStop = 0,
  kTop,
  kComment,
  kOpCode,
  kValue,
  kHostValue,
  kMatchValue,
  kQuoted,
  kString,
  kChildFilename,
};

bool IsAlphaNumeric(int32_t r) {
  if (r < 0) return false;
  // Setting bit 0x20 folds ASCII upper case to lower. Beyond ASCII, letter and decimal-digit
  // categories count as well.
  if (r < 0x80) return (r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
  auto cat = utf8proc_category(r);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
}

bool IsLineEnd(int32_t r) { return r == '\n' || r == '\r'; }
bool IsBlank(int32_t r) { return r == ' ' || r == '\t'; }

// --- the platform's glob ---------------------------------------------------

const Error kErrBadPattern = Error::Sentinel("syntax error in pattern");

// Backslash counts as meta, so an escaped name goes through matching, which removes the escape.
bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// One character of a class, escapes resolved; false when malformed.
bool GetEsc(std::string_view& chunk, char* out) {
  // Fails when a class is malformed or ends early: a leading - or ], a lone trailing backslash, or
  // nothing left after the character read, since the class still needs its closing ].
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  *out = chunk[0];
  chunk.remove_prefix(1);
  return !chunk.empty();
}

// A run of the pattern up to the next star outside a class.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  // Leading stars collapse into one flag, so ** acts as *.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // An escaped character, even * or ], is stepped over.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Matches `chunk` at the start of `s`; on success *rest is what follows.
// After a mismatch the chunk is still checked for well-formedness.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* bad) {
  bool failed = false;
  while (!chunk.empty()) {
    // After a mismatch the loop goes on without consuming s, only to check that the rest of the
    // chunk is well formed.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char r = 0;
      if (!failed) {
        r = s[0];
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
      bool negated = !chunk.empty() && chunk[0] == '^';
      if (negated) chunk.remove_prefix(1);
      bool matched = false;
      int nrange = 0;
      for (;;) {
        // A ] right after [ or [^ is read as a bound and rejected by GetEsc, so a class must hold
        // at least one range.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char lo, hi;
        if (!GetEsc(chunk, &lo)) {
          *bad = true;
          return false;
        }
        hi = lo;
        // A successful GetEsc leaves chunk non-empty, so reading chunk[0] here stays in bounds.
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!GetEsc(chunk, &hi)) {
            *bad = true;
            return false;
          }
        }
        // Bytes are compared as char, e.g. [a-c] matches b.
        if (lo <= r && r <= hi) matched = true;
        ++nrange;
      }
      // A negated class fails on a match, and a plain class fails on no match.
      if (matched == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        // ? matches any single byte except the path separator.
        if (s[0] == '/') failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) {
        *bad = true;
        return false;
      }
      c = chunk[0];
    }
    if (!failed) {
      if (c != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// Matches one path element `name` against `pattern`; *bad on a malformed pattern.
bool MatchElem(std::string_view pattern, std::string_view name, bool* bad) {
  // Consumes pattern one chunk at a time. A chunk after a star may start anywhere before the next
  // slash, and the first position that works is taken. The last chunk must also reach the end of
  // name.
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    // A trailing star matches the rest of name when no slash remains in it.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool ok = MatchChunk(chunk, name, &t, bad);
    if (*bad) return false;
    // A match in place is kept if it ends name or if more chunks remain to consume the rest.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool found = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        // Retries the chunk at each later start, letting the star absorb name[0..i].
        if (MatchChunk(chunk, name.substr(i + 1), &t, bad)) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
        if (*bad) return false;
      }
    }
    if (found) continue;
    // On failure the remaining chunks are still checked, so a malformed pattern is reported
    // instead of a plain mismatch.
    while (!pattern.empty()) {
      ScanChunk(pattern, &star, &chunk);
      std::string_view ignored;
      MatchChunk(chunk, "", &ignored, bad);
      if (*bad) return false;
    }
    return false;
  }
  return name.empty();
}

// An empty dir or . gives the bare name, so results of a relative pattern carry no ./ prefix.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == ".") return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// A missing directory, a path that is not a directory or one that cannot be opened yields no
// matches, not an error; only a malformed pattern fails. Names are sorted, and names starting with
// a dot match like any other.
Result<void> GlobDir(const std::string& dir, const std::string& pattern, std::vector<std::string>* out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Ok();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    bool bad = false;
    bool m = MatchElem(pattern, n, &bad);
    if (bad) return kErrBadPattern;
    if (m) out->push_back(JoinPath(dir, n));
  }
  return Ok();
}

// HOME first, then USERPROFILE, then HOMEDRIVE joined to HOMEPATH; ok is false only when none of
// these is usable.
std::string HomeDir(bool* ok) {
  *ok = true;
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && *drive && path && *path) return std::string(drive) + path;
  *ok = false;
  return "";
}

}  // namespace

// Matches the last element in each directory the parent part yields, recursing on the parent while
// it still has meta characters.
Result<std::vector<std::string>> GlobPaths(const std::string& pattern) {
  {
    bool bad = false;
    // Matching against an empty name checks the whole pattern first, so a malformed pattern fails
    // even when no directory exists.
    MatchElem(pattern, "", &bad);
    if (bad) return kErrBadPattern;
  }
  std::vector<std::string> out;
  // A pattern without meta is returned only if the path exists; lstat makes a dangling symlink
  // count.
  if (!HasMeta(pattern)) {
    struct stat st;
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  // The directory without its trailing separator ("/" stays).
  if (dir.empty()) {
    dir = ".";
  } else if (dir.size() > 1) {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    KX_TRY(GlobDir(dir, file, &out));
    return out;
  }
  // Ends the recursion if the parent pattern would be the pattern itself.
  if (dir == pattern) return kErrBadPattern;
  KX_ASSIGN_OR_RETURN(auto dirs, GlobPaths(dir));
  // Results come in the order of dirs, then the sorted names within each.
  for (const auto& d : dirs) KX_TRY(GlobDir(d, file, &out));
  return out;
}

// missing is set only on ENOENT, so callers can skip absent files and still report every other
// error.
Result<std::string> ReadWholeFile(const std::string& path, bool* missing) {
  *missing = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) *missing = true;
    return PathError("open", path, e);
  }
  // The EISDIR payload lets callers test the errno as for other path errors.
  if (S_ISDIR(st.st_mode)) return Error("read " + path + ": is a directory").WithPayload(ErrnoPayload{EISDIR});
  // Devices and pipes could block or never end.
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOENT) *missing = true;
    return PathError("open", path, e);
  }
  // Read straight into the result (no staging buffer, no zero fill), sized
  // from stat and grown if the file grew meanwhile; one byte past the limit
  // tells a file that is too large.
  std::string data;
  // e.g. a 100-byte file asks for 101 bytes; getting fewer than asked means the end of file was
  // reached.
  size_t want = std::min<size_t>(size_t(st.st_size), kMaxConfigFileSize) + 1;
  bool failed = false;
  for (;;) {
    size_t have = data.size();
    // The lambda fills the grown buffer and returns how many bytes are valid, which becomes the
    // string's size, so bytes left unread are dropped.
    data.resize_and_overwrite(have + want, [&](char* buf, size_t n) {
      size_t got = have;
      while (got < n) {
        ssize_t r = ::read(fd.get(), buf + got, n - got);
        // EINTR retries the read; any other error stops the loop and is reported once the buffer
        // is sized.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failed = true;
        if (r <= 0) break;
        got += size_t(r);
      }
      return got;
    });
    if (failed) return Error("read " + path + ": read failure");
    if (data.size() > kMaxConfigFileSize) return Error("read " + path + ": file too large");
    // A short fill means end of file. A full fill means the file may have grown, so another 64 KiB
    // is tried.
    if (data.size() < have + want) return data;
    want = 65536;
  }
}

namespace {

// Moves the text into a shared string; the view stays valid while any copy of keep is held.
ConfigText Owned(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  return ConfigText{*owned, owned};
}

}  // namespace

// Regular files from kMapFrom up to the limit are read into anonymous memory. Smaller, larger,
// non-regular or unstattable paths go through ReadWholeFile, which also gives them its errors.
Result<ConfigText> ReadConfigText(const std::string& path, bool* missing) {
  // Small files are read as they always were; past this, making the pages
  // of the text one by one is what reading costs.
  constexpr size_t kMapFrom = 256 << 10;
  *missing = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < kMapFrom ||
      size_t(st.st_size) > kMaxConfigFileSize) {
    KX_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(path, missing));
    return Owned(std::move(data));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOENT) *missing = true;
    return PathError("open", path, e);
  }
  // One byte past the size seen tells a file that grew meanwhile.
  size_t cap = size_t(st.st_size) + 1;
  // Anonymous private pages rather than a file mapping: the bytes are read in, so later changes to
  // the file do not reach the text. MAP_POPULATE commits the pages up front.
  void* mem = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return PathError("read", path, errno);
  // Unmaps the pages when the last holder of keep lets go.
  std::shared_ptr<const void> keep(mem, [cap](const void* p) { ::munmap(const_cast<void*>(p), cap); });
  char* buf = static_cast<char*>(mem);
  size_t got = 0;
  while (got < cap) {
    ssize_t r = ::read(fd.get(), buf + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error("read " + path + ": read failure");
    if (r == 0) break;
    got += size_t(r);
  }
  if (got == cap) {
    // It grew: read it whole the usual way, which also applies the limit.
    KX_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(path, missing));
    return Owned(std::move(data));
  }
  return ConfigText{std::string_view(buf, got), std::move(keep)};
}

Result<std::vector<std::string>> sshGlobber::Glob(const std::string& raw) const {
  std::string pattern = raw;
  if (pattern.starts_with('~')) {
    if (pattern.size() == 1 || pattern[1] == '/' || pattern[1] == '\\') {
      bool ok = false;
      std::string home = HomeDir(&ok);
      if (!ok) return Error("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank");
      pattern = home + pattern.substr(1);
    } else {
      return Error("cannot expand user-specific home dir");
    }
  }
  KX_ASSIGN_OR_RETURN(auto first, GlobPaths(pattern));
  if (!first.empty()) return first;
  std::string joined = SourceDir.empty() || SourceDir == "." ? pattern : SourceDir + "/" + pattern;
  return GlobPaths(joined);
}

// --- lexer -----------------------------------------------------------------

lexer::lexer(std::string input, std::string source, StartState start, fileOpener opener,
             pathGlobber globber, std::string separators)
    : lexer(Owned(std::move(input)), std::move(source), start, std::move(opener), std::move(globber),
            std::move(separators)) {}

// The source becomes the bottom File, with its name kept in names_ so items can refer to it.
// StartState::Top lexes whole config lines; any other start splits the input into words at
// separators_.
lexer::lexer(ConfigText input, std::string source, StartState start, fileOpener opener, pathGlobber globber,
             std::string separators)
    : opener_(std::move(opener)), globber_(std::move(globber)), separators_(std::move(separators)) {
  File fl;
  fl.keep = std::move(input.keep);
  fl.input = input.text;
  fl.filename = names_.emplace_back(std::move(source));
  files_.push_back(std::move(fl));
  state_ = start == StartState::Top ? kTop : kString;
}

// States queue tokens; the queue is cleared once drained so it does not grow. After kStop with
// nothing queued, an empty item comes back.
item lexer::Next() {
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  while (head_ == items_.size() && state_ != kStop) state_ = Step(state_);
  if (head_ == items_.size()) return item{};
  return std::move(items_[head_++]);
}

int lexer::Step(int state) {
  switch (state) {
    case kTop: return lexTop();
    case kComment: return lexComment();
    case kOpCode: return lexOpCode();
    case kValue: return lexValue();
    case kHostValue: return lexHostValue();
    case kMatchValue: return lexMatchValue();
    case kQuoted: return lexQuotedString();
    case kString: return lexString();
    case kChildFilename: return lexChildFilename();
    default: return kStop;
  }
}

// ASCII takes a fast path. Otherwise utf8proc decodes, and an invalid byte becomes U+FFFD with
// width 1.
int32_t lexer::next() {
  File& fl = f();
  if (fl.pos >= fl.input.size()) {
    fl.width = 0;
    return kEOF;
  }
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(fl.input.data() + fl.pos);
  if (*p < 0x80) {
    fl.width = 1;
    ++fl.pos;
    return *p;
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(fl.input.size() - fl.pos), &cp);
  if (n <= 0) {
    fl.width = 1;
    cp = 0xFFFD;
  } else {
    fl.width = static_cast<size_t>(n);
  }
  fl.pos += fl.width;
  return cp;
}

// Undoes only the most recent next, since width records a single step.
void lexer::backup() { f().pos -= f().width; }
void lexer::ignore() { f().start = f().pos; }
std::string lexer::pending() const {
  const File& fl = files_.back();
  return std::string(fl.input.substr(fl.start, fl.pos - fl.start));
}

// The item covers start..pos of the current file, and start then moves to pos, so the next token
// begins after this one.
void lexer::emit(TokenKind k, Opt opt) {
  File& fl = f();
  item it;
  it.typ = k;
  it.opt = opt;
  it.pos = fl.start;
  it.file = fl.filename;
  it.line = fl.line;
  it.val = pending();
  items_.push_back(std::move(it));
  ignore();
}

void lexer::errorf(std::string msg) {
  File& fl = f();
  item it;
  it.typ = TokenKind::oError;
  it.pos = fl.start;
  it.file = fl.filename;
  it.line = fl.line;
  it.val = pending();
  it.err = LexemeError{std::move(msg), std::string(fl.filename), fl.line};
  items_.push_back(std::move(it));
  ignore();
}

// Blanks, at most one '=', blanks.
bool lexer::SkipSeparator() {
  // e.g. in "Port = 22" the blanks and the = are consumed, leaving start at the 2.
  int32_t r;
  while (IsBlank(r = next())) {
  }
  if (r == '=') {
    while (IsBlank(r = next())) {
    }
  }
  backup();
  ignore();
  return true;
}

// When an included file ends, the parent resumes at top level from where it stood after the
// Include line; only the outermost file emits EOF.
int lexer::AtEndOfInput() {
  if (files_.size() > 1) {
    files_.pop_back();
    return kTop;
  }
  ignore();
  emit(TokenKind::oEOF);
  return kStop;
}

int lexer::lexTop() {
  int32_t r;
  for (;;) {
    r = next();
    // \r is skipped like a blank so CRLF lines work; only \n advances the line count.
    if (r == ' ' || r == '\t' || r == '\r') {
      ignore();
    } else if (r == '\n') {
      f().line++;
      ignore();
    } else {
      break;
    }
  }
  if (r == '#') return kComment;
  if (r == kEOF) return AtEndOfInput();
  // An option name must start with a letter or digit.
  if (IsAlphaNumeric(r)) return kOpCode;
  errorf("invalid character in input: " + pending());
  return kStop;
}

// Only the line end matters in a comment; no byte of a multi-byte character
// is a line feed, so the bytes are searched directly.
int lexer::lexComment() {
  // A comment at the end of input consumes the rest; otherwise the newline is consumed and
  // counted.
  File& fl = f();
  size_t eol = fl.input.find('\n', fl.pos);
  if (eol == std::string::npos) {
    fl.pos = fl.input.size();
    fl.width = 0;
    ignore();
    return kTop;
  }
  fl.pos = eol + 1;
  fl.width = 1;
  fl.line++;
  ignore();
  return kTop;
}

int lexer::lexOpCode() {
  int32_t r;
  while (IsAlphaNumeric(r = next())) {
  }
  // A keyword ends at a blank or =; any other character, a line end included, makes the line
  // invalid.
  if (IsBlank(r) || r == '=') {
    backup();
    std::string_view kw = f().input.substr(f().start, f().pos - f().start);
    auto op = LookupKeyword(kw);
    // An unknown option still has its value lexed, so lexing resumes on the next line.
    if (!op) {
      errorf("Invalid option: " + ToLowerASCII(kw));
      SkipSeparator();
      return kValue;
    }
    // Include emits no token of its own; the named files are pushed in its place.
    if (*op == Opt::Include) {
      SkipSeparator();
      return kChildFilename;
    }
    emit(TokenKind::Keyword, *op);
    SkipSeparator();
    // Counts the words of a Host or Match line, so an empty list still yields one token.
    words_on_line_ = 0;
    if (*op == Opt::Host_) return kHostValue;
    if (*op == Opt::Match) return kMatchValue;
    return kValue;
  }
  // The keyword and the character after it, as they stand.
  std::string text = pending();
  errorf("Invalid input: " + text);
  if (IsLineEnd(r)) {
    // The line end is still the end of this line's (empty) value.
    f().pos -= f().width;
    ignore();
  }
  return kValue;
}

// Reads up to and including the first of `stops` (all ASCII, so never part
// of a multi-byte character): that byte, or kEOF at the end of the input.
int32_t lexer::NextOf(std::string_view stops) {
  // A byte table of the stops: searching the input with the stops as a
  // string looks each input byte up in them with a library call.
  bool stop[256] = {};
  for (char c : stops) stop[static_cast<unsigned char>(c)] = true;
  File& fl = f();
  size_t at = fl.pos;
  while (at < fl.input.size() && !stop[static_cast<unsigned char>(fl.input[at])]) ++at;
  if (at == fl.input.size()) {
    fl.pos = fl.input.size();
    fl.width = 0;
    return kEOF;
  }
  fl.pos = at + 1;
  fl.width = 1;
  return static_cast<unsigned char>(fl.input[at]);
}

int lexer::lexValue() {
  // The value runs to the line end or #, keeping inner blanks. A value of spaces only queues a
  // Missing value error ahead of the value token.
  int32_t r = NextOf("\n\r#");
  if (IsLineEnd(r)) {
    backup();
    std::string v = pending();
    if (v.find_first_not_of(' ') == std::string::npos) {
      File& fl = f();
      item it;
      it.typ = TokenKind::oError;
      it.pos = fl.start;
      it.file = fl.filename;
      it.line = fl.line;
      it.val = v;
      it.err = LexemeError{"Missing value", std::string(fl.filename), fl.line};
      items_.push_back(std::move(it));
    }
    emit(TokenKind::oValue);
    return kTop;
  }
  if (r == '#') {
    backup();
    emit(TokenKind::oValue);
    return kComment;
  }
  if (r == kEOF) {
    // At the end of input a value is emitted only if it is non-empty, without the missing-value
    // error.
    if (f().pos > f().start) emit(TokenKind::oValue);
    return AtEndOfInput();
  }
  return kValue;
}

// Splits a Host or Match line into words at blanks. Match also honours double quotes, which
// kQuoted spans with the quotes kept in the word. A line with no words still emits one empty word.
int lexer::lexWordList(TokenKind kind, bool quotes) {
  int self = kind == TokenKind::oHostValue ? kHostValue : kMatchValue;
  int32_t r = NextOf(quotes ? std::string_view(" \t\n\r#\"") : std::string_view(" \t\n\r#"));
  if (IsBlank(r)) {
    backup();
    if (f().pos > f().start) {
      emit(kind);
      ++words_on_line_;
    }
    // Steps over the blank so it starts no word.
    next();
    ignore();
    return self;
  }
  if (IsLineEnd(r) || r == '#' || r == kEOF) {
    backup();
    if (f().pos > f().start || words_on_line_ == 0) {
      emit(kind);
      ++words_on_line_;
    }
    if (r == '#') return kComment;
    return kTop;
  }
  if (quotes && r == '"') {
    quote_return_ = self;
    return kQuoted;
  }
  return self;
}

int lexer::lexHostValue() { return lexWordList(TokenKind::oHostValue, false); }
int lexer::lexMatchValue() { return lexWordList(TokenKind::oMatchValue, true); }

// Consumes up to the closing quote and then returns to quote_return_, which keeps extending the
// same token. A backslash skips the next character, a quote included.
int lexer::lexQuotedString() {
  int32_t r = next();
  if (r == '"') return quote_return_;
  if (r == '\\') {
    int32_t n = next();
    if (n == '\n') f().line++;
    return kQuoted;
  }
  if (r == kEOF) {
    emit(TokenKind::oMatchValue);
    ++words_on_line_;
    return kTop;
  }
  // Counted so that later lines still report their true number.
  if (r == '\n') f().line++;
  return kQuoted;
}

int lexer::lexString() {
  int32_t r = next();
  // Separators are ASCII only; a run of separators produces no empty words.
  if (r >= 0 && r < 0x80 && separators_.find(static_cast<char>(r)) != std::string::npos) {
    backup();
    if (f().pos > f().start) emit(TokenKind::oValue);
    next();
    ignore();
    return kString;
  }
  if (r == '"') {
    quote_return_ = kString;
    return kQuoted;
  }
  // # ends the word splitting for good.
  if (r == '#') {
    backup();
    emit(TokenKind::oValue);
    return kStop;
  }
  if (r == kEOF) {
    if (f().pos > f().start) emit(TokenKind::oValue);
    return kTop;
  }
  return kString;
}

// Handles the rest of an Include line. The first word, unquoted, is the glob, and further words
// are ignored. All matched files are read before any is pushed, so a read error stops lexing with
// nothing pushed.
int lexer::lexChildFilename() {
  File& fl = f();
  size_t eol = fl.input.find('\n', fl.pos);
  std::string arg(fl.input.substr(fl.pos, eol == std::string::npos ? std::string::npos : eol - fl.pos));
  // For CRLF input, drops the carriage return.
  if (!arg.empty() && arg.back() == '\r') arg.pop_back();
  int include_line = fl.line;
  fl.pos = eol == std::string::npos ? fl.input.size() : eol + 1;
  fl.start = fl.pos;
  auto fail = [&](std::string msg) {
    item it;
    it.typ = TokenKind::oError;
    it.pos = fl.start;
    it.file = fl.filename;
    it.line = include_line;
    it.err = LexemeError{std::move(msg), std::string(fl.filename), include_line};
    items_.push_back(std::move(it));
    return kStop;
  };
  if (arg.empty()) return fail("Include must be followed by a filename or glob");
  item first;
  {
    // A sub-lexer in word mode splits the argument at blanks; only its first token is used.
    lexer words(arg, "", StartState::String, opener_, globber_, " \t\n");
    first = words.Next();
  }
  if (first.typ != TokenKind::oValue) return fail("Invalid input: " + first.val);
  std::string pattern = DeQuote(first.val);
  if (fl.depth >= kMaxIncludeDepth) {
    return fail("Include nested more than 16 levels deep: " + pattern);
  }
  auto paths = globber_(pattern);
  if (!paths) return fail(paths.error().Message());
  // The Include line is counted before the children are pushed, so the parent resumes on the right
  // line number.
  if (eol != std::string::npos) fl.line++;
  // A glob that matches nothing is not an error.
  if (paths->empty()) return kTop;
  std::vector<std::string> contents(paths->size());
  // A missing file leaves its slot empty and is still pushed as empty text; any other read error
  // stops lexing.
  for (size_t i = paths->size(); i-- > 0;) {
    bool missing = false;
    auto data = opener_((*paths)[i], &missing);
    if (data) {
      contents[i] = std::move(*data);
    } else if (!missing) {
      return fail(data.error().Message());
    }
  }
  int depth = fl.depth + 1;
  // Pushed last to first, so the first path ends up on top of the stack and is lexed first.
  for (size_t i = paths->size(); i-- > 0;) {
    File child;
    ConfigText text = Owned(std::move(contents[i]));
    child.keep = std::move(text.keep);
    child.input = text.text;
    child.filename = names_.emplace_back((*paths)[i]);
    child.depth = depth;
    files_.push_back(std::move(child));
  }
  return kTop;
}

}  // namespace kx::sshutils::conf
