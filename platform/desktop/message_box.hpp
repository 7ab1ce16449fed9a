#pragma once
// Internal: the one look of every box the window shows, the page's script dialogs (alert, confirm) and the
// native message boxes alike: a modal GTK dialog transient for the main window, titled with the application's
// name unless the caller gives a title, its buttons in the page's current language.

#include "platform/desktop/framework.hpp"

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace hal::desktop::detail {

struct BoxLabels {
  const char* ok;
  const char* cancel;
  const char* yes;
  const char* no;
};

// The button texts of a language code the page uses (en, es, pt, zh); any other code gives English.
[[nodiscard]] const BoxLabels& box_labels(std::string_view language);

struct BoxOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
  std::string language = "en";
};

// A new box (not shown yet). OK and Yes answer GTK_RESPONSE_OK and GTK_RESPONSE_YES, Cancel and No
// GTK_RESPONSE_CANCEL and GTK_RESPONSE_NO; closing it answers GTK_RESPONSE_DELETE_EVENT.
[[nodiscard]] GtkWidget* make_message_box(GtkWindow* parent, const BoxOptions& options);

// What a box shows, read back from the widget: its title and its button texts in order.
struct ShownBox {
  std::string title;
  std::vector<std::string> buttons;
};
[[nodiscard]] ShownBox shown_box(GtkWidget* box);

[[nodiscard]] inline bool affirmative(gint response) {
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

}  // namespace hal::desktop::detail
