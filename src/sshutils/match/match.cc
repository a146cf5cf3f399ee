/*
 * Glob matching for host patterns. Matcher walks the text and the pattern together, with literals
 * and '?' consuming one byte each. On '*' it tries later text positions recursively and records
 * failed (text, pattern) positions in failed_ so that repeated stars stay polynomial.
 * MatchPatternList optionally lowercases each pattern, negates "!" patterns and requires all of
 * them to hold.
 */
#include "sshutils/match/match.h"

#include <cctype>
#include <cstdint>
#include <unordered_set>

namespace kx::sshutils::match {

namespace {

// The recursive glob of ssh_config, with the (text, pattern) positions that
// already failed remembered so that many stars cannot make it exponential.
class Matcher {
 public:
  Matcher(std::string_view t, std::string_view p) : t_(t), p_(p) {}

  bool Match(size_t ti, size_t pi) {
    for (;;) {
      if (pi == p_.size()) return ti == t_.size();
      if (p_[pi] == '*') {
        // A trailing star matches whatever text remains, including none.
        if (pi + 1 == p_.size()) return true;
        uint64_t key = (static_cast<uint64_t>(ti) << 32) ^ pi;
        if (failed_.contains(key)) return false;
        bool ok = false;
        char c = p_[pi + 1];
        // A literal after the star limits tries to positions holding that byte and consumes both;
        // e.g. "a*c" on "abc" tries i=2, then Match(3,3) succeeds.
        if (c != '?' && c != '*') {
          for (size_t i = ti; i < t_.size() && !ok; ++i) {
            if (t_[i] == c) ok = Match(i + 1, pi + 2);
          }
        } else {
          // i stays below t_.size(), so the star is never tried on an empty rest; that is why
          // "a**" fails on "a".
          for (size_t i = ti; i < t_.size() && !ok; ++i) ok = Match(i, pi + 1);
        }
        if (!ok) failed_.insert(key);
        return ok;
      }
      if (ti == t_.size()) return false;
      if (p_[pi] != '?' && p_[pi] != t_[ti]) return false;
      ++ti;
      ++pi;
    }
  }

 private:
  std::string_view t_, p_;
  std::unordered_set<uint64_t> failed_;
};

}  // namespace

bool MatchPattern(std::string_view t, std::string_view p) { return Matcher(t, p).Match(0, 0); }

bool MatchPatternList(std::string_view text, const std::vector<std::string>& patterns, bool lowercase) {
  for (const std::string& raw : patterns) {
    std::string pat = raw;
    if (lowercase) {
      for (char& c : pat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    bool ok = pat.starts_with('!') ? !MatchPattern(text, std::string_view(pat).substr(1))
                                   : MatchPattern(text, pat);
    if (!ok) return false;
  }
  return true;
}

}  // namespace kx::sshutils::match
