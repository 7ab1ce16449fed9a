/*
 * Gathers shell paths from the given SHELL value and then the shells file, in that order, and
 * turns them into entries. Both sources pass the same two gates: the path must be an executable
 * regular file, and its resolved path must not have been taken already. The first spelling met
 * therefore wins and sets the entry's id. The fallback is compared by resolved path too, after
 * both sources are done.
 */
#include "core/local/shells.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/model/text.hpp"

namespace hal::local {
namespace {

// Relative paths are refused, so the result does not depend on the working directory. stat follows
// links, so a link to a program passes, while a directory fails even with its execute bits set.
bool executable_file(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// A path that cannot be resolved stands for itself, so it can still be compared.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

model::LocalShell entry(const std::string& path) {
  model::LocalShell s;
  s.id = "unix:" + path;
  s.name = std::filesystem::path(path).filename().string();
  s.kind = model::ShellKind::Unix;
  s.program = path;
  return s;
}

}  // namespace

// Where /bin links to /usr/bin, SHELL=/bin/bash and a listed /usr/bin/bash resolve alike and give
// one entry, "unix:/bin/bash".
std::vector<model::LocalShell> list_local_shells(const std::optional<std::string>& shell_env,
                                                 const std::filesystem::path& shells_file) {
  std::vector<model::LocalShell> out;
  std::vector<std::string> reals;
  auto add = [&](const std::string& path) {
    std::string real = real_path(path);
    for (const auto& r : reals) {
      if (r == real) return;
    }
    reals.push_back(std::move(real));
    out.push_back(entry(path));
  };
  if (shell_env && executable_file(*shell_env)) add(*shell_env);
  // If the file cannot be opened, the first getline fails and the loop is skipped.
  std::ifstream in(shells_file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string path(text::trim(line));
    if (path.empty() || path.front() == '#') continue;
    if (executable_file(path)) add(path);
  }
  const std::string sh = "/bin/sh";
  const std::string sh_real = real_path(sh);
  bool has_sh = false;
  for (const auto& r : reals) has_sh = has_sh || r == sh_real;
  // Added without the executable check, which is what guarantees a non-empty list.
  if (!has_sh) out.push_back(entry(sh));
  return out;
}

std::vector<model::LocalShell> list_local_shells() {
  const char* shell = ::getenv("SHELL");
  return list_local_shells(shell ? std::optional<std::string>(shell) : std::nullopt, "/etc/shells");
}

std::optional<std::filesystem::path> local_start_dir() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::is_directory(home, ec)) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace hal::local
