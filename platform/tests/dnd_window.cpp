// A GTK3 window for the drag-and-drop tests, the other program of an XDND drag.
//
//   quil-dnd-window --source X Y PATH...   a 200 x 200 window at (X, Y) that drags the files (text/uri-list,
//                                          copy); prints "begin" when a drag starts, "action copy" (or
//                                          "action none") when the window under the pointer takes the
//                                          files or no longer does (the cursor a person sees changes),
//                                          "failed N" with GTK's result when a drag was not dropped, and
//                                          "end" when it ends
//   quil-dnd-window --target X Y [--over]  a 300 x 300 window at (X, Y) that takes dropped files; prints
//                                          "uri U" for each URI and then "dropped N"; with --over also
//                                          "over" when a drag comes over it
// Both print "ready" once shown.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;
bool g_over = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean report_ready(gpointer) {
  say("ready");
  return G_SOURCE_REMOVE;
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : g_uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void on_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  int n = 0;
  for (gchar** u = uris; u && *u; ++u, ++n) say(std::string("uri ") + *u);
  g_strfreev(uris);
  say("dropped " + std::to_string(n));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  const bool source = std::strcmp(argv[1], "--source") == 0;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), source ? 200 : 300, source ? 200 : 300);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[2]), std::atoi(argv[3]));
  // In front of the other windows where a window manager stacks them, as a person would have the
  // program they drag from or onto.
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), area);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  if (source) {
    for (int i = 4; i < argc; ++i) {
      gchar* u = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (u) g_uris.emplace_back(u);
      g_free(u);
    }
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), nullptr);
    g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                       say("begin");
                       g_signal_connect(context, "action-changed",
                                        G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer) {
                                          say(action & GDK_ACTION_COPY ? "action copy" : "action none");
                                        }),
                                        nullptr);
                     }),
                     nullptr);
    g_signal_connect(area, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
                       say("failed " + std::to_string(static_cast<int>(result)));
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }),
                     nullptr);
  } else {
    gtk_drag_dest_set(area, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-received", G_CALLBACK(on_received), nullptr);
    // "--over": says "over" when a drag comes over the window (once until it leaves), so that a test
    // lets go only once the drag is there, as a person does once the program shows it takes the file.
    if (argc > 4 && std::strcmp(argv[4], "--over") == 0) {
      g_signal_connect(area, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
                         if (!g_over) say("over");
                         g_over = true;
                         return FALSE;
                       }),
                       nullptr);
      g_signal_connect(area, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer) { g_over = false; }),
                       nullptr);
    }
  }
  gtk_widget_show_all(win);
  g_timeout_add(300, report_ready, nullptr);
  gtk_main();
  return 0;
}
