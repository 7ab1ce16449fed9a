#pragma once
// The SFTP version 3 wire format: packet framing, the requests the client sends and the replies it reads.
// Pure functions over bytes, no I/O: the client (core/sftp/client.hpp) and the fuzz target use them.
//
// A packet is a 32-bit big-endian length, then that many bytes: a type byte and the body. Every packet but
// INIT and VERSION starts its body with a 32-bit request id.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hal::sftp {

namespace wire {

inline constexpr std::uint32_t kVersion = 3;
// A packet that announces more than this is a protocol error.
inline constexpr std::uint32_t kMaxPacket = std::uint32_t{4} << 20;

enum Type : std::uint8_t {
  kInit = 1,
  kVersionReply = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum Status : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

enum AttrFlag : std::uint32_t {
  kAttrSize = 0x1,
  kAttrUidGid = 0x2,
  kAttrPermissions = 0x4,
  kAttrAcModTime = 0x8,
  kAttrExtended = 0x80000000u,
};

enum OpenFlag : std::uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

}  // namespace wire

// File attributes as the server sends them; a field is absent when its flag is not set.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;
};

// One entry of a NAME reply (the long name is not kept).
struct NameEntry {
  std::string name;
  Attrs attrs;
};

struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
};
struct HandleReply {
  std::string handle;
};
struct DataReply {
  std::string data;
};
struct NameReply {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  Attrs attrs;
};
struct ExtendedReply {
  std::string data;  // the reply's body after the id
};
using Reply = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

// A decoded reply packet and the request id it answers.
struct IdReply {
  std::uint32_t id = 0;
  Reply reply;
};

// The server's VERSION packet.
struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, data, in the server's order
};

// The limits the server announces through "limits@openssh.com" (0: no limit given).
struct Limits {
  std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

// Why bytes could not be decoded.
struct DecodeError {
  std::string text;
};

// Cutting packets from a byte stream: the length of the first whole packet (its length field included),
// 0 when more bytes are needed, or an error for a packet that announces more than kMaxPacket or nothing.
[[nodiscard]] std::expected<std::size_t, DecodeError> whole_packet(std::string_view bytes);

// Decodes one packet body (type byte first, without the length field). A DATA reply's bytes go into `storage`
// (its contents dropped), which saves an allocation where it is large enough.
[[nodiscard]] std::expected<IdReply, DecodeError> decode_reply(std::string_view body, std::string storage = {});
[[nodiscard]] std::expected<Version, DecodeError> decode_version(std::string_view body);
[[nodiscard]] std::expected<Limits, DecodeError> decode_limits(std::string_view extended_reply);
[[nodiscard]] std::expected<Attrs, DecodeError> decode_attrs(std::string_view bytes);

// The name of a status code ("SSH_FX_NO_SUCH_FILE", ...), for a status whose message is empty.
[[nodiscard]] std::string status_name(std::uint32_t code);

// Builds one request packet: length, type, id (unless INIT), then the fields appended in order.
class PacketWriter {
 public:
  PacketWriter(std::uint8_t type, std::optional<std::uint32_t> id);
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view s);
  // An attribute record carrying no fields (flags 0).
  PacketWriter& empty_attrs() { return u32(0); }
  // The finished packet, its length field filled in.
  [[nodiscard]] std::string finish() &&;

 private:
  std::string out_;
};

// A WRITE request laid out around its data, so that file bytes can be read straight into the packet: the
// frame holds the header (id and offset filled in later) and room for `capacity` data bytes at `data_at`.
class WriteFrame {
 public:
  // `storage` (its contents dropped) is filled when it is large enough, saving an allocation.
  WriteFrame(std::string_view handle, std::size_t capacity, std::string storage = {});
  [[nodiscard]] char* data() noexcept { return packet_.data() + data_at_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return packet_.size() - data_at_; }
  // The packet of the first `size` data bytes at `offset` in the file (its id still 0).
  [[nodiscard]] std::string finish(std::uint64_t offset, std::size_t size) &&;

 private:
  std::string packet_;
  std::size_t data_at_ = 0;
};

// Puts the request id into a packet built with id 0.
void set_request_id(std::string& packet, std::uint32_t id);

}  // namespace hal::sftp
