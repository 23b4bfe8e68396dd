// A window for the agent's act test: a button and a text field at fixed places of a 640x480 window
// at the screen's corner (there is no window manager on the test's screen). It prints "ready" once
// shown, "clicked" for each press of the button and "typed: <text>" at every change of the field,
// and ends when its standard input closes (or after two minutes).
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void on_clicked(GtkButton* b, gpointer) {
  gtk_button_set_label(b, "Pressed");
  std::printf("clicked\n");
  std::fflush(stdout);
}

void on_changed(GtkEditable* e, gpointer) {
  std::printf("typed: %s\n", gtk_entry_get_text(GTK_ENTRY(e)));
  std::fflush(stdout);
}

gboolean on_shown(gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Act test");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 640, 480);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(win), fixed);
  GtkWidget* button = gtk_button_new_with_label("Press me");
  gtk_widget_set_size_request(button, 200, 60);
  gtk_fixed_put(GTK_FIXED(fixed), button, 40, 40);
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_size_request(entry, 300, 40);
  gtk_fixed_put(GTK_FIXED(fixed), entry, 40, 200);
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  g_timeout_add(300, on_shown, win);
  g_timeout_add_seconds(120, quit, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  return 0;
}
