#pragma once
// How channel messages and events travel to the page. The page's script receives batches: texts made of
// records one after the other, each written as its length in characters, ':' and the record, so that the
// page cuts records out without reading their payloads. A record is a kind letter, a decimal id and, for
// messages, a blank and the payload in Base64:
//   b<channel> <base64>   a binary message          j<channel> <base64>   a JSON message (UTF-8 text)
//   e<channel>            the channel has ended     v<listener> <base64>  an event {event, id, payload}
// so that "7:b3 aGk=" is the binary message "hi" on channel 3.
// Channels are named inside command arguments by the text "__CHANNEL__:" followed by the channel's number.
//
// Records are queued in a raw binary form, and made into the text form above only for a page that takes its
// batches as text. Raw records follow each other without separators, each a kind letter, the id as 32-bit
// little-endian, the payload's length as 32-bit little-endian and the payload's bytes (none for an end):
//   'b' 03 00 00 00 02 00 00 00 'h' 'i'   the binary message "hi" on channel 3
// A page that takes shared-memory batches receives this form as bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hal::desktop::wire {

enum class Kind : char { binary = 'b', json = 'j', end = 'e', event = 'v' };

// Standard Base64 with padding.
[[nodiscard]] std::string base64(std::span<const std::uint8_t> data);

// One record with its length prefix; the payload is ignored for Kind::end.
[[nodiscard]] std::string record(Kind kind, std::uint32_t id, std::span<const std::uint8_t> payload);

// One record in the raw form; the payload is ignored for Kind::end. The payload must be below 4 GiB.
[[nodiscard]] std::string raw_record(Kind kind, std::uint32_t id, std::span<const std::uint8_t> payload);
inline constexpr std::size_t kRawHeader = 9;

// The text form of a batch of raw records (each record as record() makes it), or none when `raw` is not a
// sequence of whole raw records.
[[nodiscard]] std::optional<std::string> text_batch(std::string_view raw);

// The payload of an event record: {"event": event, "id": listener, "payload": payload_json}.
[[nodiscard]] std::string event_body(std::string_view event, std::uint32_t listener, std::string_view payload_json);

// "__CHANNEL__:" + id.
[[nodiscard]] std::string channel_reference(std::uint32_t id);

// The invalid-channel text for an argument value that is no channel reference: "invalid channel value `",
// the value as JSON, and the expected form.
[[nodiscard]] std::string invalid_channel_text(const nlohmann::ordered_json& value);
// The channel number of an argument value; the error is the invalid-channel text.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_channel_reference(const nlohmann::ordered_json& value);

// Delivery acknowledgements from the page: "ID:BYTES" pairs separated by blanks, e.g. "3:65536 5:120". None
// when the text is not of that form (an id of 0, a number that does not fit, anything else).
struct Ack {
  std::uint32_t channel = 0;
  std::uint64_t bytes = 0;
};
[[nodiscard]] std::optional<std::vector<Ack>> parse_acks(std::string_view text);

// A FIFO of records for one page, filled from any thread and drained in batches by the main thread.
class Outbox {
 public:
  // Appends a record; true when the outbox was idle, so that the caller has to schedule a drain.
  bool push(std::string record);
  // Takes the records at the front as one batch, stopping before it would pass max_bytes (the first record
  // is always taken, without a copy when it is alone). Empty when nothing is queued; the outbox turns idle once a take
  // finds it empty.
  [[nodiscard]] std::string take(std::size_t max_bytes);
  // Drops everything queued and turns idle.
  void clear();

 private:
  std::mutex mutex_;
  std::deque<std::string> records_;
  bool scheduled_ = false;
};

}  // namespace hal::desktop::wire
