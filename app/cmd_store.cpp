/*
 * Publishes the connection tree, the vault, the snippets and a plain text-file save as commands.
 * The dispatcher hands a body typed arguments, matched by position to the listed names; the body
 * calls one store:: function on the shared DataState and wraps the outcome as a reply. That state
 * is held by reference and must outlive the dispatcher. Commands on the blocking pool can overlap
 * those on the window's thread, and no lock is taken here, so the called functions must guard what
 * they share.
 */
#include "app/commands.hpp"
#include "app/data_state.hpp"

namespace hal::app {
void register_store_commands(Dispatcher& d, DataState& s) {
  using model::Connection;
  using model::Folder;
  // The tree and the inline vault commands run on the window's thread; none of them waits for a key derivation.
  d.add<>("tree_list", Exec::Inline, {}, [&s] { return reply_of(store::tree_list(s.vault, s.store)); });
  d.add<Folder>("tree_save_folder", Exec::Inline, {"folder"},
                [&s](Folder f) { return reply_of(store::tree_save_folder(s.vault, s.store, std::move(f))); });
  d.add<Connection, Opt<SecretString>, bool>(
      "tree_save_connection", Exec::Inline, {"connection", "secret", "forgetSecret"},
      [&s](Connection c, std::optional<SecretString> secret, bool forget) {
        // The secret and the forget flag travel separately, and a missing secret stays distinct
        // from an empty one; tree_save_connection settles how they combine.
        return reply_of(store::tree_save_connection(s.vault, s.store, std::move(c), std::move(secret), forget));
      });
  d.add<Uuid>("tree_delete", Exec::Inline, {"id"},
              [&s](Uuid id) { return reply_of(store::tree_delete(s.vault, s.store, id)); });
  d.add<Uuid>("vault_reveal_secret", Exec::Inline, {"connectionId"}, [&s](Uuid id) -> Reply {
    auto secret = store::vault_reveal_secret(s.vault, id);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // The secret leaves its SecretString here and becomes ordinary reply text. The error check
    // above must come first, because a failed result has no value to view.
    return reply_text(secret->view());
  });
  d.add<std::filesystem::path, std::string>("save_text_file", Exec::Inline, {"path", "contents"},
                                            [](std::filesystem::path p, std::string contents) {
                                              // Captures nothing, so it does not depend on the
                                              // vault or the stores. The write runs inline and
                                              // holds the window's thread until it ends.
                                              return reply_of(store::save_text_file(p, contents));
                                            });

  // The vault commands that derive a key run off the window's thread.
  d.add<SecretString, bool>("vault_create", Exec::Blocking, {"password", "remember"},
                            [&s](SecretString password, bool remember) {
                              // The password is passed on as an lvalue, so this body's copy lives
                              // until the call returns.
                              return reply_of(store::vault_create(s.vault, s.store, password, remember));
                            });
  d.add<SecretString, bool>("vault_unlock", Exec::Blocking, {"password", "remember"},
                            [&s](SecretString password, bool remember) {
                              return reply_of(store::vault_unlock(s.vault, s.store, password, remember));
                            });
  d.add<SecretString>("vault_authorize", Exec::Blocking, {"password"},
                      [&s](SecretString password) { return reply_of(store::vault_authorize(s.vault, password)); });
  // Both arguments have the same type and are told apart only by position, so the names, the
  // parameters and the call must keep the order current, then new.
  d.add<SecretString, SecretString>("vault_change_password", Exec::Blocking, {"current", "new"},
                                    [&s](SecretString current, SecretString next) {
                                      return reply_of(store::vault_change_password(s.vault, current, next));
                                    });
  d.add<>("vault_lock", Exec::Inline, {}, [&s] { return reply_of(store::vault_lock(s.vault, s.store)); });
  d.add<Uuid, SecretString>("vault_set_secret", Exec::Inline, {"connectionId", "secret"},
                            [&s](Uuid id, SecretString secret) {
                              // The secret is required here, unlike in tree_save_connection;
                              // removing a saved one has its own command, vault_forget_secret.
                              return reply_of(store::vault_set_secret(s.vault, s.store, id, std::move(secret)));
                            });
  d.add<Uuid>("vault_forget_secret", Exec::Inline, {"connectionId"},
              [&s](Uuid id) { return reply_of(store::vault_forget_secret(s.vault, s.store, id)); });

  // The list is wrapped directly as a record because it carries no error to unwrap. The snippet
  // commands are given only the snippet store, so they do not depend on whether the vault is
  // unlocked.
  d.add<>("snippet_list", Exec::Inline, {}, [&s] { return reply_record(store::snippet_list(s.snippets)); });
  d.add<model::Snippet>("snippet_save", Exec::Inline, {"snippet"}, [&s](model::Snippet snippet) {
    return reply_of(store::snippet_save(s.snippets, std::move(snippet)));
  });
  d.add<Uuid>("snippet_delete", Exec::Inline, {"id"},
              [&s](Uuid id) { return reply_of(store::snippet_delete(s.snippets, id)); });
}

}  // namespace hal::app
