// The command table: every command the page can call, area by area, each with how it runs, its argument keys
// (in order, typed by the template arguments) and its body. Bodies that are more than a call into their area's
// module are in app/cmd_<area>.cpp (app/command_bodies.hpp).
//
// How a command runs:
// - Exec::Inline: on the window's thread, answered before the next event of the page. Only for bodies that touch
//   memory: never a key derivation, never a wait on a disk or a peer, never a lock that a slow path holds (the
//   connection store's, the vault's and the snippets' locks are held across their file writes). The dispatcher
//   marks the thread while such a body runs, and the slow places note it (core/runtime/window_thread.hpp);
//   tests/app/command_table_test.cpp runs every inline command so.
// - Exec::Blocking: the body on the blocking pool (file I/O, key derivations, the data locks).
// - Exec::Task: a coroutine on the runtime's workers (peers, and work that awaits the blocking pool itself).

#include <algorithm>
#include <concepts>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <sodium.h>

#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/mcp/mcp.hpp"
#include "app/session_log_state.hpp"
#include "app/updater.hpp"
#include "core/copilot/chats.hpp"
#include "core/copilot/state.hpp"
#include "core/copilot/turn.hpp"
#include "core/import/import.hpp"
#include "core/import/putty.hpp"
#include "core/keys/key_commands.hpp"
#include "core/local/session.hpp"
#include "core/local/shells.hpp"
#include "core/model/copilot_settings.hpp"
#include "core/rdp/command.hpp"
#include "core/serial/ports.hpp"
#include "core/serial/session.hpp"
#include "core/ssh_session/session.hpp"
#include "core/store/commands.hpp"
#include "core/vault/backup.hpp"
#include "core/vault/commands.hpp"
#include "platform/desktop/opener.hpp"

namespace hal::app {

// ---- Updates ------------------------------------------------------------------------------------------------------
void register_update_commands(Dispatcher& d, rt::Runtime& runtime) { register_update_commands(d, runtime, {}); }

// The work handed to the blocking pool captures only pointers to the coroutine's own locals: the pool's lambda
// is moved into a coroutine of its own, and whatever it owned would be destroyed there twice.
void register_update_commands(Dispatcher& d, rt::Runtime& runtime, HttpsOptions https) {
  auto settings = std::make_shared<const HttpsOptions>(std::move(https));
  d.add<>("update_check", Exec::Task, {}, [&runtime, settings]() -> rt::Task<Reply> {
    const std::shared_ptr<const HttpsOptions> held = settings;
    const HttpsOptions* options = held.get();
    auto info = co_await runtime.run_blocking(
        [options] { return check_for_update(update_feed_url(), kAppVersion, *options); });
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return reply_record(*info);
  });
  // Opens the site's download page in the default browser. The address is built here from the feed's host;
  // the page names only the page and the language.
  d.add<std::string, std::string>(
      "update_open_page", Exec::Task, {"page", "lang"},
      [&runtime](std::string page, std::string lang) -> rt::Task<Reply> {
        auto url = site_page_url(update_feed_url(), page, lang);
        if (!url) co_return std::unexpected(std::move(url.error()));
        const std::string address = std::move(*url);
        const std::string* where = &address;
        auto opened = co_await runtime.run_blocking([where] { return desktop::open_web_url(*where); });
        if (!opened) co_return std::unexpected(Error::message(opened.error()));
        co_return reply_null();
      });
}

// ---- Connection tree, vault and snippets --------------------------------------------------------------------------
void register_store_commands(Dispatcher& d, DataState& s) {
  using model::Connection;
  using model::Folder;
  // The stores write their files under their locks, so every command over them, lookups too, runs on the
  // blocking pool.
  d.add<>("tree_list", Exec::Blocking, {}, [&s] { return reply_of(vault::tree_list(s.vault, s.store)); });
  d.add<Folder>("tree_save_folder", Exec::Blocking, {"folder"},
                [&s](Folder f) { return reply_of(vault::tree_save_folder(s.vault, s.store, std::move(f))); });
  d.add<Connection, Opt<SecretString>, bool>(
      "tree_save_connection", Exec::Blocking, {"connection", "secret", "forgetSecret"},
      [&s](Connection c, std::optional<SecretString> secret, bool forget) {
        return reply_of(vault::tree_save_connection(s.vault, s.store, std::move(c), std::move(secret), forget));
      });
  d.add<Uuid>("tree_delete", Exec::Blocking, {"id"},
              [&s](Uuid id) { return reply_of(vault::tree_delete(s.vault, s.store, id)); });
  d.add<Uuid>("vault_reveal_secret", Exec::Blocking, {"connectionId"}, [&s](Uuid id) -> Reply {
    auto secret = vault::vault_reveal_secret(s.vault, id);
    if (!secret) return std::unexpected(std::move(secret.error()));
    return reply_text(secret->view());
  });
  d.add<std::filesystem::path, std::string>(
      "save_text_file", Exec::Blocking, {"path", "contents"},
      [](std::filesystem::path p, std::string contents) { return reply_of(store::save_text_file(p, contents)); });

  // The vault commands that derive a key run off the window's thread.
  d.add<SecretString, bool>("vault_create", Exec::Blocking, {"password", "remember"},
                            [&s](SecretString password, bool remember) {
                              return reply_of(vault::vault_create(s.vault, s.store, password, remember));
                            });
  d.add<SecretString, bool>("vault_unlock", Exec::Blocking, {"password", "remember"},
                            [&s](SecretString password, bool remember) {
                              return reply_of(vault::vault_unlock(s.vault, s.store, password, remember));
                            });
  d.add<SecretString>("vault_authorize", Exec::Blocking, {"password"},
                      [&s](SecretString password) { return reply_of(vault::vault_authorize(s.vault, password)); });
  d.add<SecretString, SecretString>("vault_change_password", Exec::Blocking, {"current", "new"},
                                    [&s](SecretString current, SecretString next) {
                                      return reply_of(vault::vault_change_password(s.vault, current, next));
                                    });
  d.add<>("vault_lock", Exec::Blocking, {}, [&s] { return reply_of(vault::vault_lock(s.vault, s.store)); });
  d.add<Uuid, SecretString>("vault_set_secret", Exec::Blocking, {"connectionId", "secret"},
                            [&s](Uuid id, SecretString secret) {
                              return reply_of(vault::vault_set_secret(s.vault, s.store, id, std::move(secret)));
                            });
  d.add<Uuid>("vault_forget_secret", Exec::Blocking, {"connectionId"},
              [&s](Uuid id) { return reply_of(vault::vault_forget_secret(s.vault, s.store, id)); });

  d.add<>("snippet_list", Exec::Blocking, {}, [&s] { return reply_record(store::snippet_list(s.snippets)); });
  d.add<model::Snippet>("snippet_save", Exec::Blocking, {"snippet"}, [&s](model::Snippet snippet) {
    return reply_of(store::snippet_save(s.snippets, std::move(snippet)));
  });
  d.add<Uuid>("snippet_delete", Exec::Blocking, {"id"},
              [&s](Uuid id) { return reply_of(store::snippet_delete(s.snippets, id)); });
}

// ---- SSH keys and vault backups -----------------------------------------------------------------------------------
void register_key_commands(Dispatcher& d, DataState& s) {
  // An import reads a file and derives a protected key's key (as slow as the file asks): on the blocking pool.
  d.add<std::string, Opt<SecretString>, Opt<std::string>, Opt<SecretString>>(
      "vault_key_import", Exec::Blocking, {"name", "pem", "path", "passphrase"},
      [&s](const std::string& name, const std::optional<SecretString>& pem, const std::optional<std::string>& path,
           const std::optional<SecretString>& passphrase) {
        const auto file = path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
        return reply_of(keys::vault_key_import(s.vault, s.store, name, pem, file, passphrase));
      });
  d.add<std::string, std::string>("vault_key_generate", Exec::Blocking, {"name", "comment"},
                                  [&s](const std::string& name, const std::string& comment) {
                                    return reply_of(keys::vault_key_generate(s.vault, s.store, name, comment));
                                  });
  d.add<Uuid, std::string>("vault_key_rename", Exec::Blocking, {"keyId", "name"},
                           [&s](const Uuid& id, const std::string& name) {
                             return reply_of(keys::vault_key_rename(s.vault, s.store, id, name));
                           });
  d.add<Uuid>("vault_key_delete", Exec::Blocking, {"keyId"},
              [&s](const Uuid& id) { return reply_of(keys::vault_key_delete(s.vault, s.store, id)); });
  d.add<Uuid, std::filesystem::path>("vault_key_export", Exec::Blocking, {"keyId", "path"},
                                     [&s](const Uuid& id, const std::filesystem::path& path) {
                                       return reply_of(keys::vault_key_export(s.vault, id, path));
                                     });

  // The backup commands run an Argon2id derivation and file I/O: off the window's thread.
  d.add<SecretString, std::filesystem::path>(
      "vault_export", Exec::Blocking, {"password", "path"},
      [&s](const SecretString& password, const std::filesystem::path& path) {
        return reply_of(vault::vault_export(s.vault, s.store, s.known_hosts, password, path));
      });
  d.add<SecretString, std::filesystem::path, bool>(
      "vault_import", Exec::Blocking, {"password", "path", "remember"},
      [&s](const SecretString& password, const std::filesystem::path& path, bool remember) {
        return reply_of(vault::vault_import(s.vault, s.store, s.known_hosts, password, path, remember));
      });
}

// ---- Session input, sizes and closing -----------------------------------------------------------------------------
// One body each for every kind's write, resize and close, over the Session interface of the session the command's
// SessionArg names; an id that names no session of the command's kinds does nothing.
namespace {

constexpr auto write_session = [](const auto& target, std::string bytes) -> Reply {
  (void)target.with([&](const session::Session& s) { s.write(std::move(bytes)); });
  return reply_null();
};
// The integer types stay each command's own (u16 or u32): they decide which sizes the argument reading refuses.
constexpr auto resize_session = [](const auto& target, std::unsigned_integral auto width,
                                   std::unsigned_integral auto height) -> Reply {
  (void)target.with([&](const session::Session& s) { s.resize(width, height); });
  return reply_null();
};
constexpr auto close_session = [](const auto& target) -> Reply {
  (void)target.close();
  return reply_null();
};

using session::SessionKind;

}  // namespace

// ---- SSH sessions -------------------------------------------------------------------------------------------------
void register_ssh_commands(Dispatcher& d, rt::Runtime& runtime, DataState& state,
                           std::shared_ptr<session::Registry> sessions) {
  d.serve_sessions(sessions);
  auto st = std::make_shared<SshCommandState>(SshCommandState{runtime, state, std::move(sessions), {}});

  d.add<Uuid, Opt<SecretString>, bool, std::uint32_t, std::uint32_t, ChannelArg>(
      "ssh_open", Exec::Task, {"connectionId", "secret", "remember", "cols", "rows", "onEvent"},
      [st](Uuid id, std::optional<SecretString> secret, bool remember, std::uint32_t cols, std::uint32_t rows,
           session::ChannelPtr on_event) {
        return ssh_open(st, id, std::move(secret), remember, cols, rows, std::move(on_event));
      });
  using Ssh = SessionArg<SessionKind::ssh>;
  d.add<Ssh, std::string>("ssh_write", Exec::Inline, {"sessionId", "data"}, write_session);
  d.add<Ssh, std::uint16_t, std::uint16_t>("ssh_resize", Exec::Inline, {"sessionId", "cols", "rows"}, resize_session);
  // SSH and RDP sessions.
  d.add<SessionArg<SessionKind::ssh, SessionKind::rdp>>("session_close", Exec::Inline, {"sessionId"}, close_session);
}

// ---- Local shells -------------------------------------------------------------------------------------------------
void register_local_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<session::Registry> sessions) {
  d.serve_sessions(sessions);
  // Listing and opening run on the blocking pool.
  d.add<>("local_shells", Exec::Blocking, {}, [] { return reply_record(local::list_local_shells()); });
  d.add<Opt<std::string>, std::uint32_t, std::uint32_t, ChannelArg>(
      "local_open", Exec::Blocking, {"shellId", "cols", "rows", "onEvent"},
      [&runtime, sessions](std::optional<std::string> shell_id, std::uint32_t cols, std::uint32_t rows,
                           session::ChannelPtr on_event) {
        return local_open_blocking(runtime, sessions, shell_id, cols, rows, std::move(on_event));
      });
  using Local = SessionArg<SessionKind::local>;
  d.add<Local, std::string>("local_write", Exec::Inline, {"sessionId", "data"}, write_session);
  d.add<Local, std::uint32_t, std::uint32_t>("local_resize", Exec::Inline, {"sessionId", "cols", "rows"},
                                             resize_session);
  d.add<Local>("local_close", Exec::Inline, {"sessionId"}, close_session);
}

// ---- Serial ports -------------------------------------------------------------------------------------------------
void register_serial_commands(Dispatcher& d, rt::Runtime& runtime, DataState& data,
                              std::shared_ptr<session::Registry> sessions) {
  d.serve_sessions(sessions);
  // Listing and opening run on the blocking pool.
  d.add<>("serial_ports", Exec::Blocking, {}, [] { return reply_record(serial::list_serial_ports()); });
  d.add<Uuid, ChannelArg>("serial_open", Exec::Blocking, {"connectionId", "onEvent"},
                          [&runtime, &data, sessions](Uuid connection_id, session::ChannelPtr on_event) {
                            return serial_open_blocking(runtime, data, sessions, connection_id, std::move(on_event));
                          });
  using Serial = SessionArg<SessionKind::serial>;
  d.add<Serial, std::string>("serial_write", Exec::Inline, {"sessionId", "data"}, write_session);
  d.add<Uuid>("serial_break", Exec::Inline, {"sessionId"}, [sessions](Uuid id) {
    (void)sessions->with<serial::SerialSession>(id, [](const serial::SerialSession& s) { s.send_break(); });
    return reply_null();
  });
  d.add<Serial>("serial_close", Exec::Inline, {"sessionId"}, close_session);
}

// ---- Session logs -------------------------------------------------------------------------------------------------
void register_session_log_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<SessionLogState> state) {
  d.add<Opt<std::string>>("log_folder", Exec::Inline, {"dir"}, [state](std::optional<std::string> dir) {
    return reply_text(resolve_log_folder(*state, dir).string());
  });
  d.add<Opt<std::string>>("log_open_folder", Exec::Blocking, {"dir"},
                          [state](std::optional<std::string> dir) { return log_open_folder(*state, dir); });
  d.add<std::string, std::string, Opt<std::string>>(
      "log_start", Exec::Task, {"key", "name", "dir"},
      [&runtime, state](std::string key, std::string name, std::optional<std::string> dir) -> rt::Task<Reply> {
        // The work refers to this frame's values: g++ 12 moves a coroutine's by-value lambda argument bytewise.
        auto work = [&]() -> Reply {
          const std::time_t now = std::time(nullptr);
          std::lock_guard lock(state->logs->mu);
          auto path = state->logs->logs.start(key, name, resolve_log_folder(*state, dir), session_log::local_date(now),
                                              session_log::local_timestamp(now));
          if (!path) return std::unexpected(std::move(path.error()));
          return reply_text(path->string());
        };
        co_return co_await runtime.run_blocking(std::move(work));
      });
  d.add<std::string, std::string>(
      "log_append", Exec::Task, {"key", "text"},
      [&runtime, state](std::string key, std::string text) -> rt::Task<Reply> {
        auto work = [&]() -> Reply {
          std::lock_guard lock(state->logs->mu);
          return reply_of(state->logs->logs.append(key, text, session_log::local_date(std::time(nullptr))));
        };
        co_return co_await runtime.run_blocking(std::move(work));
      });
  d.add<std::string>("log_stop", Exec::Task, {"key"}, [&runtime, state](std::string key) -> rt::Task<Reply> {
    auto work = [&]() -> Reply {
      std::lock_guard lock(state->logs->mu);
      return reply_of(state->logs->logs.stop(key));
    };
    co_return co_await runtime.run_blocking(std::move(work));
  });
}

// ---- SFTP ---------------------------------------------------------------------------------------------------------
void register_sftp_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<session::Registry> sessions) {
  auto st = std::make_shared<SftpCommandState>(SftpCommandState{runtime, std::move(sessions)});
  d.add<Uuid, std::string>("sftp_list", Exec::Task, {"sessionId", "path"},
                           [st](Uuid id, std::string path) { return sftp_list(st, id, std::move(path)); });
  d.add<Uuid, std::string, std::string>(
      "sftp_mkdir", Exec::Task, {"sessionId", "dir", "name"},
      [st](Uuid id, std::string dir, std::string name) { return sftp_mkdir(st, id, std::move(dir), std::move(name)); });
  d.add<Uuid, std::string, std::string>(
      "sftp_rename", Exec::Task, {"sessionId", "from", "to"},
      [st](Uuid id, std::string from, std::string to) { return sftp_rename(st, id, std::move(from), std::move(to)); });
  d.add<Uuid, std::string, bool>(
      "sftp_delete", Exec::Task, {"sessionId", "path", "isDir"},
      [st](Uuid id, std::string path, bool is_dir) { return sftp_delete(st, id, std::move(path), is_dir); });
  d.add<Uuid, std::vector<std::string>, std::filesystem::path, ChannelArg>(
      "sftp_download", Exec::Task, {"sessionId", "remotePaths", "localDir", "onProgress"},
      [st](Uuid id, std::vector<std::string> remote_paths, std::filesystem::path local_dir,
           session::ChannelPtr on_progress) {
        return sftp_download(st, id, std::move(remote_paths), std::move(local_dir), std::move(on_progress));
      });
  d.add<Uuid, std::vector<std::string>, std::string, ChannelArg>(
      "sftp_upload", Exec::Task, {"sessionId", "localPaths", "remoteDir", "onProgress"},
      [st](Uuid id, std::vector<std::string> local_paths, std::string remote_dir, session::ChannelPtr on_progress) {
        return sftp_upload(st, id, std::move(local_paths), std::move(remote_dir), std::move(on_progress));
      });
}

// ---- Imports ------------------------------------------------------------------------------------------------------
void register_import_commands(Dispatcher& d, DataState& s) {
  using model::ImportItem;
  using model::ImportSource;
  d.add<>("import_sources", Exec::Inline, {}, [] { return reply_record(import::import_sources_list()); });
  // The preview reads a file or a folder of files: on the blocking pool, so that a large file or a slow folder
  // does not hold the window.
  d.add<ImportSource, Opt<std::string>>(
      "import_preview", Exec::Blocking, {"source", "path"},
      [&s](ImportSource source, const std::optional<std::string>& path) {
        const auto folder = source == ImportSource::Putty ? import::putty_sessions_folder() : std::filesystem::path();
        return reply_of(import::import_preview(s.store, source, path, folder));
      });
  d.add<std::vector<ImportItem>, std::string>(
      "import_apply", Exec::Blocking, {"items", "rootName"},
      [&s](const std::vector<ImportItem>& items, const std::string& root_name) {
        return reply_of(import::import_apply(s.vault, s.store, items, root_name));
      });
}

// ---- RDP sessions -------------------------------------------------------------------------------------------------
void register_rdp_commands(Dispatcher& d, rt::Runtime& runtime, DataState& state,
                           std::shared_ptr<session::Registry> sessions, RdpSetup setup) {
  d.serve_sessions(sessions);
  auto st = std::make_shared<RdpCommandState>(RdpCommandState{runtime, state, std::move(sessions), std::move(setup)});

  d.add<Uuid, Opt<SecretString>, bool, Opt<std::uint16_t>, Opt<std::uint16_t>, ChannelArg, Opt<bool>>(
      "rdp_open", Exec::Task,
      {"connectionId", "secret", "remember", "width", "height", "onEvent", "acceptNewCertificate"},
      [st](Uuid id, std::optional<SecretString> secret, bool remember, std::optional<std::uint16_t> width,
           std::optional<std::uint16_t> height, session::ChannelPtr on_event, std::optional<bool> accept_new) {
        return rdp_open(st, id, std::move(secret), remember, width, height, std::move(on_event), accept_new);
      });
  d.add<Uuid, std::vector<model::RdpInput>>("rdp_input", Exec::Inline, {"sessionId", "inputs"},
                                            [st](Uuid id, std::vector<model::RdpInput> inputs) {
                                              if (auto s = st->sessions->find<rdp::RdpSession>(id)) {
                                                rdp::rdp_send_input(*s, std::move(inputs));
                                              }
                                              return reply_null();
                                            });
  d.add<SessionArg<SessionKind::rdp>, std::uint16_t, std::uint16_t>("rdp_resize", Exec::Inline,
                                                                    {"sessionId", "width", "height"}, resize_session);
  d.add<Uuid, std::string>("rdp_clipboard", Exec::Inline, {"sessionId", "text"}, [st](Uuid id, std::string text) {
    if (auto s = st->sessions->find<rdp::RdpSession>(id)) rdp::rdp_send_clipboard(*s, std::move(text));
    return reply_null();
  });
}

// ---- Copilot ------------------------------------------------------------------------------------------------------
void register_copilot_commands(Dispatcher& d, copilot::CopilotApp& app) {
  using copilot::CopilotApp;
  // The settings view says which provider keys the vault holds: under the vault lock, on the blocking pool.
  d.add<>("copilot_settings", Exec::Blocking, {}, [&app]() -> Reply { return copilot::settings_view_json(app); });
  d.add<model::Provider, Opt<SecretString>>(
      "copilot_set_key", Exec::Blocking, {"provider", "key"},
      [&app](model::Provider provider, const std::optional<SecretString>& key) -> Reply {
        return copilot::store_provider_key(app, provider, key);
      });
  d.add<Uuid>("copilot_stop", Exec::Inline, {"chatId"}, [&app](const Uuid& chat) -> Reply {
    app.state->stop_chat(chat);
    return reply_null();
  });
  d.add<Uuid, bool>("agent_approve", Exec::Inline, {"requestId", "approved"},
                    [&app](const Uuid& request, bool approved) -> Reply {
                      app.state->answer_approval(request, approved);
                      return reply_null();
                    });

  // Chat files may hold many screenshots: read and written off the window's thread.
  d.add<>("copilot_chats", Exec::Blocking, {}, [&app]() -> Reply {
    std::vector<model::ChatSummary> list;
    for (const auto& h : copilot::list_chat_files(app.state->chats_dir())) list.push_back(model::ChatSummary::of(h));
    return reply_record(list);
  });
  d.add<Uuid>("copilot_chat", Exec::Blocking, {"id"}, [&app](const Uuid& id) -> Reply {
    return reply_of(copilot::load_chat_for_view(app.state->chats_dir(), id));
  });
  d.add<Uuid>("copilot_delete_chat", Exec::Blocking, {"id"}, [&app](const Uuid& id) -> Reply {
    return reply_of(copilot::delete_chat_file(app.state->chats_dir(), id));
  });

  d.add<Opt<Uuid>, std::string, Opt<Uuid>, std::string, ChannelArg>(
      "copilot_send", Exec::Task, {"chatId", "text", "sessionId", "lang", "onEvent"},
      [&app](std::optional<Uuid> chat, std::string text, std::optional<Uuid> session, std::string lang,
             session::ChannelPtr on_event) -> rt::Task<Reply> {
        auto r = co_await copilot::copilot_send(app, chat, std::move(text), session, std::move(lang),
                                                std::move(on_event));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return reply_text(*r);
      });
  d.add<model::SettingsInput, Opt<SecretString>>(
      "copilot_test", Exec::Task, {"settings", "apiKey"},
      [&app](model::SettingsInput input, std::optional<SecretString> key) -> rt::Task<Reply> {
        auto r = co_await copilot::copilot_test(app, std::move(input), std::move(key));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return reply_text(*r);
      });
  d.add<model::SettingsInput>("copilot_save_settings", Exec::Task, {"settings"},
                              [&app](model::SettingsInput input) -> rt::Task<Reply> {
                                co_return co_await copilot::save_settings_input(app, std::move(input));
                              });
}

// ---- MCP server ---------------------------------------------------------------------------------------------------
void register_mcp_commands(Dispatcher& d, copilot::CopilotApp& app) {
  // A new bearer token, in force from the next request on; the connections opened with the old one close.
  d.add<>("mcp_regenerate_token", Exec::Task, {}, [&app]() -> rt::Task<Reply> {
    std::string token = model::new_mcp_token();
    app.state->update([&](model::Settings& s) {
      s.mcpToken.swap(token);
      return 0;
    });
    sodium_memzero(token.data(), token.size());
    mcp::mcp_drop_connections(app);
    if (auto saved = app.state->save_settings(); !saved) co_return std::unexpected(std::move(saved.error()));
    co_return copilot::settings_view_json(app);
  });
}

}  // namespace hal::app
