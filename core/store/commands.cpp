#include "core/store/commands.hpp"

#include "core/runtime/window_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hal::store {

std::expected<Connection, Error> find_connection(SharedStore& store, const Uuid& id, model::Protocol protocol) {
  std::optional<Connection> copy;
  {
    auto s = store.lock();
    if (const Connection* c = find_in(s->tree(), id)) copy = *c;
  }
  if (!copy || copy->protocol != protocol) return std::unexpected(Error(UserError("conn.notFound")));
  return std::move(*copy);
}

std::vector<model::Snippet> snippet_list(SharedSnippets& snippets) { return snippets.lock()->snippets(); }

std::expected<std::vector<model::Snippet>, Error> snippet_save(SharedSnippets& snippets, model::Snippet snippet) {
  auto s = snippets.lock();
  if (auto ok = s->save(std::move(snippet)); !ok) return std::unexpected(std::move(ok.error()));
  return s->snippets();
}

std::expected<std::vector<model::Snippet>, Error> snippet_delete(SharedSnippets& snippets, const Uuid& id) {
  auto s = snippets.lock();
  if (auto ok = s->remove(id); !ok) return std::unexpected(std::move(ok.error()));
  return s->snippets();
}

std::expected<void, Error> save_text_file(const std::filesystem::path& path, std::string_view contents) {
  rt::note_slow_work("write a file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_with_path(errno_code(errno), "file.write", path));
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error_with_path(errno_code(err), "file.write", path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(io_error_with_path(errno_code(errno), "file.write", path));
  return {};
}

}  // namespace hal::store
