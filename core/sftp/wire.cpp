/*
 * Turns SFTP packets into typed values and back, working on byte strings in memory with no I/O. On
 * the way in, whole_packet tells whether a buffer starts with a complete packet, and the decoders
 * then read the body, which begins at the type byte after the four-byte length, through a
 * bounds-checked Cursor. On the way out, PacketWriter appends fields behind a reserved length that
 * finish fills in. WriteFrame uses it to lay out a write header in front of space the caller
 * fills, so file data needs no second buffer. Request ids can be patched into a finished packet
 * afterwards.
 */
#include "core/sftp/wire.hpp"

#include <cstring>

namespace hal::sftp {
namespace {

// Overwrites four bytes with `v`, big-endian.
void put_u32(char* at, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x00000102 is stored as 00 00 01 02.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// Reads the big-endian fields of one packet body; every read checks what is left.
class Cursor {
 public:
  // The cursor owns nothing: views it hands out point into these bytes, so the decoders copy
  // whatever must outlive the packet.
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  bool u8(std::uint8_t& v) {
    if (rest_.empty()) return false;
    v = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = 0;
    // The cast to an unsigned byte matters where char is signed: 0xff would otherwise widen to all
    // ones and overwrite the higher bytes.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[static_cast<std::size_t>(i)]);
    rest_.remove_prefix(4);
    return true;
  }
  // A failure in the second half leaves the first four bytes consumed, so a cursor is not reusable
  // after a failed read; the decoders give up at once.
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool string(std::string_view& s) {
    std::uint32_t n = 0;
    // Comparing the length with what is left before taking the view keeps a false length from
    // reaching past the packet.
    if (!u32(n) || rest_.size() < n) return false;
    s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // The flags word says which fields follow, and they must be read in this fixed order because
  // nothing else marks them. Fields without a flag are left untouched in the record.
  bool attrs(Attrs& a) {
    std::uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & wire::kAttrSize) {
      std::uint64_t v = 0;
      if (!u64(v)) return false;
      a.size = v;
    }
    if (flags & wire::kAttrUidGid) {
      std::uint32_t uid = 0, gid = 0;
      if (!u32(uid) || !u32(gid)) return false;
      a.uid = uid;
      a.gid = gid;
    }
    if (flags & wire::kAttrPermissions) {
      std::uint32_t v = 0;
      if (!u32(v)) return false;
      a.permissions = v;
    }
    if (flags & wire::kAttrAcModTime) {
      std::uint32_t at = 0, mt = 0;
      if (!u32(at) || !u32(mt)) return false;
      a.atime = at;
      a.mtime = mt;
    }
    if (flags & wire::kAttrExtended) {
      std::uint32_t count = 0;
      if (!u32(count)) return false;
      for (std::uint32_t i = 0; i < count; ++i) {  // each pair takes at least 8 bytes, so this ends
        // The pairs are discarded but still have to be consumed, since in a name reply the next
        // entry starts right after them.
        std::string_view type, data;
        if (!string(type) || !string(data)) return false;
      }
    }
    return true;
  }
  [[nodiscard]] std::string_view rest() const { return rest_; }
  [[nodiscard]] bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The unexpected value converts to the expected type of whichever decoder returns it, so one
// helper serves them all.
std::unexpected<DecodeError> bad(std::string text) { return std::unexpected(DecodeError{std::move(text)}); }

}  // namespace

// Returns 0 while more bytes are needed, otherwise the packet's full size with its length prefix:
// a length of 5 gives 9 once nine bytes are present. Bytes after that belong to the next packet
// and are ignored here.
std::expected<std::size_t, DecodeError> whole_packet(std::string_view bytes) {
  Cursor c(bytes);
  std::uint32_t n = 0;
  if (!c.u32(n)) return 0;
  if (n == 0) return bad("an empty SFTP packet");
  // Checked before waiting for the body, so an oversized length fails as soon as its four bytes
  // arrive.
  if (n > wire::kMaxPacket) return bad("an SFTP packet of " + std::to_string(n) + " bytes");
  if (c.rest().size() < n) return 0;
  return std::size_t{n} + 4;
}

std::expected<Attrs, DecodeError> decode_attrs(std::string_view bytes) {
  Cursor c(bytes);
  Attrs a;
  if (!c.attrs(a)) return bad("a short attribute record");
  return a;
}

std::expected<IdReply, DecodeError> decode_reply(std::string_view body, std::string storage) {
  Cursor c(body);
  std::uint8_t type = 0;
  IdReply out;
  if (!c.u8(type) || !c.u32(out.id)) return bad("a short SFTP reply");
  switch (type) {
    case wire::kStatus: {
      StatusReply s;
      std::string_view message;
      if (!c.u32(s.code)) return bad("a short status reply");
      // The message and its language tag are optional in practice (old servers send neither).
      if (!c.empty()) {
        if (!c.string(message)) return bad("a short status reply");
        s.message = std::string(message);
      }
      out.reply = std::move(s);
      return out;
    }
    case wire::kHandle: {
      std::string_view h;
      if (!c.string(h)) return bad("a short handle reply");
      out.reply = HandleReply{std::string(h)};
      return out;
    }
    case wire::kData: {
      std::string_view d;
      if (!c.string(d)) return bad("a short data reply");
      // Copying into the passed string reuses its capacity, so a recycled block large enough for
      // the data needs no new allocation.
      storage.assign(d);
      out.reply = DataReply{std::move(storage)};
      return out;
    }
    case wire::kName: {
      std::uint32_t count = 0;
      if (!c.u32(count)) return bad("a short name reply");
      NameReply n;
      // Each entry takes at least 12 bytes: never reserve more than the packet can hold.
      n.entries.reserve(std::min<std::size_t>(count, c.rest().size() / 12));
      // The count is not trusted: if it exceeds the entries present, the first short read rejects
      // the whole reply.
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view name, longname;
        NameEntry e;
        if (!c.string(name) || !c.string(longname) || !c.attrs(e.attrs)) return bad("a short name reply");
        e.name = std::string(name);
        n.entries.push_back(std::move(e));
      }
      out.reply = std::move(n);
      return out;
    }
    case wire::kAttrs: {
      AttrsReply a;
      if (!c.attrs(a.attrs)) return bad("a short attributes reply");
      out.reply = std::move(a);
      return out;
    }
    // The payload's layout depends on the request, so it is kept raw for a decoder such as
    // decode_limits.
    case wire::kExtendedReply: out.reply = ExtendedReply{std::string(c.rest())}; return out;
    default: return bad("an SFTP reply of type " + std::to_string(type));
  }
}

// A version packet carries no request id, which is why it is not read by decode_reply: the version
// number follows the type directly, then name and data pairs up to the end of the body.
std::expected<Version, DecodeError> decode_version(std::string_view body) {
  Cursor c(body);
  std::uint8_t type = 0;
  Version v;
  if (!c.u8(type) || type != wire::kVersionReply) return bad("no SFTP version packet");
  if (!c.u32(v.version)) return bad("a short SFTP version packet");
  while (!c.empty()) {
    std::string_view name, data;
    if (!c.string(name) || !c.string(data)) return bad("a short SFTP version packet");
    v.extensions.emplace_back(std::string(name), std::string(data));
  }
  return v;
}

std::expected<Limits, DecodeError> decode_limits(std::string_view extended_reply) {
  Cursor c(extended_reply);
  Limits l;
  if (!c.u64(l.max_packet) || !c.u64(l.max_read) || !c.u64(l.max_write) || !c.u64(l.max_handles)) {
    return bad("a short limits reply");
  }
  return l;
}

std::string status_name(std::uint32_t code) {
  switch (code) {
    case wire::kOk: return "SSH_FX_OK";
    case wire::kEof: return "SSH_FX_EOF";
    case wire::kNoSuchFile: return "SSH_FX_NO_SUCH_FILE";
    case wire::kPermissionDenied: return "SSH_FX_PERMISSION_DENIED";
    case wire::kFailure: return "SSH_FX_FAILURE";
    case wire::kBadMessage: return "SSH_FX_BAD_MESSAGE";
    case wire::kNoConnection: return "SSH_FX_NO_CONNECTION";
    case wire::kConnectionLost: return "SSH_FX_CONNECTION_LOST";
    case wire::kOpUnsupported: return "SSH_FX_OP_UNSUPPORTED";
    default: return "SFTP status " + std::to_string(code);
  }
}

// The four zero bytes hold the place of the length, unknown until finish. Without an id, the first
// field follows the type directly.
PacketWriter::PacketWriter(std::uint8_t type, std::optional<std::uint32_t> id) {
  out_.assign(4, '\0');
  u8(type);
  if (id) u32(*id);
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

// The length does not count its own four bytes: a packet of just type and id is 9 bytes long and
// stores 5.
std::string PacketWriter::finish() && {
  put_u32(out_.data(), static_cast<std::uint32_t>(out_.size() - 4));
  return std::move(out_);
}

WriteFrame::WriteFrame(std::string_view handle, std::size_t capacity, std::string storage)
    : packet_(std::move(storage)) {
  PacketWriter w(wire::kWrite, 0);
  // Offset and data length are zero placeholders for finish to overwrite; the id, also 0 here, is
  // left to set_request_id. With a 4-byte handle the header takes 29 bytes.
  w.string(handle).u64(0).u32(0);
  const std::string header = std::move(w).finish();
  data_at_ = header.size();
  // Clearing first means that growing the recycled string does not carry its old contents along.
  packet_.clear();
  packet_.resize_and_overwrite(data_at_ + capacity, [&](char* p, std::size_t n) {
    std::memcpy(p, header.data(), data_at_);  // the data part is left as it is: the caller fills it
    return n;
  });
}

// Call it once, with size no larger than the capacity, after the data is in place. The resize
// drops the unused tail, and the fields are found by counting back from the data: with a 4-byte
// handle and 100 bytes, the packet is 129 long, stores length 125, and has the offset at 17 and
// the data length at 25.
std::string WriteFrame::finish(std::uint64_t offset, std::size_t size) && {
  packet_.resize(data_at_ + size);
  char* p = packet_.data();
  put_u32(p, static_cast<std::uint32_t>(packet_.size() - 4));
  put_u32(p + data_at_ - 12, static_cast<std::uint32_t>(offset >> 32));
  put_u32(p + data_at_ - 8, static_cast<std::uint32_t>(offset));
  put_u32(p + data_at_ - 4, static_cast<std::uint32_t>(size));
  return std::move(packet_);
}

void set_request_id(std::string& packet, std::uint32_t id) {
  // The id sits after the four length bytes and the type byte, so it needs nine bytes; a shorter
  // packet is left unchanged. Use this just on packets built with an id, as otherwise these bytes
  // belong to the first field.
  if (packet.size() >= 9) put_u32(packet.data() + 5, id);
}

}  // namespace hal::sftp
