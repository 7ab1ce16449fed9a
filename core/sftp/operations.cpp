#include "core/sftp/operations.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/runtime/umask.hpp"

namespace hal::sftp {

std::string join_remote_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string sftp_sort_key(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool compare_sftp_entries(const model::SftpEntry& a, const model::SftpEntry& b) {
  if (a.isDir != b.isDir) return a.isDir;
  return sftp_sort_key(a.name) < sftp_sort_key(b.name);
}

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeLink = 0120000;

bool is_type(const Attrs& a, std::uint32_t type) { return a.permissions && (*a.permissions & kTypeMask) == type; }

}  // namespace

rt::Task<std::expected<model::SftpListing, Error>> list_remote_dir(std::shared_ptr<Client> client, std::string path) {
  const std::string target = path.empty() ? std::string(".") : path;
  auto resolved = co_await client->realpath(target);
  if (!resolved) co_return std::unexpected(sftp_error_with_path(std::move(resolved.error()), "sftp.open", path));
  auto entries = co_await client->read_dir(*resolved);
  if (!entries) co_return std::unexpected(sftp_error_with_path(std::move(entries.error()), "sftp.list", *resolved));

  struct Keyed {
    std::string key;
    model::SftpEntry entry;
  };
  std::vector<Keyed> listed;
  listed.reserve(entries->size());
  for (NameEntry& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    model::SftpEntry out;
    out.path = join_remote_path(*resolved, e.name);
    const Attrs& own = e.attrs;
    Attrs chosen = own;
    if (is_type(own, kTypeLink)) {
      out.isLink = true;
      // One after another, after the folder's handle was closed; a failed stat keeps the link's own values.
      if (auto target_attrs = co_await client->stat(out.path)) chosen = *target_attrs;
    }
    out.isDir = is_type(chosen, kTypeDir);
    out.size = chosen.size.value_or(0);
    out.modified = own.mtime;
    out.mode = own.permissions;
    std::string key = sftp_sort_key(e.name);
    out.name = std::move(e.name);
    listed.push_back(Keyed{std::move(key), std::move(out)});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.isDir != b.entry.isDir) return a.entry.isDir;
    return a.key < b.key;
  });
  model::SftpListing listing;
  listing.path = std::move(*resolved);
  listing.entries.reserve(listed.size());
  for (Keyed& k : listed) listing.entries.push_back(std::move(k.entry));
  co_return listing;
}

rt::Task<std::expected<void, Error>> make_remote_dir(std::shared_ptr<Client> client, std::string dir,
                                                     std::string name) {
  const std::string path = join_remote_path(dir, name);
  auto made = co_await client->mkdir(path);
  if (!made) co_return std::unexpected(sftp_error_with_path(std::move(made.error()), "sftp.mkdir", path));
  co_return std::expected<void, Error>{};
}

rt::Task<std::expected<void, Error>> rename_remote(std::shared_ptr<Client> client, std::string from, std::string to) {
  auto renamed = co_await client->rename(from, to);
  if (!renamed) co_return std::unexpected(sftp_error_with_path(std::move(renamed.error()), "sftp.rename", from));
  co_return std::expected<void, Error>{};
}

rt::Task<std::expected<void, Error>> delete_remote(std::shared_ptr<Client> client, std::string path, bool is_dir) {
  if (is_dir) {
    auto removed = co_await client->rmdir(path);
    if (!removed) co_return std::unexpected(sftp_error_with_path(std::move(removed.error()), "sftp.rmdir", path));
  } else {
    auto removed = co_await client->remove(path);
    if (!removed) co_return std::unexpected(sftp_error_with_path(std::move(removed.error()), "sftp.remove", path));
  }
  co_return std::expected<void, Error>{};
}

// ---- Transfers --------------------------------------------------------------------------------------

std::optional<std::string> download_name(std::string_view remote_path) {
  const auto slash = remote_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> upload_name(std::string_view local_path) {
  std::string_view rest = local_path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest == ".") return std::nullopt;
    if (rest.ends_with("/.")) {
      rest.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The report rule of one file: the first report at done 0, at most one per 100 ms while it runs, and the
// one at done == total.
class Reporter {
 public:
  Reporter(const TransferContext& context, std::string file, std::uint64_t index, std::uint64_t count,
           std::chrono::steady_clock::time_point start)
      : context_(context), start_(start), progress_{std::move(file), index, count, 0, 0} {}

  void begin(std::uint64_t total) {
    progress_.total = total;
    last_ = elapsed_ms();
    send();
  }
  void advance(std::uint64_t bytes) {
    progress_.done += bytes;
    const std::uint64_t now = elapsed_ms();
    if (progress_.done == progress_.total || now >= last_ + 100) {
      last_ = now;
      send();
    }
  }

 private:
  std::uint64_t elapsed_ms() const {
    const auto d = now() - start_;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
  }
  std::chrono::steady_clock::time_point now() const {
    return context_.clock ? context_.clock() : std::chrono::steady_clock::now();
  }
  void send() const {
    if (context_.report) context_.report(progress_);
  }

  const TransferContext& context_;
  std::chrono::steady_clock::time_point start_;
  model::TransferProgress progress_;
  std::uint64_t last_ = 0;
};

std::chrono::steady_clock::time_point now_of(const TransferContext& context) {
  return context.clock ? context.clock() : std::chrono::steady_clock::now();
}

// Moves past `done` bytes of the parts from `first` on (a short readv or writev), skipping empty ones.
void advance_parts(std::vector<iovec>& parts, std::size_t& first, std::size_t done) {
  while (first < parts.size()) {
    const std::size_t step = std::min(done, parts[first].iov_len);
    parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
    parts[first].iov_len -= step;
    done -= step;
    if (parts[first].iov_len != 0) break;
    ++first;
  }
}

// Writes every byte of the blocks in order; the system's failure otherwise.
std::expected<void, std::error_code> write_blocks(int fd, std::vector<std::string>& blocks) {
  std::vector<iovec> parts;
  for (std::string& b : blocks) parts.push_back(iovec{b.data(), b.size()});
  std::size_t first = 0;
  while (first < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    advance_parts(parts, first, static_cast<std::size_t>(n));
  }
  return {};
}

// Fills the frames in order from the file, up to the end of the file: the byte count read.
std::expected<std::size_t, std::error_code> read_frames(int fd, std::vector<WriteFrame>& frames) {
  std::vector<iovec> parts;
  std::size_t total = 0, wanted = 0;
  for (WriteFrame& frame : frames) {
    parts.push_back(iovec{frame.data(), frame.capacity()});
    wanted += frame.capacity();
  }
  std::size_t first = 0;  // the part the next read starts in
  while (total < wanted) {
    const ssize_t got = ::readv(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    advance_parts(parts, first, static_cast<std::size_t>(got));
  }
  return total;
}

// The name of a new hidden file beside a transfer's target: ".halcyra-<16 random hex digits>.part".
std::string temp_name() {
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  std::string name = ".halcyra-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  name += ".part";
  return name;
}

// A new hidden file in the folder for one download.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};

std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                          const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  for (int attempt = 0; attempt < 8; ++attempt) {
    TempFile t{-1, dir / temp_name()};
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (t.fd >= 0) {
      // A download is the user's file: the user's own umask, not the program's private one.
      if (const auto mask = rt::inherited_umask()) (void)::fchmod(t.fd, 0666 & ~*mask);
      return t;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Closes and removes a temporary file that did not become its target.
void discard(TempFile& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  if (!t.path.empty()) ::unlink(t.path.c_str());
  t.path.clear();
}

rt::Task<std::expected<void, Error>> download_one(Client& client, const std::string& remote,
                                                  const std::filesystem::path& local_dir, const std::string& name,
                                                  Reporter& reporter, TempFile& temp, rt::Runtime& runtime) {
  const std::filesystem::path target = local_dir / name;
  std::uint64_t total = 0;
  if (auto attrs = co_await client.stat(remote)) total = attrs->size.value_or(0);
  auto file = co_await client.open(remote, wire::kOpenRead);
  if (!file) co_return std::unexpected(sftp_error_with_path(std::move(file.error()), "sftp.open", remote));

  auto created = co_await runtime.run_blocking([&] { return create_temp_file(local_dir, target); });
  if (!created) co_return std::unexpected(io_error_with_path(created.error(), "local.create", target));
  temp = std::move(*created);

  // The replies' own data goes to the file, about kTransferChunk per trip to the blocking pool.
  reporter.begin(total);
  for (bool at_end = false; !at_end;) {
    std::vector<std::string> blocks;
    std::size_t bytes = 0;
    while (bytes < kTransferChunk) {
      auto block = co_await file->read_block();
      if (!block) co_return std::unexpected(io_error_with_remote_path(std::move(block.error()), "sftp.read", remote));
      if (block->empty()) {
        at_end = true;
        break;
      }
      bytes += block->size();
      blocks.push_back(std::move(*block));
    }
    if (bytes == 0) break;
    const int fd = temp.fd;
    auto written = co_await runtime.run_blocking([&] { return write_blocks(fd, blocks); });
    if (!written) co_return std::unexpected(io_error_with_path(written.error(), "local.write", target));
    for (std::string& block : blocks) file->give_back(std::move(block));
    reporter.advance(bytes);
  }
  // The close is where a delayed write failure shows: its failure is the system's text, uncoded.
  const int fd = std::exchange(temp.fd, -1);
  auto closed = co_await runtime.run_blocking([fd]() -> std::expected<void, std::error_code> {
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  });
  if (!closed) co_return std::unexpected(Error::os(closed.error()));
  auto renamed = co_await runtime.run_blocking([&]() -> std::expected<void, std::error_code> {
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
    return {};
  });
  if (!renamed) co_return std::unexpected(io_error_with_path(renamed.error(), "local.create", target));
  temp.path.clear();
  co_return std::expected<void, Error>{};
}

// Remote temporaries that could not be removed when their upload failed (the connection had gone). The
// next upload of this process, whatever its session, asks its server to remove them and forgets each once a
// server answered: the random names cannot match another server's files.
class LeftBehind {
 public:
  void add(std::string path) {
    std::lock_guard lock(mu_);
    if (paths_.size() >= kMax) paths_.erase(paths_.begin());
    paths_.push_back(std::move(path));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }

 private:
  static constexpr std::size_t kMax = 64;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

LeftBehind& left_behind() {
  static LeftBehind instance;
  return instance;
}

rt::Task<void> remove_left_behind(Client& client) {
  for (std::string& path : left_behind().take()) {
    if (!co_await client.remove(path) && client.failed()) left_behind().add(std::move(path));
  }
}

// The remote copy of one upload: written under a temporary name in the target's folder and put in place by
// a rename once complete, so a cut-off upload never damages an existing remote file.
struct RemoteTemp {
  std::string path;
  std::optional<File> file;
};

rt::Task<std::expected<void, Error>> upload_one(Client& client, const std::string& local, const std::string& remote_dir,
                                                const std::string& remote, Reporter& reporter, int& fd,
                                                RemoteTemp& temp, rt::Runtime& runtime) {
  struct Opened {
    int fd = -1;
    std::uint64_t size = 0;
  };
  auto opened = co_await runtime.run_blocking([&]() -> std::expected<Opened, std::error_code> {
    const int f = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return std::unexpected(last_error());
    struct stat st {};
    Opened o{f, 0};
    if (::fstat(f, &st) == 0) {
      // Linux opens a folder for reading: refuse it before anything is created remotely.
      if (S_ISDIR(st.st_mode)) {
        ::close(f);
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
      }
      o.size = static_cast<std::uint64_t>(st.st_size);
    }
    return o;
  });
  if (!opened) co_return std::unexpected(io_error_with_path(opened.error(), "local.open", local));
  fd = opened->fd;

  // The replacement keeps an existing target's permission bits (a private file stays private).
  std::optional<std::uint32_t> permissions;
  if (auto attrs = co_await client.stat(remote); attrs && attrs->permissions) permissions = *attrs->permissions & 07777;
  temp.path = join_remote_path(remote_dir, temp_name());
  auto file = co_await client.open(temp.path, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenExclusive, permissions);
  if (!file) {
    temp.path.clear();
    if (client.failed())
      co_return std::unexpected(sftp_error_with_path(std::move(file.error()), "sftp.create", remote));
    // A folder that takes no new names but holds a writable target: the target is cut and rewritten.
    file = co_await client.open(remote, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate);
    if (!file) co_return std::unexpected(sftp_error_with_path(std::move(file.error()), "sftp.create", remote));
  }
  temp.file.emplace(std::move(*file));

  // The file is read straight into the write requests, about kUploadRead per trip to the blocking pool, so
  // its bytes are copied once before libssh takes them.
  const std::size_t frames_per_read = std::max<std::size_t>(1, kUploadRead / client.write_chunk());
  reporter.begin(opened->size);
  for (bool at_end = false; !at_end;) {
    std::vector<WriteFrame> frames;
    for (std::size_t i = 0; i < frames_per_read; ++i) frames.push_back(temp.file->write_frame());
    const int f = fd;
    auto n = co_await runtime.run_blocking([&] { return read_frames(f, frames); });
    if (!n) co_return std::unexpected(io_error_with_path(n.error(), "local.read", local));
    std::size_t left = *n;
    at_end = left < frames.size() * frames.front().capacity();
    for (WriteFrame& frame : frames) {
      if (left == 0) break;
      const std::size_t size = std::min(left, frame.capacity());
      left -= size;
      auto written = co_await temp.file->write(std::move(frame), size);
      if (!written)
        co_return std::unexpected(io_error_with_remote_path(std::move(written.error()), "sftp.write", remote));
      reporter.advance(size);
    }
  }
  auto finished = co_await temp.file->finish();
  temp.file.reset();
  if (!finished)
    co_return std::unexpected(io_error_with_remote_path(std::move(finished.error()), "sftp.write", remote));

  if (temp.path.empty()) co_return std::expected<void, Error>{};  // written in place
  // In place: one step where the server offers it; else the old file goes first (a plain rename refuses an
  // existing target), which leaves a moment without either.
  std::expected<void, Error> placed;
  if (client.offers_posix_rename()) {
    placed = co_await client.posix_rename(temp.path, remote);
  } else {
    (void)co_await client.remove(remote);
    placed = co_await client.rename(temp.path, remote);
  }
  if (!placed) co_return std::unexpected(sftp_error_with_path(std::move(placed.error()), "sftp.create", remote));
  temp.path.clear();
  co_return std::expected<void, Error>{};
}

// Closes and removes the temporary of a failed upload; remembered for a later upload when the server cannot
// be reached any more.
rt::Task<void> discard_remote(Client& client, RemoteTemp& temp) {
  temp.file.reset();
  if (temp.path.empty()) co_return;
  std::string path = std::exchange(temp.path, {});
  if (!co_await client.remove(path) && client.failed()) left_behind().add(std::move(path));
}

}  // namespace

rt::Task<std::expected<void, Error>> download_files(std::shared_ptr<Client> client,
                                                    std::vector<std::string> remote_paths,
                                                    std::filesystem::path local_dir, TransferContext context) {
  rt::Runtime& runtime = *context.runtime;
  const std::uint64_t count = remote_paths.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string& remote = remote_paths[i];
    const auto start = now_of(context);
    auto name = download_name(remote);
    if (!name) co_return std::unexpected(Error(UserError("sftp.badName").with_param("path", remote)));
    Reporter reporter(context, *name, i + 1, count, start);
    TempFile temp;
    auto copied = co_await download_one(*client, remote, local_dir, *name, reporter, temp, runtime);
    if (temp.fd >= 0 || !temp.path.empty()) co_await runtime.run_blocking([&temp] { discard(temp); });
    if (!copied) co_return copied;
  }
  co_return std::expected<void, Error>{};
}

rt::Task<std::expected<void, Error>> upload_files(std::shared_ptr<Client> client, std::vector<std::string> local_paths,
                                                  std::string remote_dir, TransferContext context) {
  rt::Runtime& runtime = *context.runtime;
  const std::uint64_t count = local_paths.size();
  if (count > 0) co_await remove_left_behind(*client);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string& local = local_paths[i];
    const auto start = now_of(context);
    auto name = upload_name(local);
    if (!name) co_return std::unexpected(Error(UserError("sftp.badName").with_param("path", local)));
    const std::string remote = join_remote_path(remote_dir, *name);
    Reporter reporter(context, *name, i + 1, count, start);
    int fd = -1;
    RemoteTemp temp;
    auto copied = co_await upload_one(*client, local, remote_dir, remote, reporter, fd, temp, runtime);
    if (fd >= 0) co_await runtime.run_blocking([fd] { ::close(fd); });
    if (!copied) {
      co_await discard_remote(*client, temp);
      co_return copied;
    }
  }
  co_return std::expected<void, Error>{};
}

}  // namespace hal::sftp
