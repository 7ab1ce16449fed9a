/*
 * Turns channel messages and events into records for the page, and reads the channel references
 * and acknowledgements that come back. A record is built in raw form, waits in an Outbox and
 * leaves in a batch, which text_batch() rewrites through record() when text is wanted. The parsers
 * refuse malformed input as a whole and never return its good part. Outbox is the one piece with
 * state, guarded by its mutex; the functions depend on their arguments alone.
 */
#include "platform/desktop/wire.hpp"

#include <algorithm>
#include <charconv>

namespace hal::desktop::wire {

namespace {

// Rounds up to whole groups of three bytes, four characters each: 2 bytes give 4, 4 bytes give 8,
// none give 0.
std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the Base64 of data at out, which has room for base64_size(data.size()) characters.
void base64_into(std::span<const std::uint8_t> data, char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[v >> 12 & 63];
    out[o + 2] = kAlphabet[v >> 6 & 63];
    out[o + 3] = kAlphabet[v & 63];
  }
  // One or two bytes are left over. They fill the high end of the 24-bit group and '=' stands for
  // the missing ones: "hi" is 0x686900, whose sextets 26, 6 and 36 give "aGk=".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[v >> 12 & 63];
    out[o + 2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out[o + 3] = '=';
  }
}

}  // namespace

std::string base64(std::span<const std::uint8_t> data) {
  std::string out(base64_size(data.size()), '\0');
  base64_into(data, out.data());
  return out;
}

std::string record(Kind kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
  const std::string head = static_cast<char>(kind) + std::to_string(id);
  // The 1 is the blank before the payload. It is written even for an empty payload, so an empty
  // binary message on channel 3 is "3:b3 ", while an end is "2:e3".
  const std::size_t body = kind == Kind::end ? 0 : 1 + base64_size(payload.size());
  const std::string prefix = std::to_string(head.size() + body) + ":";
  std::string out;
  // The exact size is set once and then filled through a bare pointer, so this sum must match what
  // is copied below, byte for byte.
  out.resize(prefix.size() + head.size() + body);
  char* at = out.data();
  at = std::copy(prefix.begin(), prefix.end(), at);
  at = std::copy(head.begin(), head.end(), at);
  if (kind != Kind::end) {
    *at++ = ' ';
    base64_into(payload, at);
  }
  return out;
}

std::string raw_record(Kind kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
  const std::size_t size = kind == Kind::end ? 0 : payload.size();
  std::string out(kRawHeader + size, '\0');
  out[0] = static_cast<char>(kind);
  const auto length = static_cast<std::uint32_t>(size);
  // Shifting byte by byte fixes the order whatever the host's is: id 300 is written as 2c 01 00
  // 00.
  for (int k = 0; k < 4; ++k) {
    out[static_cast<std::size_t>(1 + k)] = static_cast<char>(id >> (8 * k) & 0xff);
    out[static_cast<std::size_t>(5 + k)] = static_cast<char>(length >> (8 * k) & 0xff);
  }
  if (size > 0) std::copy(payload.begin(), payload.end(), out.begin() + kRawHeader);
  return out;
}

std::optional<std::string> text_batch(std::string_view raw) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Starts at the highest byte, which is stored last. The cast keeps a char above 0x7f from
    // being sign-extended into the upper bits.
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint8_t>(raw[at + static_cast<std::size_t>(k)]);
    return v;
  };
  std::string out;
  std::size_t at = 0;
  while (at < raw.size()) {
    if (raw.size() - at < kRawHeader) return std::nullopt;
    const auto kind = static_cast<Kind>(raw[at]);
    if (kind != Kind::binary && kind != Kind::json && kind != Kind::end && kind != Kind::event) return std::nullopt;
    const std::uint32_t id = u32(at + 1);
    const std::size_t length = u32(at + 5);
    // Subtracting from what remains cannot wrap, since a full header was checked above; adding an
    // unchecked length to the position could.
    if (raw.size() - at - kRawHeader < length) return std::nullopt;
    out += record(kind, id, {reinterpret_cast<const std::uint8_t*>(raw.data() + at + kRawHeader), length});
    at += kRawHeader + length;
  }
  return out;
}

std::string event_body(std::string_view event, std::uint32_t listener, std::string_view payload_json) {
  std::string out = "{\"event\":";
  out +=
      nlohmann::ordered_json(std::string(event)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += ",\"id\":" + std::to_string(listener) + ",\"payload\":";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

std::string channel_reference(std::uint32_t id) { return "__CHANNEL__:" + std::to_string(id); }

std::string invalid_channel_text(const nlohmann::ordered_json& value) {
  return "invalid channel value `" + value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "`, expected a string in the `__CHANNEL__:ID` format";
}

std::expected<std::uint32_t, std::string> parse_channel_reference(const nlohmann::ordered_json& value) {
  auto invalid = [&] { return std::unexpected(invalid_channel_text(value)); };
  if (!value.is_string()) return invalid();
  const auto& text = value.get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) return invalid();
  std::uint32_t id = 0;
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, id);
  // The number must fill the rest of the text: "__CHANNEL__:7x" stops early, 4294967296 does not
  // fit, and 0 is no channel.
  if (ec != std::errc{} || ptr != last || id == 0) return invalid();
  return id;
}

std::optional<std::vector<Ack>> parse_acks(std::string_view text) {
  std::vector<Ack> out;
  // Checked first because the loop would miss it: after the pair in "3:65536 " the position equals
  // the size and the loop ends. An empty text is valid and gives an empty list.
  if (text.ends_with(' ')) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    const std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Ack ack;
    auto [p1, e1] = std::from_chars(pair.data(), pair.data() + colon, ack.channel);
    auto [p2, e2] = std::from_chars(pair.data() + colon + 1, pair.data() + pair.size(), ack.bytes);
    if (e1 != std::errc{} || p1 != pair.data() + colon || e2 != std::errc{} || p2 != pair.data() + pair.size() ||
        ack.channel == 0 || colon == 0 || colon + 1 == pair.size()) {
      return std::nullopt;
    }
    out.push_back(ack);
    at = end + 1;
  }
  return out;
}

// Returns true once per busy period, so a burst of pushes asks for a single drain.
bool Outbox::push(std::string record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::string Outbox::take(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  // Only this turns the outbox idle. A take that empties the queue still leaves it scheduled, so
  // the drain must go on until it gets an empty batch, or later pushes would never ask for one.
  if (records_.empty()) {
    scheduled_ = false;
    return {};
  }
  std::string out = std::move(records_.front());
  records_.pop_front();
  // Records are never split. With a limit of 100 and records of 60, 30 and 20 bytes, the batch
  // holds 90 and the last one waits.
  while (!records_.empty() && out.size() + records_.front().size() <= max_bytes) {
    out += records_.front();
    records_.pop_front();
  }
  return out;
}

void Outbox::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  scheduled_ = false;
}

}  // namespace hal::desktop::wire
