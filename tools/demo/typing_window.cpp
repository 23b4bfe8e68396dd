// A small window for the demo: a text field with the keyboard focus on the host's screen. Every
// change of its text is printed to standard output as "typed: <text>". It says "ready" once shown
// and ends when its standard input closes (or after two minutes).
#include <gtk/gtk.h>

#include <cstdio>

namespace {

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

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean on_timeout(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display for the window\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "typed on the host");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 60);
  gtk_window_move(GTK_WINDOW(window), 20, 20);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  g_timeout_add(300, on_shown, window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_timeout_add_seconds(120, on_timeout, nullptr);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
