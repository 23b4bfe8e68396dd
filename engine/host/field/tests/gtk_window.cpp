// A GTK3 window for the accessibility tests: a name field (focused, "Hello world", the caret after
// "Hello"), a password field, a notes view, a check box and a button; with "--buttons N" also N
// buttons in a grid. It asks for the keyboard focus once mapped and prints "ready" on standard
// output. With "--title T" it takes that title.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void name_it(GtkWidget* w, const char* name) { atk_object_set_name(gtk_widget_get_accessible(w), name); }

gboolean report_ready(gpointer win) {
  gtk_window_present(GTK_WINDOW(win));
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(win)), GDK_CURRENT_TIME);
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int buttons = 0;
  std::string title = "Quilmar test window";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--buttons") == 0) buttons = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--title") == 0) title = argv[i + 1];
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 900, 700);
  gtk_window_move(GTK_WINDOW(win), 40, 30);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(win), box);

  GtkWidget* name = gtk_entry_new();
  name_it(name, "Name");
  gtk_entry_set_text(GTK_ENTRY(name), "Hello world");
  gtk_box_pack_start(GTK_BOX(box), name, FALSE, FALSE, 0);

  GtkWidget* secret = gtk_entry_new();
  name_it(secret, "Password");
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
  gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);

  GtkWidget* notes = gtk_text_view_new();
  name_it(notes, "Notes");
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), "first line\nsecond line", -1);
  gtk_widget_set_size_request(notes, -1, 60);
  gtk_box_pack_start(GTK_BOX(box), notes, FALSE, FALSE, 0);

  GtkWidget* check = gtk_check_button_new_with_label("Remember me");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), TRUE);
  gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);

  GtkWidget* ok = gtk_button_new_with_label("Send");
  gtk_box_pack_start(GTK_BOX(box), ok, FALSE, FALSE, 0);

  if (buttons > 0) {
    GtkWidget* grid = gtk_grid_new();
    const int cols = 25;
    for (int i = 0; i < buttons; ++i) {
      char label[32];
      std::snprintf(label, sizeof label, "B%d", i + 1);
      GtkWidget* b = gtk_button_new_with_label(label);
      gtk_widget_set_size_request(b, 30, 20);
      gtk_grid_attach(GTK_GRID(grid), b, i % cols, i / cols, 1, 1);
    }
    gtk_box_pack_start(GTK_BOX(box), grid, TRUE, TRUE, 0);
  }

  gtk_widget_show_all(win);
  gtk_widget_grab_focus(name);
  gtk_editable_set_position(GTK_EDITABLE(name), 5);
  g_timeout_add(300, report_ready, win);
  gtk_main();
  return 0;
}
