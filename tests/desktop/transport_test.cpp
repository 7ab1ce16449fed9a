// How channel messages reach the page: the shared-memory ring on its own, and both transports end to end in
// the real window (large records, the ring wrapping, several channels at once, a page that takes nothing).

#include "fixture.hpp"
#include "platform/desktop/ring.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using hal::desktop::detail::Ring;
using nlohmann::json;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

TEST(Ring, WritesInOrderWrapsAtItsEndAndReusesSpaceOnlyOnceEverythingBeforeIsGivenBack) {
  auto made = Ring::create(4096);
  ASSERT_TRUE(made.has_value()) << made.error();
  Ring& ring = *made;
  const auto a = pattern(1500, 1);
  const auto b = pattern(1500, 2);
  const auto c = pattern(3000, 3);
  const Ring::Part pa = ring.write(a);
  const Ring::Part pb = ring.write(b);
  EXPECT_EQ(pa.offset, 0u);
  EXPECT_EQ(pb.offset, 1500u);
  EXPECT_EQ(pb.length, 1500u);
  // Only 1096 bytes are free: the rest of c waits.
  const Ring::Part pc = ring.write(c);
  EXPECT_EQ(pc.offset, 3000u);
  EXPECT_EQ(pc.length, 1096u);
  EXPECT_EQ(ring.write(std::span(c).subspan(pc.length)).length, 0u);
  // b given back before a frees nothing; a then frees both.
  ring.release(pb.position, pb.length);
  EXPECT_EQ(ring.free(), 0u);
  ring.release(pa.position, pa.length);
  EXPECT_EQ(ring.free(), 3000u);
  // The rest of c starts again at the ring's start.
  const Ring::Part rest = ring.write(std::span(c).subspan(pc.length));
  EXPECT_EQ(rest.offset, 0u);
  EXPECT_EQ(rest.length, 3000u - pc.length);
  EXPECT_EQ(rest.position, pc.position + pc.length);
  const auto memory = ring.memory();
  EXPECT_TRUE(std::equal(c.begin(), c.begin() + 1096, memory.begin() + 3000));
  EXPECT_TRUE(std::equal(c.begin() + 1096, c.end(), memory.begin()));
  // Answers that name space never written, or given back twice, change nothing.
  ring.release(pc.position, pc.length);
  ring.release(pc.position, pc.length);
  ring.release(rest.position + 100000, 10);
  EXPECT_EQ(ring.free(), 4096u - rest.length);
}

// Once everything is given back the next write starts at the ring's start, and a trim gives the pages back to the
// system (they read as zeros) only while the ring is empty.
TEST(Ring, AnEmptyRingStartsAgainAtItsStartAndGivesItsPagesBack) {
  constexpr std::size_t kSize = 1 << 20;
  auto made = Ring::create(kSize);
  ASSERT_TRUE(made.has_value()) << made.error();
  Ring& ring = *made;
  const auto resident = [&] {
    std::vector<unsigned char> pages(kSize / 4096);
    EXPECT_EQ(mincore(const_cast<std::uint8_t*>(ring.memory().data()), kSize, pages.data()), 0);
    return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  };
  const auto a = pattern(300000, 4);
  const Ring::Part pa = ring.write(a);
  const Ring::Part pb = ring.write(a);
  EXPECT_EQ(resident(), 147);  // 600,000 bytes: 147 pages
  EXPECT_FALSE(ring.trim());
  ring.release(pa.position, pa.length);
  EXPECT_FALSE(ring.trim());  // b is still there
  EXPECT_EQ(resident(), 147);
  ring.release(pb.position, pb.length);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.free(), kSize);
  ASSERT_TRUE(ring.trim());
  EXPECT_EQ(resident(), 0);
  const auto memory = ring.memory();
  EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 600000, [](std::uint8_t b) { return b == 0; }));
  // Positions go on counting; the next part lies at offset 0 and holds its bytes.
  const auto c = pattern(5000, 5);
  const Ring::Part pc = ring.write(c);
  EXPECT_EQ(pc.offset, 0u);
  EXPECT_GE(pc.position, pb.position + pb.length);
  EXPECT_TRUE(std::equal(c.begin(), c.end(), memory.begin()));
  ring.release(pc.position, pc.length);
  EXPECT_EQ(ring.write(c).offset, 0u);
}

TEST(Ring, TheWebProcessGetsADescriptorThatMapsOnlyForReading) {
  auto made = Ring::create(1 << 16);
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto data = pattern(100, 9);
  ASSERT_EQ(made->write(data).length, 100u);
  const int fd = made->read_only_fd();
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  void* mapped = mmap(nullptr, 1 << 16, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), static_cast<const std::uint8_t*>(mapped)));
  EXPECT_NE(mprotect(mapped, 1 << 16, PROT_READ | PROT_WRITE), 0);
  munmap(mapped, 1 << 16);
  ::close(fd);
}

using Delivery = hal::testing::TransportTest;
struct SharedMemoryDelivery : hal::testing::WindowTest {};
INSTANTIATE_TEST_SUITE_P(Paths, Delivery, ::testing::Values("shared-memory", "base64"), hal::testing::transport_name);

// What the page collected from a "stream": per message its number, kind, length and whether its bytes are
// the stream's pattern.
const std::string kCollect = R"JS(
  const collect = (channel, into) => {
    channel.onmessage = (m) => {
      if (!(m instanceof Uint8Array)) { into.push({ kind: 'j', n: m.n }); return; }
      const n = m[0] | (m[1] << 8) | (m[2] << 16);
      let intact = true;
      for (let k = 4; k < m.length && intact; k += 997) intact = m[k] === (((k - 4) * 31 + n) & 0xff);
      if (m.length > 4) intact = intact && m[m.length - 1] === (((m.length - 5) * 31 + n) & 0xff);
      into.push({ kind: 'b', n, length: m.length, intact });
    };
  };
  const inOrder = (list, count, size) => list.length === count &&
    list.every((m, i) => m.n === i && m.kind === (i % 2 ? 'j' : 'b') && (m.kind === 'j' || (m.intact && m.length === size + 4)));
  const until = async (done) => { for (let i = 0; i < 3000 && !done(); ++i) await sleep(10); };
)JS";

// A record larger than the whole ring, enough traffic to wrap it several times, and three channels at once, with
// messages sent before and after the reply.
TEST_P(Delivery, LargeRecordsAndManyChannelsArriveWholeAndInOrder) {
  open();
  const json r = run(kCollect + R"JS(
    const big = [], wrap = [], small = [];
    const a = new ipc.Channel(), b = new ipc.Channel(), c = new ipc.Channel();
    collect(a, big); collect(b, wrap); collect(c, small);
    await Promise.all([
      ipc.invoke('stream', { onEvent: a, count: 2, before: 1, size: 40 << 20 }),
      ipc.invoke('stream', { onEvent: b, count: 300, before: 100, size: 300000 }),
      ipc.invoke('stream', { onEvent: c, count: 2000, before: 500, size: 10 }),
    ]);
    await until(() => big.length === 2 && wrap.length === 300 && small.length === 2000);
    return { big: inOrder(big, 2, 40 << 20), wrap: inOrder(wrap, 300, 300000), small: inOrder(small, 2000, 10),
             counts: [big.length, wrap.length, small.length] };)JS");
  EXPECT_EQ(r["big"], true) << r;
  EXPECT_EQ(r["wrap"], true) << r;
  EXPECT_EQ(r["small"], true) << r;
}

// A page that takes nothing for a while (its script busy, so the web process reads no message): the ring
// fills, the app keeps the rest queued and its main loop keeps answering; nothing is lost or reordered.
TEST_P(Delivery, APageThatTakesNothingForAWhileLosesNothing) {
  open();
  const json r = run(kCollect + R"JS(
    const got = [];
    const channel = new ipc.Channel();
    await ipc.invoke('stream', { onEvent: channel, count: 100, before: 0, size: 1 << 20 });
    const start = performance.now();
    while (performance.now() - start < 1500) {}
    const echoed = await ipc.invoke('echo', { value: 'still answering' });
    collect(channel, got);
    await until(() => got.length === 100);
    return { echoed, inOrder: inOrder(got, 100, 1 << 20), count: got.length };)JS");
  EXPECT_EQ(r["echoed"], "still answering");
  EXPECT_EQ(r["inOrder"], true) << r;
}

// The resident bytes of the ring's mappings in a process and its descendants (the web process), from smaps.
long ring_resident_kib(pid_t root) {
  std::vector<pid_t> pids{root};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    for (pid_t child : hal::testing::children_named(pids[i], "")) pids.push_back(child);
  }
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    bool ring = false;
    for (std::string line; std::getline(smaps, line);) {
      // A mapping's line begins with its address range ("7f..-7f.. r--s ..."), a field's with its name and ':'.
      const std::string first = line.substr(0, line.find(' '));
      if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
        ring = line.find("halcyra-channel-ring") != std::string::npos;
      } else if (ring && line.starts_with("Rss:")) {
        total += std::stol(line.substr(4));
      }
    }
  }
  return total;
}

// After a burst the ring's pages go back to the system in both processes once it has been idle for a moment,
// and what comes later arrives whole.
TEST_F(SharedMemoryDelivery, AnIdleRingGivesItsPagesBack) {
  open();
  const pid_t app = desktop->app_pid();
  ASSERT_GT(app, 0);
  // The page holds still while the records queue up, so the ring is full while it is looked at.
  std::atomic<long> busiest{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      busiest = std::max(busiest.load(), ring_resident_kib(app));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string burst = kCollect + R"JS(
    const got = [];
    const channel = new ipc.Channel();
    await ipc.invoke('stream', { onEvent: channel, count: 60, before: 0, size: 1 << 20 });
    const start = performance.now();
    while (performance.now() - start < 1500) {}
    collect(channel, got);
    await until(() => got.length === 60);
    return inOrder(got, 60, 1 << 20);)JS";
  EXPECT_EQ(run(burst), true);
  sampling = false;
  sampler.join();
  // (While the page holds still, about 10 MiB of the burst reach the ring; more is resident only when pages of
  // earlier writes are still there, so the bound is below what one burst leaves.)
  EXPECT_GT(busiest.load(), 4 * 1024) << "the ring was never resident";
  long resident = ring_resident_kib(app);
  for (int i = 0; i < 300 && resident != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resident = ring_resident_kib(app);
  }
  EXPECT_EQ(resident, 0) << "KiB of the ring still resident";
  EXPECT_EQ(run(burst), true);
}

}  // namespace
