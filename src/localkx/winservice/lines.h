// Splits a child's output stream into log lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kx::localkx::winservice {

// Lines end at a line feed, with a carriage return before it dropped. A line
// longer than kMaxLine bytes comes out in pieces of kMaxLine bytes, so reading
// never stops; a NUL comes out as U+FFFD. Not safe for concurrent use.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  // Calls `sink(std::string_view)` for every line completed by `data`.
  template <typename Sink>
  void Feed(std::string_view data, Sink&& sink);
  // At the end of the stream: the rest, when it is not empty.
  template <typename Sink>
  void Finish(Sink&& sink);

 private:
  template <typename Sink>
  void emit(std::string_view line, bool drop_cr, Sink& sink);

  std::string buf_;  // an unfinished line, at most kMaxLine bytes
};

template <typename Sink>
void LineSplitter::Feed(std::string_view data, Sink&& sink) {
  while (!data.empty()) {
    size_t room = kMaxLine - buf_.size();
    // One byte past the room: a line feed there still ends a full-size line.
    size_t look = std::min(room + 1, data.size());
    size_t nl = data.substr(0, look).find('\n');
    size_t take = nl != std::string_view::npos ? nl : look < room + 1 ? std::string_view::npos : room;
    if (take == std::string_view::npos) {
      buf_.append(data);
      return;
    }
    bool line_end = nl != std::string_view::npos;
    if (buf_.empty()) {
      emit(data.substr(0, take), line_end, sink);
    } else {
      buf_.append(data.substr(0, take));
      emit(buf_, line_end, sink);
      buf_.clear();
    }
    data.remove_prefix(take + (line_end ? 1 : 0));
  }
}

template <typename Sink>
void LineSplitter::Finish(Sink&& sink) {
  if (buf_.empty()) return;
  std::string rest = std::move(buf_);
  buf_.clear();
  emit(rest, true, sink);
}

template <typename Sink>
void LineSplitter::emit(std::string_view line, bool drop_cr, Sink& sink) {
  if (drop_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\0') == std::string_view::npos) {
    sink(line);
    return;
  }
  std::string clean;
  clean.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\0') clean.append("\xEF\xBF\xBD");
    else clean.push_back(c);
  }
  sink(std::string_view(clean));
}

}  // namespace kx::localkx::winservice
