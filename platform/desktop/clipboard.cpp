#include "platform/desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace hal::desktop {
namespace {

// Info values of the offered targets.
constexpr guint kText = 0;
constexpr guint kPasswordHint = 1;
// Clipboard histories that know this target (KDE's, among others) leave the entry out of their history.
constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";

// One copy of a secret. Shared by the selection (until GTK calls its clear function) and the delayed clear.
struct Offer {
  explicit Offer(SecretString secret) : text(std::move(secret)) {}
  SecretString text;
  bool owned = true;  // the selection still holds this copy
};

using OfferRef = std::shared_ptr<Offer>;

void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto& offer = *static_cast<OfferRef*>(user);
  if (info == kPasswordHint) {
    static constexpr char kSecret[] = "secret";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(kSecret),
                           sizeof kSecret - 1);
    return;
  }
  gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
}

// GTK calls this when the selection is lost (another owner, a later copy) or cleared by us.
void on_clear(GtkClipboard*, gpointer user) {
  std::unique_ptr<OfferRef> ref(static_cast<OfferRef*>(user));
  (*ref)->owned = false;
  (*ref)->text.clear();
}

gboolean on_delay(gpointer user) {
  const auto& offer = *static_cast<OfferRef*>(user);
  // Still ours: nothing has been copied since, so the secret goes. Clearing calls on_clear, which wipes it.
  if (offer->owned) gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  return G_SOURCE_REMOVE;
}

void drop_ref(gpointer user) { delete static_cast<OfferRef*>(user); }

}  // namespace

std::expected<void, std::string> copy_secret(SecretString secret, std::chrono::milliseconds clear_after) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget), 0, kPasswordHint);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto offer = std::make_shared<Offer>(std::move(secret));
  auto* held = new OfferRef(offer);
  // Replacing an earlier copy of ours calls its clear function first, so its delay finds it gone.
  const gboolean set = gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                                                   static_cast<guint>(count), &on_get, &on_clear, held);
  gtk_target_table_free(targets, count);
  if (set == FALSE) {
    delete held;  // GTK keeps no reference when it refuses
    return std::unexpected(std::string("the clipboard could not be taken"));
  }
  const auto ms = clear_after.count() < 0 ? 0 : clear_after.count();
  const guint interval = ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
  g_timeout_add_full(G_PRIORITY_DEFAULT, interval, &on_delay, new OfferRef(std::move(offer)), &drop_ref);
  return {};
}

}  // namespace hal::desktop
