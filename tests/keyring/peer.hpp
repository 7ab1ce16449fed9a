#pragma once
// A private Secret Service for the tests: a session bus (dbus-daemon) and gnome-keyring-daemon with its
// "login" keyring unlocked, both with their data in a temporary folder, started and stopped by their pids.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halcyra_test {

class SecretServicePeer {
 public:
  // Starts both daemons and points this process's session bus at them; false with a message on failure.
  bool start(std::string& why) {
    char tmpl[] = "/tmp/halcyra-keyring-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return fail(why, "mkdtemp");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);

    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return fail(why, "pipe");
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, -1, {}, address_pipe[1]);
    close(address_pipe[1]);
    if (bus_pid_ <= 0) return fail(why, "dbus-daemon did not start");
    std::string address;
    char c = 0;
    while (read(address_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(address_pipe[0]);
    if (address.empty()) return fail(why, "dbus-daemon gave no address");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    int password_pipe[2];
    if (pipe2(password_pipe, O_CLOEXEC) != 0) return fail(why, "pipe");
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password_pipe[0],
                         {"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + dir_.string(),
                          "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string()});
    close(password_pipe[0]);
    const char password[] = "keyring-test-password";
    if (write(password_pipe[1], password, sizeof password - 1) < 0) return fail(why, "write to gnome-keyring");
    close(password_pipe[1]);
    if (keyring_pid_ <= 0) return fail(why, "gnome-keyring-daemon did not start");

    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      why = error->message;
      g_error_free(error);
      return false;
    }
    // Stopping the bus at the end must not end this process.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // A loaded machine may take seconds to start the daemon.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      if (has_owner("org.freedesktop.secrets")) return true;
      int status = 0;
      if (waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
        keyring_pid_ = -1;
        why = "gnome-keyring-daemon ended with status " + std::to_string(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return fail(why, "the Secret Service did not appear on the bus");
  }

  void stop() {
    if (bus_ != nullptr) g_object_unref(bus_);
    bus_ = nullptr;
    for (pid_t* pid : {&keyring_pid_, &bus_pid_}) {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        int status = 0;
        waitpid(*pid, &status, 0);
        *pid = -1;
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  static bool fail(std::string& why, const char* text) {
    why = text;
    return false;
  }

  bool has_owner(const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // Pipes are made close-on-exec; stdin_fd becomes the child's 0, fd3 its 3.
  static pid_t spawn(const std::vector<std::string>& args, int stdin_fd, const std::vector<std::string>& extra_env,
                     int fd3 = -1) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool overridden = false;
      for (const auto& x : extra_env) overridden |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      if (!overridden) env_store.push_back(entry);
    }
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store = args;
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  std::filesystem::path dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace halcyra_test
