// Connections, their options and authentication choice, folders and the tree.
#include "core/model/connection.hpp"
#include "core/model/tree.hpp"

#include <gtest/gtest.h>

#include "tests/model/json_cases.hpp"

namespace {

using hal::test::JsonCase;
using hal::test::read_ok;
using hal::test::slice_error;
using hal::test::value_error;
using namespace hal::model;
using namespace std::string_literals;

// Reads connections, options, folders and trees from literal JSON and compares values, error
// messages and written text exactly. Most error tables go through slice_error, which adds a line
// and column, or value_error, which leaves the position out; "<ok>" in a table means that reading
// succeeded. Objects may omit keys that have defaults, while the array forms depend on position
// and differ in how many trailing elements may be left out. The two ids serve as connection,
// folder, key and jump host ids, and the expected columns rely on their fixed length of 36
// characters.
const std::string kConnectionId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kOther = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A connection object with the six required keys and `extra` members before the closing brace.
std::string conn(std::string_view extra = "") {
  // The text before `extra` is 110 characters long, so an added member's comma sits in column 111.
  // For `,"rdp":null` the key ends at 116, the colon is 117 and the null ends at 121, the column
  // ReadingRefusals expects.
  return "{\"id\":\"" + kConnectionId +
         "\",\"name\":\"web\",\"protocol\":\"ssh\",\"host\":\"h\",\"port\":22,\"username\":\"u\"" + std::string(extra) +
         "}";
}

TEST(Connection, RequiredKeysOnlyTakeEveryDefaultAndWriteAllTwelve) {
  // Without the optional keys, `folderId` and `jumpHostId` are empty, the authentication is by
  // password, and the rdp and serial blocks equal default-constructed ones. Writing spells all of
  // these out, so a change to any default also changes the text below.
  Connection c = read_ok<Connection>(conn());
  EXPECT_FALSE(c.folderId);
  EXPECT_FALSE(c.jumpHostId);
  EXPECT_TRUE(std::holds_alternative<SshAuth::Password>(c.sshAuth));
  EXPECT_EQ(c.rdp, RdpOptions{});
  EXPECT_EQ(c.serial, SerialOptions{});
  EXPECT_TRUE(c.tunnels.empty());
  EXPECT_EQ(
      hal::json::serialize(c),
      "{\"id\":\"" + kConnectionId +
          "\",\"folderId\":null,\"name\":\"web\",\"protocol\":\"ssh\",\"host\":\"h\",\"port\":22,\"username\":\"u\","
          "\"sshAuth\":{\"kind\":\"password\"},\"rdp\":{\"width\":1280,\"height\":800,\"domain\":null},"
          "\"jumpHostId\":null,\"tunnels\":[],\"serial\":{\"baudRate\":9600,\"dataBits\":8,\"parity\":\"none\","
          "\"stopBits\":1,\"flowControl\":\"none\"}}");
  EXPECT_EQ(read_ok<Connection>(conn(",\"folderId\":null")), c);
  // A key outside the record is dropped.
  EXPECT_EQ(read_ok<Connection>(conn(",\"color\":[1,{}]")), c);
}

TEST(Connection, ReadingRefusals) {
  // Null stands for absence in optional ids such as `folderId`, but not in members with a
  // structured default: `rdp`, `tunnels`, `serial` and `sshAuth` may be left out yet not be null.
  // A repeated key is refused at the end of its second name, here column 117 for both `port` and
  // `name`.
  const JsonCase cases[] = {
      {conn(",\"rdp\":null"), "invalid type: null, expected struct RdpOptions at line 1 column 121"},
      {conn(",\"tunnels\":null"), "invalid type: null, expected a sequence at line 1 column 125"},
      {conn(",\"serial\":null"), "invalid type: null, expected struct SerialOptions at line 1 column 124"},
      {conn(",\"sshAuth\":null"), "invalid type: null, expected internally tagged enum SshAuth at line 1 column 125"},
      {conn(",\"port\":0"), "duplicate field `port` at line 1 column 117"},
      {conn(",\"name\":\"b\""), "duplicate field `name` at line 1 column 117"},
      {"{\"protocol\":\"ssh\"}", "missing field `id` at line 1 column 18"},
      {"{\"id\":\"" + kConnectionId + "\",\"protocol\":\"SSH\"}",
       "unknown variant `SSH`, expected one of `ssh`, `rdp`, `serial` at line 1 column 61"},
      {"[]", "invalid length 0, expected struct Connection with 12 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<Connection>(c.input), c.expected) << c.input;
  // From a parsed value (a command argument) the later of two equal keys counts.
  auto v = hal::json::from_value<Connection>(hal::json::Value::parse(conn(",\"name\":\"b\"")));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "b");
}

TEST(Connection, PortAndProtocolRules) {
  auto with_port = [](std::string_view port) {
    return "{\"id\":\"" + kConnectionId +
           "\",\"name\":\"n\",\"protocol\":\"rdp\",\"host\":\"h\",\"username\":\"u\",\"port\":" + std::string(port) +
           "}";
  };
  // The port is an unsigned 16-bit number, so 65535 is the last value accepted and 0 passes too. A
  // number written with a fraction or an exponent counts as floating point even if it is whole:
  // `2e1` is refused as `20.0`.
  const JsonCase cases[] = {
      {"0", "<ok>"},
      {"65535", "<ok>"},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"22.0", "invalid type: floating point `22.0`, expected u16"},
      {"22.5", "invalid type: floating point `22.5`, expected u16"},
      {"2e1", "invalid type: floating point `20.0`, expected u16"},
      {"\"22\"", "invalid type: string \"22\", expected u16"},
      {"null", "invalid type: null, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Connection>(with_port(c.input)), c.expected) << c.input;

  auto with_protocol = [](std::string_view p) {
    return "{\"id\":\"" + kConnectionId +
           "\",\"name\":\"n\",\"host\":\"h\",\"port\":1,\"username\":\"u\",\"protocol\":" + std::string(p) + "}";
  };
  // An enum name may also be written as an object with that name as its one key and null as the
  // value. A non-null value or a second key is refused.
  EXPECT_EQ(read_ok<Connection>(with_protocol("{\"rdp\":null}")).protocol, Protocol::Rdp);
  EXPECT_EQ(read_ok<Connection>(with_protocol("\"serial\"")).protocol, Protocol::Serial);
  EXPECT_EQ(value_error<Connection>(with_protocol("{\"rdp\":1}")), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error<Connection>(with_protocol("{\"rdp\":null,\"ssh\":null}")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Connection>(with_protocol("3")), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(hal::json::serialize(Protocol::Serial), "\"serial\"");
}

TEST(Connection, ArrayForm) {
  // Six of the seven leading elements; `username` is the seventh and has no default. `folderId`
  // has to be written as null here, because its place in the array cannot be skipped.
  const std::string head = "[\"" + kConnectionId + "\",null,\"n\",\"ssh\",\"h\",22";
  // Seven elements are enough although the message names 12, since the last five have defaults.
  // With six, the closing bracket in column 62 ends the array too early. The last row has
  // thirteen: the twelfth ends in column 129, a comma follows, and the surplus 9 is reported at
  // column 131.
  const JsonCase cases[] = {
      {head + ",\"u\"]", "<ok>"},
      {head + "]", "invalid length 6, expected struct Connection with 12 elements at line 1 column 62"},
      {"[\"" + kConnectionId + "\"]",
       "invalid length 1, expected struct Connection with 12 elements at line 1 column 40"},
      {head + ",\"u\",{\"kind\":\"password\"},[1,2,null],null,[],[1,5,\"odd\",2,\"software\"],9]",
       "trailing characters at line 1 column 131"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<Connection>(c.input), c.expected) << c.input;

  Connection seven = read_ok<Connection>(head + ",\"u\"]");
  Connection object = read_ok<Connection>(conn());
  object.name = "n";
  EXPECT_EQ(seven, object);
  // Ten elements: `tunnels` and `serial` take their defaults.
  Connection ten = read_ok<Connection>(head + ",\"u\",[\"key\",\"/k\"],[1024,768,\"CORP\"],\"" + kOther + "\"]");
  EXPECT_EQ(std::get<SshAuth::Key>(ten.sshAuth).path, "/k");
  EXPECT_EQ(ten.rdp, (RdpOptions{1024, 768, "CORP"}));
  EXPECT_EQ(ten.jumpHostId->to_string(), kOther);
  EXPECT_TRUE(ten.tunnels.empty());
  EXPECT_EQ(ten.serial, SerialOptions{});
  // The same thirteen elements fail with another message when they come from a parsed value, where
  // the total length is known.
  EXPECT_EQ(value_error<Connection>(
                head + ",\"u\",{\"kind\":\"password\"},[1,2,null],null,[],[1,5,\"odd\",2,\"software\"],9]"),
            "invalid length 13, expected fewer elements in array");
  // The brace is noticed without being consumed, so the column is still 0.
  EXPECT_EQ(slice_error<std::vector<Connection>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(Options, Rdp) {
  // Once an rdp object is given, `width` and `height` are both required; the 1280 by 800 default
  // applies to the whole block and does not fill in single keys. `domain` may be missing from the
  // object, but the array form needs all three elements, so `[1,2]` fails and `[1,2,null]` passes.
  const JsonCase cases[] = {
      {"{\"width\":1}", "missing field `height`"},
      {"{\"width\":65536,\"height\":1}", "invalid value: integer `65536`, expected u16"},
      {"{\"width\":-1,\"height\":1}", "invalid value: integer `-1`, expected u16"},
      {"{\"width\":1.5,\"height\":1}", "invalid type: floating point `1.5`, expected u16"},
      {"{\"width\":1,\"height\":1,\"domain\":5}", "invalid type: integer `5`, expected a string"},
      {"[1,2]", "invalid length 2, expected struct RdpOptions with 3 elements"},
      {"[1,2,null]", "<ok>"},
      {"\"big\"", "invalid type: string \"big\", expected struct RdpOptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<RdpOptions>(c.input), c.expected) << c.input;
  for (const auto* text : {"{\"width\":1,\"height\":2}", "{\"width\":1,\"height\":2,\"domain\":null}"})
    EXPECT_EQ(hal::json::serialize(read_ok<RdpOptions>(text)), "{\"width\":1,\"height\":2,\"domain\":null}");
}

TEST(Options, Serial) {
  // Values are checked as they are read and missing keys only at the end, so `{"parity":"Odd"}`
  // reports the bad name and not the absent `baudRate`. The range rows are one past the limit:
  // 4294967296 for 32 bits, 256 for 8 bits.
  const JsonCase cases[] = {
      {"{\"baudRate\":1,\"dataBits\":8,\"stopBits\":1}", "missing field `parity`"},
      {"{\"parity\":\"Odd\"}", "unknown variant `Odd`, expected one of `none`, `odd`, `even`"},
      {"{\"parity\":{\"even\":1}}", "invalid type: integer `1`, expected unit"},
      {"{\"baudRate\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"dataBits\":256}", "invalid value: integer `256`, expected u8"},
      {"{\"flowControl\":\"xon\"}", "unknown variant `xon`, expected one of `none`, `software`, `hardware`"},
      {"[0,12,\"none\",1]", "invalid length 4, expected struct SerialOptions with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<SerialOptions>(c.input), c.expected) << c.input;
  // Values inside the widths read unchecked.
  auto s = read_ok<SerialOptions>(
      "{\"baudRate\":0,\"dataBits\":12,\"parity\":{\"even\":null},\"stopBits\":3,\"flowControl\":\"hardware\"}");
  // Twelve data bits and three stop bits are kept as given: reading checks the integer width, not
  // whether a serial line can use the setting.
  EXPECT_EQ(s, (SerialOptions{0, 12, Parity::Even, 3, FlowControl::Hardware}));
  EXPECT_EQ(hal::json::serialize(s),
            "{\"baudRate\":0,\"dataBits\":12,\"parity\":\"even\",\"stopBits\":3,\"flowControl\":\"hardware\"}");
}

TEST(Options, Tunnels) {
  // `kind` and `listenPort` are required, in array form as well, while the destination host and
  // port default to an empty string and 0. An absent `destHost` is therefore fine, but a null one
  // is refused because the field is a plain string.
  const JsonCase cases[] = {
      {"[{\"kind\":\"dynamic\",\"listenPort\":1080}]", "<ok>"},
      {"[[\"local\",22]]", "<ok>"},
      {"[[\"local\"]]", "invalid length 1, expected struct Tunnel with 4 elements at line 1 column 10"},
      {"[{\"listenPort\":1}]", "missing field `kind` at line 1 column 17"},
      {"[{\"kind\":\"local\",\"listenPort\":1,\"destHost\":null}]",
       "invalid type: null, expected a string at line 1 column 47"},
      {"[{\"kind\":\"Local\",\"listenPort\":1}]",
       "unknown variant `Local`, expected one of `local`, `remote`, `dynamic` at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<std::vector<Tunnel>>(c.input), c.expected) << c.input;
  auto list = read_ok<std::vector<Tunnel>>(
      "[{\"kind\":\"dynamic\",\"listenPort\":1080},[\"local\",22],"
      "{\"destPort\":80,\"kind\":\"remote\",\"listenPort\":9000,\"destHost\":\"web\"}]");
  EXPECT_EQ(hal::json::serialize(list),
            "[{\"kind\":\"dynamic\",\"listenPort\":1080,\"destHost\":\"\",\"destPort\":0},"
            "{\"kind\":\"local\",\"listenPort\":22,\"destHost\":\"\",\"destPort\":0},"
            "{\"kind\":\"remote\",\"listenPort\":9000,\"destHost\":\"web\",\"destPort\":80}]");
  // The written text spells out the defaults and uses objects throughout, yet reads back equal to
  // the list that came partly from an array.
  EXPECT_EQ(read_ok<std::vector<Tunnel>>(hal::json::serialize(list)), list);
}

TEST(SshAuth, TaggedForm) {
  auto read = [](std::string_view auth) {
    return read_ok<Connection>(conn(",\"sshAuth\":" + std::string(auth))).sshAuth;
  };
  // The tag need not come first, and an empty path is accepted as a value; what is refused below
  // is a missing one.
  EXPECT_EQ(std::get<SshAuth::Key>(read("{\"path\":\"/k\",\"kind\":\"key\"}")).path, "/k");
  EXPECT_EQ(std::get<SshAuth::Key>(read("{\"kind\":\"key\",\"path\":\"\"}")).path, "");
  // A `path` beside the password kind is ignored, and it is gone when the choice is written again.
  SshAuth password = read("{\"kind\":\"password\",\"path\":\"/k\"}");
  EXPECT_TRUE(std::holds_alternative<SshAuth::Password>(password));
  EXPECT_EQ(hal::json::serialize(password), "{\"kind\":\"password\"}");
  EXPECT_TRUE(std::holds_alternative<SshAuth::Password>(read("[\"password\"]")));
  // The key id is read in braces and upper case and written in the lower-case hyphenated form, so
  // saving normalizes ids.
  SshAuth vault = read("{\"kind\":\"vaultKey\",\"keyId\":\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"}");
  EXPECT_EQ(hal::json::serialize(vault), "{\"kind\":\"vaultKey\",\"keyId\":\"" + kConnectionId + "\"}");

  // In array form the tag is removed before counting, so `["key"]` has length 0 and lacks its
  // path. An empty array has no tag at all and gives the same message as an object without `kind`.
  const JsonCase cases[] = {
      {"{\"kind\":\"Password\"}", "unknown variant `Password`, expected one of `password`, `key`, `vaultKey`"},
      {"{\"kind\":\"key\"}", "missing field `path`"},
      {"{\"path\":\"/k\"}", "missing field `kind`"},
      {"{\"kind\":\"vaultKey\",\"keyId\":\"k1\"}", "UUID parsing failed: invalid character: found `k` at 0"},
      {"{\"kind\":true}", "invalid type: boolean `true`, expected variant identifier"},
      {"[\"key\"]", "invalid length 0, expected struct variant SshAuth::Key with 1 element"},
      {"[\"vaultKey\"]", "invalid length 0, expected struct variant SshAuth::VaultKey with 1 element"},
      {"[\"password\",1]", "invalid length 1, expected fewer elements in array"},
      {"[]", "missing field `kind`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_error<Connection>(conn(",\"sshAuth\":" + c.input)), c.expected) << c.input;
  // The position is not that of the second `path` key. The connection's first 110 characters and
  // the 48 of the added member and final brace make 158, the closing brace of the whole
  // connection.
  EXPECT_EQ(slice_error<Connection>(conn(",\"sshAuth\":{\"kind\":\"key\",\"path\":\"a\",\"path\":\"b\"}")),
            "duplicate field `path` at line 1 column 158");
}

TEST(Tree, Reading) {
  // Both lists are required and neither may be null, though either may be empty. A folder object
  // may omit `parentId`, but the array form needs all three elements, so a top folder needs an
  // explicit null there. A first `parentId` of null still counts as given, which makes the second
  // one a duplicate.
  const JsonCase cases[] = {
      {"{\"folders\":[],\"connections\":[]}", "<ok>"},
      {"{}", "missing field `folders` at line 1 column 2"},
      {"{\"folders\":[]}", "missing field `connections` at line 1 column 14"},
      {"{\"folders\":null,\"connections\":[]}", "invalid type: null, expected a sequence at line 1 column 15"},
      {"{\"folders\":[{}],\"connections\":[]}", "missing field `id` at line 1 column 14"},
      {"{\"folders\":[{\"id\":\"" + kConnectionId + "\"}],\"connections\":[]}",
       "missing field `name` at line 1 column 57"},
      {"{\"folders\":[{\"parentId\":null,\"parentId\":\"" + kConnectionId + "\"}]}",
       "duplicate field `parentId` at line 1 column 39"},
      {"{\"folders\":[[\"" + kConnectionId + "\",null]],\"connections\":[]}",
       "invalid length 2, expected struct Folder with 3 elements at line 1 column 57"},
      {"{\"folders\":[[\"" + kConnectionId + "\"]],\"connections\":[]}",
       "invalid length 1, expected struct Folder with 3 elements at line 1 column 52"},
      {"[[],[]]", "<ok>"},
      {"[[]]", "invalid length 1, expected struct Tree with 2 elements at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct Tree at line 1 column 1"},
      {"{\"folders\":[],\"connections\":[]}\n", "<ok>"},
      {"{\"folders\":[],\"connections\":[]}{}", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<Tree>(c.input), c.expected) << c.input;

  auto folder = [](std::string_view id) { return "{\"id\":\"" + std::string(id) + "\",\"name\":\"f\"}"; };
  // Four spellings of one id: upper case, without hyphens, in braces and with a URN prefix in
  // capitals. All are written back in the lower-case hyphenated form.
  for (const auto* id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(hal::json::serialize(read_ok<Folder>(folder(id))),
              "{\"id\":\"" + kConnectionId + "\",\"parentId\":null,\"name\":\"f\"}")
        << id;
  // One digit too few, one too many, a `g` that is not a hexadecimal digit, and a hyphen one place
  // too early with the total length unchanged. The check covers just the start of the message, as
  // the remainder depends on the fault.
  for (const auto* id : {"67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                         "67e55044-10b1-426f-9247-bb680e5fe0g8", "67e5504-410b1-426f-9247-bb680e5fe0c8"}) {
    auto r = hal::json::from_value<Folder>(hal::json::Value::parse(folder(id)));
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().message.starts_with("UUID parsing failed: ")) << r.error().message;
  }
  EXPECT_EQ(value_error<Folder>("{\"id\":5,\"name\":\"f\"}"),
            "invalid type: integer `5`, expected a formatted UUID string");
  Folder top = read_ok<Folder>("[\"" + kConnectionId + "\",null,\"Lab\"]");
  EXPECT_EQ(top, (Folder{*hal::Uuid::parse(kConnectionId), std::nullopt, "Lab"}));
}

// The exact text of "connections.json".
TEST(Tree, FileText) {
  // Fixes the key order, the two-space indent, the escaped quotes in the name and the absence of a
  // newline after the last brace. Reformatting this literal breaks the comparison.
  const std::string golden = R"({
  "folders": [
    {
      "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "parentId": null,
      "name": "Lab"
    }
  ],
  "connections": [
    {
      "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "folderId": "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "name": "web \"1\"",
      "protocol": "ssh",
      "host": "10.0.0.5",
      "port": 22,
      "username": "root",
      "sshAuth": {
        "kind": "vaultKey",
        "keyId": "67e55044-10b1-426f-9247-bb680e5fe0c8"
      },
      "rdp": {
        "width": 1280,
        "height": 800,
        "domain": null
      },
      "jumpHostId": null,
      "tunnels": [
        {
          "kind": "local",
          "listenPort": 8080,
          "destHost": "localhost",
          "destPort": 80
        }
      ],
      "serial": {
        "baudRate": 9600,
        "dataBits": 8,
        "parity": "none",
        "stopBits": 1,
        "flowControl": "none"
      }
    }
  ]
})";
  const hal::Uuid folder_id = *hal::Uuid::parse(kConnectionId);
  // The protocol, rdp, serial and jump host members are left at their defaults, so the golden text
  // also checks what a new Connection starts with.
  Connection c;
  c.id = *hal::Uuid::parse(kOther);
  c.folderId = folder_id;
  c.name = "web \"1\"";
  c.host = "10.0.0.5";
  c.port = 22;
  c.username = "root";
  c.sshAuth = SshAuth::VaultKey{folder_id};
  c.tunnels.push_back(Tunnel{TunnelKind::Local, 8080, "localhost", 80});
  Tree tree{{Folder{folder_id, std::nullopt, "Lab"}}, {c}};
  EXPECT_EQ(hal::json::serialize_pretty(tree), golden);
  EXPECT_EQ(read_ok<Tree>(golden), tree);
  // Indentation carries no meaning when reading: the compact text gives the same tree as the
  // indented one.
  EXPECT_EQ(read_ok<Tree>(hal::json::serialize(tree)), tree);

  Tree folders_only{{Folder{folder_id, std::nullopt, "Lab"}}, {}};
  const std::string text = hal::json::serialize_pretty(folders_only);
  // An empty list stays on one line as `[]` in the indented text instead of being split over two.
  EXPECT_NE(text.find("\n  \"connections\": []\n}"), std::string::npos) << text;
  EXPECT_EQ(read_ok<Tree>(text), folders_only);
}

}  // namespace
