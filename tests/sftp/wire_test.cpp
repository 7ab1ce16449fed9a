// The SFTP decoder on bytes made by hand: framing limits, short and odd replies, the version packet.
#include <gtest/gtest.h>

#include <string>

#include "core/sftp/wire.hpp"

namespace {

using namespace hal::sftp;

// Big-endian whatever the host's byte order, as SFTP integers are: be32(7) is the bytes 00 00 00
// 07.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length counts only the bytes after it, and there is no terminator, so str("") is four zero
// bytes.
std::string str(const std::string& s) { return be32(static_cast<std::uint32_t>(s.size())) + s; }

TEST(SftpWire, FramingCutsWholePacketsAndRefusesHugeOnes) {
  const std::string body = std::string(1, '\x65') + be32(7) + be32(0);
  EXPECT_EQ(whole_packet(""), 0u);
  EXPECT_EQ(whole_packet(be32(9).substr(0, 3)), 0u);
  // An unfinished packet gives 0, not an error, even when the length field itself is cut.
  EXPECT_EQ(whole_packet(be32(9) + body.substr(0, 5)), 0u);
  // 4 bytes of length plus 9 of body make 13; the bytes of the next packet are left alone.
  EXPECT_EQ(whole_packet(be32(9) + body + "next"), 13u);
  // The limit is inclusive and is judged from the length field alone, before any body has arrived.
  EXPECT_TRUE(whole_packet(be32(4u << 20)).has_value());
  EXPECT_FALSE(whole_packet(be32((4u << 20) + 1)).has_value());
  EXPECT_FALSE(whole_packet(be32(0)).has_value());
}

TEST(SftpWire, Replies) {
  // A status with its message, and one from an old server without message or language.
  auto s = decode_reply("\x65" + be32(3) + be32(2) + str("No such file") + str(""));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, 3u);
  EXPECT_EQ(std::get<StatusReply>(s->reply).message, "No such file");
  auto bare = decode_reply("\x65" + be32(4) + be32(4));
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<StatusReply>(bare->reply).message, "");
  EXPECT_EQ(status_name(4), "SSH_FX_FAILURE");

  // A name entry with every attribute and an extended pair, which is skipped.
  const std::string attrs = be32(0x8000000f) + be32(0) + be32(1234) + be32(1000) + be32(1001) + be32(0100644) +
                            be32(11) + be32(22) + be32(1) + str("k") + str("v");
  // The size in attrs is 64 bits wide, high half first. Entry b follows the extended pair, so it
  // decodes only if that pair was consumed whole.
  auto n = decode_reply("\x68" + be32(5) + be32(2) + str("a") + str("-rw a") + attrs + str("b") + str("") + be32(0));
  ASSERT_TRUE(n);
  const auto& entries = std::get<NameReply>(n->reply).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[0].attrs.size, 1234u);
  EXPECT_EQ(entries[0].attrs.permissions, 0100644u);
  EXPECT_EQ(entries[0].attrs.mtime, 22u);
  // Flags of 0 announce no attributes, and these must come out absent rather than as zero.
  EXPECT_FALSE(entries[1].attrs.size.has_value());
  EXPECT_FALSE(entries[1].attrs.mtime.has_value());

  // Short or unknown replies are errors, never reads past the end.
  for (const std::string& bad : {std::string("\x65"), "\x65" + be32(1), "\x67" + be32(1) + be32(10) + "abc",
                                 "\x68" + be32(1) + be32(5) + str("a"), "\x69" + be32(1) + be32(1), "\x63" + be32(1),
                                 "\x68" + be32(1) + be32(0xffffffff)}) {
    EXPECT_FALSE(decode_reply(bad).has_value());
  }
}

TEST(SftpWire, VersionAndLimits) {
  // A version packet has no request id. Name and value pairs run to its end, and a value may be
  // empty.
  auto v = decode_version("\x02" + be32(3) + str("limits@openssh.com") + str("1") + str("x") + str(""));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3u);
  ASSERT_EQ(v->extensions.size(), 2u);
  EXPECT_EQ(v->extensions[0].first, "limits@openssh.com");
  EXPECT_FALSE(decode_version("\x02" + be32(3) + str("half")).has_value());
  EXPECT_FALSE(decode_version("\x65" + be32(3)).has_value());
  // Each limit is a 64-bit number in two halves; the read limit is the second.
  auto l = decode_limits(be32(0) + be32(262144) + be32(0) + be32(261120) + be32(0) + be32(261120) + be32(0) + be32(0));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->max_read, 261120u);
  EXPECT_FALSE(decode_limits(be32(0)).has_value());
}

TEST(SftpWire, RequestPackets) {
  PacketWriter w(wire::kOpen, 7);
  w.string("/a").u32(wire::kOpenRead).empty_attrs();
  // 1 type + 4 id + 6 path + 4 flags + 4 attributes = 19.
  EXPECT_EQ(std::move(w).finish(), be32(19) + "\x03" + be32(7) + str("/a") + be32(1) + be32(0));
}

}  // namespace
