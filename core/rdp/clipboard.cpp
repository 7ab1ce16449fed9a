/*
 * Keeps one text in step between this side and the RDP server. Local text is stored and merely
 * advertised; its bytes go out when the server asks for them. Text offered by the server is
 * requested at once, and its answer becomes a Clipboard event for the session. Storing a text from
 * one side clears the other side's, so at most one of last_local_ and last_remote_ is set.
 */
#include "core/rdp/clipboard.hpp"

#include "core/log/log.hpp"
#include "core/model/text.hpp"

namespace hal::rdp {

std::vector<std::uint8_t> utf16le_of(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  out.reserve(utf8.size() * 2 + 2);
  const auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto step = text::decode_utf8(utf8, i);
    i += step.length;
    const char32_t c = step.scalar;
    if (c > 0xFFFF) {
      // Above U+FFFF the scalar becomes a surrogate pair: U+1F600 leaves v = 0xF600, which gives
      // the units D83D and DE00, stored as 3D D8 00 DE.
      const char32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
  unit(0);
  return out;
}

std::optional<std::string> utf8_of_utf16le(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::size_t n = size / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = data[i * 2] | (std::uint32_t{data[i * 2 + 1]} << 8);
    // A NUL unit ends the text at once, so nothing after it is checked, not even an odd last byte.
    if (u == 0) return out;
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n) return std::nullopt;
      const std::uint32_t lo = data[(i + 1) * 2] | (std::uint32_t{data[(i + 1) * 2 + 1]} << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Reverses the split in utf16le_of: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra increment then steps over the low half.
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      ++i;
      continue;
    }
    text::append_utf8(out, u);
  }
  if (size % 2 != 0) return std::nullopt;
  return out;
}

std::optional<DataResponse> data_response_event(const std::uint8_t* data, std::size_t size, bool error) {
  // The limit counts UTF-16 bytes here, but UTF-8 bytes in set_local_text.
  if (error || size > kClipboardMax) return std::nullopt;
  auto text = utf8_of_utf16le(data, size);
  if (!text) return std::nullopt;
  return DataResponse{std::move(*text)};
}

std::expected<void, Error> RdpClipboard::advertise(ClipboardChannel& channel) {
  return channel.format_list(last_local_.has_value());
}

std::expected<void, Error> RdpClipboard::set_local_text(std::string text, ClipboardChannel& channel) {
  if (text.empty() || text.size() > kClipboardMax) return {};
  // Text that is already on offer, or that just came from the server, is not advertised again;
  // otherwise the two clipboards could echo each other. The comparison is byte for byte, against
  // the CRLF form that the Clipboard event carried.
  if (last_local_ == text || last_remote_ == text) return {};
  last_local_ = std::move(text);
  last_remote_.reset();
  if (channel.ready()) return advertise(channel);
  // The channel cannot take a format list yet; ClipboardReady or FormatListRequested sends it
  // later and clears the flag.
  advertise_pending_ = true;
  return {};
}

std::expected<void, Error> RdpClipboard::handle_event(ClipboardEvent event, ClipboardChannel& channel,
                                                      const rt::Sender<session::SessionEvent>& events) {
  struct Visitor {
    RdpClipboard& self;
    ClipboardChannel& channel;
    const rt::Sender<session::SessionEvent>& events;
    std::expected<void, Error> operator()(FormatListRequested) {
      self.advertise_pending_ = false;
      return self.advertise(channel);
    }
    std::expected<void, Error> operator()(ClipboardReady) {
      if (!self.advertise_pending_) return {};
      self.advertise_pending_ = false;
      return self.advertise(channel);
    }
    std::expected<void, Error> operator()(RemoteTextOffered) {
      if (!channel.ready()) return {};
      return channel.data_request(kUnicodeText);
    }
    std::expected<void, Error> operator()(DataRequest r) {
      // Once server text has replaced the local one, last_local_ is empty and the request is
      // refused.
      if (r.format == kUnicodeText && self.last_local_)
        return channel.data_response(utf16le_of(text::to_crlf(*self.last_local_)), false);
      return channel.data_response({}, true);
    }
    std::expected<void, Error> operator()(DataResponse& r) {
      std::string t = text::to_crlf(r.text);
      self.last_local_.reset();
      self.last_remote_ = t;
      (void)events.send(session::SessionEvent{session::Clipboard{std::move(t)}});
      return {};
    }
  };
  return std::visit(Visitor{*this, channel, events}, event);
}

namespace {
void warn(const Error& e) { log::warn("halcyra::rdp", "RDP clipboard: " + e.display()); }
}  // namespace

void rdp_clipboard_set(RdpClipboard& state, ClipboardChannel* channel, std::string text) {
  // Without a channel the text is dropped, not kept for later; advertise_pending_ covers just a
  // channel that exists but is not ready.
  if (channel == nullptr) return;
  if (auto r = state.set_local_text(std::move(text), *channel); !r) warn(r.error());
}

void rdp_clipboard_dispatch(RdpClipboard& state, ClipboardChannel* channel, ClipboardEvent event,
                            const rt::Sender<session::SessionEvent>& events) {
  if (channel == nullptr) return;
  if (auto r = state.handle_event(std::move(event), *channel, events); !r) warn(r.error());
}

}  // namespace hal::rdp
