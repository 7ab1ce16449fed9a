// The yardstick of bench/startup: the least a GTK 3 + WebKitGTK 4.1 program does to show a page, a 1280 x 800
// window with a web view on a one-line page, and nothing else (no data folder, no schemes, no scripts of its
// own). With --automation it can be driven by WebKitWebDriver, as the application is. bench_startup starts it
// in the same run as the application and prints the application's figures as ratios to it.

#include <webkit2/webkit2.h>

#include <cstring>

namespace {

WebKitWebView* view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      static_cast<gboolean>(automation), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><p>A bare web view.</p>", "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
