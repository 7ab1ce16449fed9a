#pragma once
// An incremental parser of server-sent events (the text/event-stream format): bytes go in as they arrive,
// split anywhere (inside a line, a field name or a UTF-8 sequence); whole events come out. Lines end with
// LF, CRLF or CR; "data" lines of one event are joined with LF; comment lines (":") and unknown fields are
// passed over; "id" and "retry" are read and ignored.

#include <functional>
#include <string>
#include <string_view>

namespace hal::llm {

class SseParser {
 public:
  // event: the "event" field, "message" when none was given; data: the joined "data" lines.
  using OnEvent = std::function<void(std::string_view event, std::string_view data)>;
  explicit SseParser(OnEvent on_event) : on_event_(std::move(on_event)) {}

  void feed(std::string_view bytes);
  // True once a byte other than a line end has been fed since the last dispatched event or blank line.
  [[nodiscard]] bool mid_event() const { return !line_.empty() || !data_.empty() || has_data_; }

 private:
  void line(std::string_view l);

  OnEvent on_event_;
  std::string line_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

}  // namespace hal::llm
