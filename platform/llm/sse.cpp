#include "platform/llm/sse.hpp"

namespace hal::llm {

void SseParser::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {  // the LF of a CRLF split between two chunks
        ++i;
        continue;
      }
    }
    if (c == '\n' || c == '\r') {
      line(line_);
      line_.clear();
      after_cr_ = c == '\r';
      ++i;
      continue;
    }
    // Copy the run of plain bytes up to the next line end in one go.
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = bytes.size();
    line_.append(bytes.substr(i, end - i));
    i = end;
  }
}

void SseParser::line(std::string_view l) {
  if (l.empty()) {
    if (has_data_) {
      if (!data_.empty() && data_.back() == '\n') data_.pop_back();
      on_event_(event_.empty() ? std::string_view("message") : std::string_view(event_), data_);
    }
    data_.clear();
    event_.clear();
    has_data_ = false;
    return;
  }
  if (l.front() == ':') return;  // a comment (keep-alive)
  std::string_view field = l;
  std::string_view value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  }
}

}  // namespace hal::llm
