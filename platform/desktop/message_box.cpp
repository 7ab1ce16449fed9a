/*
 * Builds GTK message dialogs with button texts from its own language tables and reads a dialog's
 * title and button texts back. The builder picks the icon type from the message kind, then adds
 * the buttons with the responses by which the reader later finds them. Neither step shows or runs
 * the dialog, so the caller does that and destroys it.
 */
#include "platform/desktop/message_box.hpp"

namespace hal::desktop::detail {

namespace {

constexpr BoxLabels kEnglish{"OK", "Cancel", "Yes", "No"};
constexpr BoxLabels kSpanish{"Aceptar", "Cancelar", "Sí", "No"};
constexpr BoxLabels kPortuguese{"OK", "Cancelar", "Sim", "Não"};
constexpr BoxLabels kChinese{"确定", "取消", "是", "否"};

}  // namespace

// The code is compared exactly: "es" gives Spanish, while "es-MX" or "ES" falls through to
// English. The result refers to a constant table, so it stays valid.
const BoxLabels& box_labels(std::string_view language) {
  if (language == "es") return kSpanish;
  if (language == "pt") return kPortuguese;
  if (language == "zh") return kChinese;
  return kEnglish;
}

GtkWidget* make_message_box(GtkWindow* parent, const BoxOptions& options) {
  const GtkMessageType type = options.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
  // The message goes in as an argument of "%s", so a text such as "100%" is not read as a format.
  // GTK adds no buttons of its own here, as its labels would follow the system's language.
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), options.title.c_str());
  const BoxLabels& labels = box_labels(options.language);
  switch (options.buttons) {
    case MessageButtons::ok:
      gtk_dialog_add_button(GTK_DIALOG(box), labels.ok, GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      break;
    case MessageButtons::ok_cancel:
      gtk_dialog_add_buttons(GTK_DIALOG(box), labels.cancel, GTK_RESPONSE_CANCEL, labels.ok, GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      break;
    case MessageButtons::yes_no:
      gtk_dialog_add_buttons(GTK_DIALOG(box), labels.no, GTK_RESPONSE_NO, labels.yes, GTK_RESPONSE_YES, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
      break;
  }
  return box;
}

ShownBox shown_box(GtkWidget* box) {
  ShownBox out;
  if (const gchar* title = gtk_window_get_title(GTK_WINDOW(box)); title != nullptr) out.title = title;
  // The buttons sit together in the box's action area: the parent of any of them.
  GtkWidget* any = nullptr;
  // Asking for a response the box lacks gives null, so the loop ends with the first button that
  // exists: No/Yes boxes are found through Yes.
  for (gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    if (any == nullptr) any = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
  }
  if (any == nullptr) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(any)));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (GTK_IS_BUTTON(it->data)) {
      const gchar* label = gtk_button_get_label(GTK_BUTTON(it->data));
      out.buttons.emplace_back(label != nullptr ? label : "");
    }
  }
  // The list belongs to this function, but the widgets in it still belong to the box.
  g_list_free(children);
  return out;
}

}  // namespace hal::desktop::detail
