#pragma once
// One program per data folder. Two programs on one folder would each rewrite whole files from their own memory,
// and the later writer would win, so a start first takes the folder's lock (flock on "instance.lock" in the
// folder) before it reads anything there. The program that holds it listens on "instance.sock" beside it (mode
// 0600, in the private folder; only the same user's processes are answered): a later start asks it to show its
// window and ends without touching the folder.
//
// The exchange: the later start connects, sends "show\n", and the holder answers "shown\n" once its main
// thread has raised the window.

#include "core/runtime/unique_fd.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace hal::desktop {

inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kSocketFileName = "instance.sock";

// What a start found on its data folder.
struct FolderClaim {
  enum class Outcome {
    held,    // this program holds the folder: `lock` (and `listener`, unless it could not listen) are its own
    shown,   // the program that holds it has shown its window
    busy,    // another program holds it and did not answer; `reason` says what happened
    failed,  // the lock file could not be opened or locked; `reason` says why
  };
  Outcome outcome = Outcome::failed;
  UniqueFd lock;
  UniqueFd listener;
  std::string reason;
};

// Takes the folder's lock, or asks its holder to show its window. While another program holds the lock and
// does not answer, it tries again for `patience` (a holder that is starting or ending answers or lets go).
[[nodiscard]] FolderClaim claim_data_folder(const std::filesystem::path& dir,
                                            std::chrono::milliseconds patience = std::chrono::seconds(10));

// Takes the show requests of later starts on a thread of its own and hands each connection to `on_show`,
// which shows the window and then answers with answer_shown.
void serve_show_requests(UniqueFd listener, std::function<void(UniqueFd)> on_show);
void answer_shown(const UniqueFd& connection);

// What the user is told when the folder is in use by a program that does not answer.
[[nodiscard]] std::string folder_in_use_text(const std::filesystem::path& dir, std::string_view reason);

}  // namespace hal::desktop
