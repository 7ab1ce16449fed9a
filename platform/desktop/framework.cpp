/*
 * Answers the page's commands for the app version, clipboard, dialogs, events, language and
 * download folder, and shows the page's script dialogs in the same message boxes. The handlers are
 * built in one table, and those named in the window's capability list are copied into the window.
 * Handlers that take arguments read them through ArgReader, refuse at the first error and
 * otherwise resolve their Responder with JSON text. Dialogs and clipboard reads finish later, so
 * their state goes to the heap and the GTK callback takes it back. Where a dialog answer is
 * queued, it replaces the user's choice.
 */
#include "platform/desktop/framework.hpp"

#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/message_box.hpp"
#include "platform/desktop/window.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace hal::desktop::detail {
namespace {

constexpr const char* kDialogOpen = "plugin:dialog|open";
constexpr const char* kDialogSave = "plugin:dialog|save";

// Names the JSON type for error texts. Signed and unsigned integers are separate value types in
// the library and both fall to the default, so -1 and 1 are each an "integer".
std::string kind_of(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "boolean";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    case nlohmann::ordered_json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// For the number 5 where text is wanted this gives "invalid type: integer, expected a string".
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  return "invalid type: " + kind_of(value) + ", expected " + std::string(expected);
}

// The cast hides the handler's signature from the compiler, so each handler must match the signal
// it is connected to by hand.
template <class F>
GCallback callback(F f) {
  return reinterpret_cast<GCallback>(f);
}

// Quotes and escapes the text as one JSON string. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default one would throw.
std::string json_text(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

GtkWindow* parent_of(Window& window) { return GTK_WINDOW(window.window); }

// A test's queued answer for a dialog (only under --automation), as JSON text.
std::optional<std::string> queued_answer(Window& window, DialogKind kind, const nlohmann::ordered_json& args) {
  // Without a queue, or with no answer taken from it, the result is empty and the caller goes on
  // to show the real dialog.
  if (!window.dialog_answers) return std::nullopt;
  auto answer = window.dialog_answers->take(kind, args);
  if (!answer) return std::nullopt;
  return answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// --- clipboard

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  // Takes back the Responder that read_text released to GTK, so it is freed on either branch. The
  // text belongs to GTK and is copied into the JSON reply before returning.
  std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
  if (text == nullptr) {
    responder->refuse("the clipboard holds no text");
  } else {
    responder->resolve(json_text(text));
  }
}

// --- dialogs

struct BoxRun {
  // Receives true for an affirmative response and false for any other.
  std::function<void(bool)> done;
};

// Owns the BoxRun from here on and frees it on return, so it may run once for each box. The box is
// destroyed before done is called, so the page gets its answer with the box already gone.
void on_box_response(GtkDialog* box, gint response, gpointer data) {
  std::unique_ptr<BoxRun> run(static_cast<BoxRun*>(data));
  gtk_widget_destroy(GTK_WIDGET(box));
  run->done(affirmative(response));
}

// Shows a box modal to the window and hands done whether OK or Yes was chosen. Under --automation a queued
// answer is taken instead: the box is built all the same and what it would have shown is recorded.
void run_box(Window& window, const BoxOptions& options, const nlohmann::ordered_json& args,
             std::function<void(bool)> done) {
  GtkWidget* box = make_message_box(parent_of(window), options);
  if (window.dialog_answers) {
    // An empty answer falls through to the real box below, which then waits for a user as usual.
    if (auto answer = window.dialog_answers->take(DialogKind::message, args)) {
      // The title and buttons are read from the built widget, so this must come before the box is
      // destroyed.
      const ShownBox shown = shown_box(box);
      window.dialog_answers->note_shown({{"title", shown.title}, {"buttons", shown.buttons}});
      gtk_widget_destroy(box);
      // Only a JSON true counts as yes. The type is tested first because get<bool> throws on
      // another type; a queued "ok" or null therefore means no.
      done(answer->is_boolean() && answer->get<bool>());
      return;
    }
  }
  // The handler is connected before the box is shown, and it takes over the new BoxRun. This
  // function returns at once; done runs later from the main loop.
  g_signal_connect(box, "response", callback(&on_box_response), new BoxRun{std::move(done)});
  gtk_widget_show(box);
}

// What the response handler needs once show_file_dialog has returned: whom to answer, and whether
// the reply is a list or a single path.
struct FileDialogRun {
  Responder responder;
  bool multiple;
};

// Resolves with null when nothing was chosen, an array of paths when several may be chosen, or
// else one path. With multiple set, even a single chosen file comes as an array, such as
// ["/tmp/a.ini"].
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogRun> run(static_cast<FileDialogRun*>(data));
  nlohmann::ordered_json reply;  // null: nothing chosen
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (run->multiple) {
      reply = nlohmann::ordered_json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = names; it != nullptr; it = it->next) {
        reply.push_back(static_cast<const char*>(it->data));
      }
      // The list and its strings are ours to free; push_back has already copied each name into the
      // reply.
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser); name != nullptr) {
      reply = name;
      g_free(name);
    }
  }
  // Drops the reference held since gtk_file_chooser_native_new. The chooser belongs to the same
  // object, so the names have to be read before this.
  g_object_unref(dialog);
  run->responder.resolve(reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void show_file_dialog(Window& window, const FileDialog& options, bool save, Responder responder) {
  // Saving wins over the directory option, so a save request that also sets directory still gets a
  // save dialog.
  const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
                                                             parent_of(window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // GTK does not allow multiple selection in a save dialog, so the option is dropped there. The
  // same value goes into FileDialogRun, which keeps the reply's shape in step with the dialog.
  const bool multiple = !save && options.multiple;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  // An existing folder is simply opened. For saving, "/home/u/a.ini" opens /home/u if that exists
  // and suggests the name a.ini, while a bare "a.ini" only suggests the name. For opening, an
  // existing file is preselected and a missing one is ignored. The error_code overloads turn a
  // failed lookup into false instead of an exception.
  if (options.default_path && !options.default_path->empty()) {
    const std::filesystem::path path = *options.default_path;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (std::filesystem::exists(path, ec)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Owned by on_file_response from the connect on. The options are not kept: everything the dialog
  // needs from them has been set by now.
  auto* run = new FileDialogRun{std::move(responder), multiple};
  g_signal_connect(native, "response", callback(&on_file_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// A confirm gets a warning box with OK and Cancel; any other kind gets an information box with OK
// alone.
void show_script_dialog(Window& window, WebKitScriptDialog* dialog) {
  const bool confirm = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  BoxOptions box{window.config.window.title, webkit_script_dialog_get_message(dialog),
                 confirm ? MessageKind::warning : MessageKind::info,
                 confirm ? MessageButtons::ok_cancel : MessageButtons::ok, window.language};
  // Describes the dialog to the answer queue in the same way as a command's arguments, so a test's
  // answer can be taken for a script dialog too.
  const nlohmann::ordered_json args = {{"script", confirm ? "confirm" : "alert"}, {"message", box.message}};
  // Our reference keeps the page waiting until the box is answered; the last reference dropped closes the dialog
  // with the answer set.
  webkit_script_dialog_ref(dialog);
  // This may run inside run_box, with a queued answer, or after this function has returned. Either
  // way it gives back the reference taken above exactly once, after the answer is set.
  run_box(window, box, args, [dialog, confirm](bool yes) {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, static_cast<gboolean>(yes));
    webkit_script_dialog_unref(dialog);
  });
}

// The pointer leads into the caller's object, which the reader holds only by reference: both must
// outlive its use. A missing key gives nullptr, whereas a key set to null gives a pointer to a
// null value.
const nlohmann::ordered_json* ArgReader::find(const char* key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string ArgReader::invalid(const char* key, const std::string& message) const {
  return invalid_args_text(command_, key, message);
}

// Here null is not the same as absent: a missing key gets the missing-key text, null gets "invalid
// type: null, expected a string".
std::expected<std::string, std::string> ArgReader::text(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::unexpected(invalid(key, missing_key_text(command_, key)));
  if (!value->is_string()) return std::unexpected(invalid(key, invalid_type(*value, "a string")));
  return value->get<std::string>();
}

// Absent and null both come back as an empty optional, while an empty string is kept as a value.
std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(invalid(key, invalid_type(*value, "a string")));
  return value->get<std::string>();
}

std::expected<std::uint32_t, std::string> ArgReader::u32(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::unexpected(invalid(key, missing_key_text(command_, key)));
  // The parser stores whole numbers from zero up as unsigned, so -1 and 1.0 fail the first test.
  // The range is tested on 64 bits before narrowing: 4294967295 passes, 4294967296 is refused
  // rather than wrapped to 0.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 0xffffffffu) {
    return std::unexpected(invalid(key, invalid_type(*value, "u32")));
  }
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

std::expected<bool, std::string> ArgReader::flag(const char* key, bool absent) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return absent;
  if (!value->is_boolean()) return std::unexpected(invalid(key, invalid_type(*value, "a boolean")));
  return value->get<bool>();
}

std::expected<nlohmann::ordered_json, std::string> ArgReader::object(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return nlohmann::ordered_json::object();
  if (!value->is_object()) return std::unexpected(invalid(key, invalid_type(*value, "a map")));
  return *value;
}

std::expected<FileDialog, std::string> read_file_dialog(const std::string& command,
                                                        const nlohmann::ordered_json& args) {
  // Returns a copy, so the temporary reader may go. Without options the copy is an empty object
  // and the defaults below apply.
  auto options = ArgReader(command, args).object("options");
  if (!options) return std::unexpected(options.error());
  // Holds a reference to the copy in options, which must stay in place until the last read.
  const ArgReader in(command, *options);
  FileDialog out;
  auto title = in.optional_text("title");
  if (!title) return std::unexpected(title.error());
  out.title = std::move(*title);
  auto path = in.optional_text("defaultPath");
  if (!path) return std::unexpected(path.error());
  out.default_path = std::move(*path);
  auto multiple = in.flag("multiple", false);
  if (!multiple) return std::unexpected(multiple.error());
  out.multiple = *multiple;
  auto directory = in.flag("directory", false);
  if (!directory) return std::unexpected(directory.error());
  out.directory = *directory;
  if (auto it = options->find("filters"); it != options->end() && !it->is_null()) {
    const std::string expected = "a sequence of {name: string, extensions: [string]}";
    if (!it->is_array()) return std::unexpected(in.invalid("filters", invalid_type(*it, expected)));
    for (const auto& filter : *it) {
      auto name = filter.find("name");
      auto extensions = filter.find("extensions");
      // The tests run left to right and must keep that order. On a value that is not an object,
      // find returns end(), and each iterator is compared with end() before it is dereferenced.
      // Empty extensions are refused, as they would make the pattern "*.".
      if (!filter.is_object() || name == filter.end() || !name->is_string() || extensions == filter.end() ||
          !extensions->is_array() || !std::ranges::all_of(*extensions, [](const auto& e) {
            return e.is_string() && !e.template get<std::string>().empty();
          })) {
        return std::unexpected(in.invalid("filters", invalid_type(filter, expected)));
      }
      FileFilter f{name->get<std::string>(), {}};
      for (const auto& e : *extensions) f.extensions.push_back(e.get<std::string>());
      out.filters.push_back(std::move(f));
    }
  }
  return out;
}

std::expected<MessageDialog, std::string> read_message_dialog(const std::string& command,
                                                              const nlohmann::ordered_json& args) {
  const ArgReader in(command, args);
  MessageDialog out;
  auto message = in.text("message");
  if (!message) return std::unexpected(message.error());
  out.message = std::move(*message);
  auto title = in.optional_text("title");
  if (!title) return std::unexpected(title.error());
  out.title = std::move(*title);
  auto kind = in.optional_text("kind");
  if (!kind) return std::unexpected(kind.error());
  // The outer optional tells whether the key was given; if not, the default from MessageDialog
  // stays. Names are compared exactly, so "Warning" is refused.
  if (*kind) {
    if (**kind == "info") out.kind = MessageKind::info;
    else if (**kind == "warning") out.kind = MessageKind::warning;
    else if (**kind == "error") out.kind = MessageKind::error;
    else
      return std::unexpected(
          in.invalid("kind", "unknown variant `" + **kind + "`, expected one of `info`, `warning`, `error`"));
  }
  auto buttons = in.optional_text("buttons");
  if (!buttons) return std::unexpected(buttons.error());
  if (*buttons) {
    if (**buttons == "ok") out.buttons = MessageButtons::ok;
    else if (**buttons == "okCancel") out.buttons = MessageButtons::ok_cancel;
    else if (**buttons == "yesNo") out.buttons = MessageButtons::yes_no;
    else
      return std::unexpected(
          in.invalid("buttons", "unknown variant `" + **buttons + "`, expected one of `ok`, `okCancel`, `yesNo`"));
  }
  return out;
}

// Builds the glob byte by byte: "7z" becomes "*.7[zZ]". Glob signs go into brackets to match
// themselves, so "a*" becomes "*.[aA][*]". Only an extension that is exactly "*" stays a wildcard.
std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

bool is_event_name(const std::string& name) {
  // The emptiness test is needed because all_of is true for an empty range.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Several handlers capture the window by reference and are stored in the window itself, so it must
// stay at the same address for as long as they can be called.
void add_framework_commands(Window& window) {
  std::unordered_map<std::string, FrameworkHandler> all;

  all["plugin:app|version"] = [&window](nlohmann::ordered_json&, Responder r, const std::shared_ptr<PageSession>&) {
    r.resolve(json_text(window.config.version));
  };

  all["plugin:clipboard-manager|read_text"] = [](nlohmann::ordered_json&, Responder r,
                                                 const std::shared_ptr<PageSession>&) {
    // GTK calls back when the text arrives. The heap copy of the Responder lives until
    // on_clipboard_text takes it over.
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &on_clipboard_text,
                               new Responder(std::move(r)));
  };

  all["plugin:clipboard-manager|write_text"] = [](nlohmann::ordered_json& args, Responder r,
                                                  const std::shared_ptr<PageSession>&) {
    auto text = ArgReader(r.command(), args).text("text");
    if (!text) return r.refuse(text.error());
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text->c_str(), static_cast<gint>(text->size()));
    // Asks a clipboard manager to keep the text, so it can still be pasted after the program ends.
    // The secret variant below leaves this out.
    gtk_clipboard_store(clipboard);
    r.resolve("null");
  };

  // A secret (a password): offered while we own the selection, never stored with a clipboard manager, and taken
  // off after clearAfterMs (30 s when absent) unless something else was copied since. The argument texts that
  // held it are wiped.
  all["plugin:clipboard-manager|write_secret"] = [](nlohmann::ordered_json& args, Responder r,
                                                    const std::shared_ptr<PageSession>&) {
    const ArgReader in(r.command(), args);
    auto text = in.text("text");
    if (!text) return r.refuse(text.error());
    // The secret is copied first, then both plain strings are wiped: the local one and the one
    // inside args. get_ref throws on a value that is not a string, but the successful read above
    // rules that out. Wiping comes before clearAfterMs is read, so a refusal there leaves neither
    // behind.
    SecretString secret(*text);
    wipe(*text);
    wipe(args["text"].get_ref<std::string&>());
    auto delay = static_cast<std::uint32_t>(kSecretClipboardDelay.count());
    // u32 treats a missing key as an error, so absence and null are sorted out here and keep the
    // default delay.
    if (auto it = args.find("clearAfterMs"); it != args.end() && !it->is_null()) {
      auto ms = in.u32("clearAfterMs");
      if (!ms) return r.refuse(ms.error());
      delay = *ms;
    }
    auto copied = copy_secret(std::move(secret), std::chrono::milliseconds(delay));
    if (!copied) return r.refuse(copied.error());
    r.resolve("null");
  };

  all["plugin:dialog|message"] = [&window](nlohmann::ordered_json& args, Responder r,
                                           const std::shared_ptr<PageSession>&) {
    auto options = read_message_dialog(r.command(), args);
    if (!options) return r.refuse(options.error());
    BoxOptions box{options->title.value_or(window.config.window.title), std::move(options->message), options->kind,
                   options->buttons, window.language};
    // std::function needs a copyable callable, so the Responder captured here must stay copyable,
    // and resolve must work on a const one because the lambda is not mutable.
    run_box(window, box, args, [r = std::move(r)](bool yes) { r.resolve(yes ? "true" : "false"); });
  };

  // The page's language, for the buttons of the boxes above and of its script dialogs.
  all["plugin:window|set_language"] = [&window](nlohmann::ordered_json& args, Responder r,
                                                const std::shared_ptr<PageSession>&) {
    const ArgReader in(r.command(), args);
    auto lang = in.text("lang");
    if (!lang) return r.refuse(lang.error());
    // A refused code leaves the window's current language as it was.
    if (*lang != "en" && *lang != "es" && *lang != "pt" && *lang != "zh") {
      return r.refuse(in.invalid("lang", "unknown variant `" + *lang + "`, expected one of `en`, `es`, `pt`, `zh`"));
    }
    window.language = std::move(*lang);
    r.resolve("null");
  };

  all[kDialogOpen] = [&window](nlohmann::ordered_json& args, Responder r, const std::shared_ptr<PageSession>&) {
    auto options = read_file_dialog(r.command(), args);
    if (!options) return r.refuse(options.error());
    // The arguments are checked before the queue is asked, so a malformed call is refused under
    // automation too and uses up no answer.
    if (auto queued = queued_answer(window, DialogKind::open, args)) return r.resolve(*queued);
    show_file_dialog(window, *options, false, std::move(r));
  };

  all[kDialogSave] = [&window](nlohmann::ordered_json& args, Responder r, const std::shared_ptr<PageSession>&) {
    auto options = read_file_dialog(r.command(), args);
    if (!options) return r.refuse(options.error());
    if (auto queued = queued_answer(window, DialogKind::save, args)) return r.resolve(*queued);
    show_file_dialog(window, *options, true, std::move(r));
  };

  all["plugin:event|listen"] = [](nlohmann::ordered_json& args, Responder r, const std::shared_ptr<PageSession>& page) {
    const ArgReader in(r.command(), args);
    auto event = in.text("event");
    if (!event) return r.refuse(event.error());
    if (!is_event_name(*event)) {
      return r.refuse(in.invalid("event", "event names hold only letters, digits, '-', '/', ':' and '_'"));
    }
    auto handler = in.u32("handler");
    if (!handler) return r.refuse(handler.error());
    // The page picks the listener's number itself. It must be new in this session, and it is sent
    // back as the result: handler 7 resolves to 7, which the page later passes to unlisten as
    // eventId.
    if (!page->listen(*handler, std::move(*event)))
      return r.refuse("listener " + std::to_string(*handler) + " already exists");
    r.resolve(std::to_string(*handler));
  };

  all["plugin:event|unlisten"] = [](nlohmann::ordered_json& args, Responder r,
                                    const std::shared_ptr<PageSession>& page) {
    const ArgReader in(r.command(), args);
    auto event = in.text("event");
    if (!event) return r.refuse(event.error());
    auto id = in.u32("eventId");
    if (!id) return r.refuse(id.error());
    // Only the number selects the listener; the event name has to be present as text but is not
    // compared here. The reply is null whatever the call finds.
    page->unlisten(*id);
    r.resolve("null");
  };

  all["plugin:path|resolve_directory"] = [](nlohmann::ordered_json& args, Responder r,
                                            const std::shared_ptr<PageSession>&) {
    const ArgReader in(r.command(), args);
    auto directory = in.text("directory");
    if (!directory) return r.refuse(directory.error());
    if (*directory != "download") {
      return r.refuse(in.invalid("directory", "unknown variant `" + *directory + "`, expected `download`"));
    }
    // GLib caches these folders, so without the reload a change made while the program runs would
    // go unnoticed.
    g_reload_user_special_dirs_cache();
    // The string belongs to GLib and must not be freed. It is null when no download folder is set
    // up.
    const char* path = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (path == nullptr) return r.refuse("unknown path");
    r.resolve(json_text(path));
  };

  // A handler becomes reachable only through this list. Names with no handler in the table are
  // passed over, and emplace leaves an entry already in the window untouched.
  for (const auto& name : window.config.capability) {
    if (auto it = all.find(name); it != all.end()) window.framework.emplace(name, it->second);
  }
  // Added whenever an answer queue exists, without consulting the capability list here.
  if (window.dialog_answers) add_dialog_answer_commands(window);
}

}  // namespace hal::desktop::detail
