// Reads and writes a JSON document of about 5 MiB of connection-like records with our reader and, on the
// same input, with nlohmann's parser followed by a conversion to the same records. Prints throughputs.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/model/mapping.hpp"

namespace {

// The order must match the names in EnumNames<Proto>, which carry no other link to the values.
// main also casts i % 3 to this type, so the values have to stay 0 to 2.
enum class Proto { ssh, rdp, serial };

struct Tunnel {
  std::string kind;
  std::uint16_t listenPort = 0;
  std::string destHost;
  std::uint16_t destPort = 0;
};

struct Conn {
  hal::Uuid id;
  std::optional<hal::Uuid> folderId;
  std::string name;
  Proto protocol = Proto::ssh;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<hal::Uuid> jumpHostId;
  std::vector<Tunnel> tunnels;
  double load = 0;
};

struct Doc {
  std::vector<Conn> connections;
};

}  // namespace

// A specialization cannot be declared inside this file's unnamed namespace, so that namespace
// closes here and reopens after the last one. They must all come before main, whose calls
// instantiate the reader and writer for Doc.
template <>
struct hal::json::EnumNames<Proto> {
  static constexpr std::array<std::string_view, 3> names{"ssh", "rdp", "serial"};
};
template <>
struct hal::json::Record<Tunnel> {
  static constexpr std::string_view name = "Tunnel";
  static constexpr auto fields = std::tuple{field("kind", &Tunnel::kind), field("listenPort", &Tunnel::listenPort),
                                            field("destHost", &Tunnel::destHost), field("destPort", &Tunnel::destPort)};
};
template <>
struct hal::json::Record<Conn> {
  static constexpr std::string_view name = "Conn";
  // These keys are also spelled out in convert, which reads the text written from this table.
  // Rename a key in both places, or at() throws there.
  static constexpr auto fields = std::tuple{field("id", &Conn::id),
                                            field("folderId", &Conn::folderId),
                                            field("name", &Conn::name),
                                            field("protocol", &Conn::protocol),
                                            field("host", &Conn::host),
                                            field("port", &Conn::port),
                                            field("username", &Conn::username),
                                            field("jumpHostId", &Conn::jumpHostId),
                                            field("tunnels", &Conn::tunnels),
                                            field("load", &Conn::load)};
};
template <>
struct hal::json::Record<Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{field("connections", &Doc::connections)};
};

namespace {

// The nlohmann path: parse into its value type, then convert field by field.
Conn convert(const nlohmann::json& j) {
  Conn c;
  c.id = *hal::Uuid::parse(j.at("id").get_ref<const std::string&>());
  // at() throws on a missing key, so this relies on our writer putting an explicit null for an
  // empty optional. The same goes for jumpHostId below.
  if (!j.at("folderId").is_null()) c.folderId = *hal::Uuid::parse(j.at("folderId").get_ref<const std::string&>());
  c.name = j.at("name").get<std::string>();
  const auto& p = j.at("protocol").get_ref<const std::string&>();
  // Any name besides ssh and rdp becomes serial, which suffices for the three names the writer can
  // produce.
  c.protocol = p == "ssh" ? Proto::ssh : p == "rdp" ? Proto::rdp : Proto::serial;
  c.host = j.at("host").get<std::string>();
  c.port = j.at("port").get<std::uint16_t>();
  c.username = j.at("username").get<std::string>();
  if (!j.at("jumpHostId").is_null()) c.jumpHostId = *hal::Uuid::parse(j.at("jumpHostId").get_ref<const std::string&>());
  for (const auto& t : j.at("tunnels"))
    c.tunnels.push_back({t.at("kind").get<std::string>(), t.at("listenPort").get<std::uint16_t>(),
                         t.at("destHost").get<std::string>(), t.at("destPort").get<std::uint16_t>()});
  c.load = j.at("load").get<double>();
  return c;
}

// Returns the mean wall time of one call, so 10 calls in 0.5 s give 0.05. Whatever f builds
// locally is also destroyed inside the measured time. reps must be above zero.
template <class F>
double seconds(F&& f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

}  // namespace

int main() {
  Doc doc;
  for (int i = 0; doc.connections.size() < 11000; ++i) {
    Conn c;
    c.id = hal::Uuid::random();
    // The remainder of i by 3 sets the shape of a record: 0 is ssh with no folder or tunnels, 1 is
    // rdp with a folder and one tunnel, 2 is serial with a folder and two tunnels, on ports 8000
    // and 8001.
    if (i % 3) c.folderId = hal::Uuid::random();
    // The two-byte UTF-8 character and the quotes, which JSON must escape, keep the strings from
    // being plain copies for either parser.
    c.name = "server-" + std::to_string(i) + " \xc3\xa9quipe \"prod\"";
    c.protocol = static_cast<Proto>(i % 3);
    c.host = "host" + std::to_string(i) + ".example.internal";
    c.port = static_cast<std::uint16_t>(22 + i % 1000);
    c.username = "admin";
    if (i % 5 == 0) c.jumpHostId = hal::Uuid::random();
    for (int t = 0; t < i % 3; ++t)
      c.tunnels.push_back({"local", static_cast<std::uint16_t>(8000 + t), "db.internal", 5432});
    c.load = i * 0.37;
    doc.connections.push_back(std::move(c));
  }
  const std::string text = hal::json::serialize_pretty(doc);
  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  const int reps = 10;

  // Summed over all repetitions, so both should print as 110,000: 11,000 records times 10. Using
  // the results also keeps the reads from being optimized away.
  std::size_t n_ours = 0, n_theirs = 0;
  double ours = seconds([&] { n_ours += hal::json::from_slice<Doc>(text)->connections.size(); }, reps);
  double theirs = seconds(
      [&] {
        auto j = nlohmann::json::parse(text);
        // Building Doc is part of the timed work, so that both readers end with the same records
        // and not just a parsed tree.
        Doc d;
        for (const auto& c : j.at("connections")) d.connections.push_back(convert(c));
        n_theirs += d.connections.size();
      },
      reps);
  double write_compact = seconds([&] { (void)hal::json::serialize(doc); }, reps);
  double write_pretty = seconds([&] { (void)hal::json::serialize_pretty(doc); }, reps);
  // This time includes a parse on every repetition, so it is not a pure write figure like the two
  // above.
  double nl_dump = seconds([&] { (void)nlohmann::json::parse(text).dump(2); }, 2);

  std::printf("document: %.2f MiB, %zu records (checked %zu / %zu)\n", mib, doc.connections.size(), n_ours, n_theirs);
  // Every rate divides the size of the pretty text, including the one for compact output, so the
  // figures compare the time spent on the same document.
  std::printf("read  from_slice:              %8.1f MiB/s\n", mib / ours);
  std::printf("read  nlohmann parse+convert:  %8.1f MiB/s\n", mib / theirs);
  // Times are divided the other way round from the label's rates, so above 1 means ours is faster:
  // 0.10 s against our 0.04 s prints 2.50.
  std::printf("read  ratio (ours / nlohmann): %8.2f\n", theirs / ours);
  std::printf("write serialize (compact):     %8.1f MiB/s\n", mib / write_compact);
  std::printf("write serialize_pretty:        %8.1f MiB/s\n", mib / write_pretty);
  std::printf("(nlohmann parse+dump(2):       %8.1f MiB/s)\n", mib / nl_dump);
  return 0;
}
