// The host's desktop for the demo: a wallpaper with a task bar, a few windows with text of several
// sizes, a picture and a moving element, so what the viewer shows can be compared with something,
// and a window with a text field that has the keyboard focus. Every change of the field's text is
// printed to standard output as "typed: <text>". It says "ready" once shown and ends when its
// standard input closes (or after two minutes).
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <initializer_list>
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

// The root window's background: a gradient wallpaper and a task bar along the bottom. There is no
// window manager on the demo's Xvfb, so the desktop is painted straight onto the root window.
void paint_wallpaper() {
  Display* d = gdk_x11_get_default_xdisplay();
  const int s = DefaultScreen(d);
  const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  const Window root = RootWindow(d, s);
  const Pixmap pixmap = XCreatePixmap(d, root, unsigned(w), unsigned(h), unsigned(DefaultDepth(d, s)));
  cairo_surface_t* surface = cairo_xlib_surface_create(d, pixmap, DefaultVisual(d, s), w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.11, 0.27, 0.45);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.35, 0.62, 0.66);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  cairo_set_source_rgb(cr, 0.13, 0.14, 0.17);
  cairo_rectangle(cr, 0, h - 36, w, 36);
  cairo_fill(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 15);
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
  const char* items[] = {"Start", "Files", "Notes", "Pictures", "Terminal"};
  double x = 16;
  for (const char* item : items) {
    cairo_move_to(cr, x, h - 12);
    cairo_show_text(cr, item);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, item, &ext);
    x += ext.x_advance + 28;
  }
  cairo_move_to(cr, w - 70, h - 12);
  cairo_show_text(cr, "12:00");
  cairo_set_font_size(cr, 40);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_move_to(cr, 60, h - 90);
  cairo_show_text(cr, "quilmar demo host");
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XFreePixmap(d, pixmap);
  XFlush(d);
}

// A window with a title bar of its own (GTK draws it: there is no window manager to do it).
GtkWidget* desktop_window(const char* title, int x, int y, int w, int h) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), x, y);
  return window;
}

// A document: a heading, body text and small print.
GtkWidget* notes_window() {
  GtkWidget* window = desktop_window("Notes - plan.txt", 430, 24, 540, 330);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label),
                       "<span size='xx-large' weight='bold'>Quarterly plan</span>\n\n"
                       "<span size='large'>1. Ship the remote-help flow to every team.\n"
                       "2. Halve the time to the first picture.\n"
                       "3. Move the relay next to the office.</span>\n\n"
                       "Meeting on Thursday at 10:30 in the blue room; bring the figures\n"
                       "from the last two releases and the list of open questions.\n\n"
                       "<span size='small'>Draft 3 - last changed by Ann on 14 December - not for circulation</span>");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_start(label, 18);
  gtk_widget_set_margin_top(label, 14);
  gtk_widget_set_valign(label, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(window), label);
  return window;
}

// A picture, drawn: sky, sun, hills and a house.
gboolean draw_picture(GtkWidget* area, cairo_t* cr, gpointer) {
  const double w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.98, 0.62, 0.32);
  cairo_pattern_add_color_stop_rgb(sky, 0.7, 0.99, 0.87, 0.62);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  cairo_set_source_rgb(cr, 1.0, 0.93, 0.35);
  cairo_arc(cr, w * 0.72, h * 0.3, h * 0.13, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.24, 0.52, 0.27);
  cairo_move_to(cr, 0, h * 0.7);
  cairo_curve_to(cr, w * 0.3, h * 0.45, w * 0.55, h * 0.85, w, h * 0.6);
  cairo_line_to(cr, w, h);
  cairo_line_to(cr, 0, h);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.62, 0.2, 0.16);
  cairo_rectangle(cr, w * 0.2, h * 0.55, w * 0.18, h * 0.2);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.35, 0.12, 0.1);
  cairo_move_to(cr, w * 0.18, h * 0.56);
  cairo_line_to(cr, w * 0.29, h * 0.42);
  cairo_line_to(cr, w * 0.4, h * 0.56);
  cairo_fill(cr);
  return FALSE;
}

GtkWidget* picture_window() {
  GtkWidget* window = desktop_window("Pictures - evening.png", 40, 150, 360, 270);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw_picture), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  return window;
}

// The moving element: a ball that crosses a track and a bar that fills, twenty times a second.
struct Motion {
  GtkWidget* area = nullptr;
  int step = 0;
};

gboolean draw_motion(GtkWidget* area, cairo_t* cr, gpointer data) {
  const int step = static_cast<Motion*>(data)->step;
  const double w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
  cairo_paint(cr);
  const double t = (step % 80) / 79.0;
  const double x = 20 + (w - 40) * (t < 0.5 ? 2 * t : 2 - 2 * t);
  cairo_set_source_rgb(cr, 0.8, 0.82, 0.86);
  cairo_rectangle(cr, 12, h * 0.35 - 2, w - 24, 4);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.85, 0.25, 0.2);
  cairo_arc(cr, x, h * 0.35, 12, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.2, 0.45, 0.8);
  cairo_rectangle(cr, 12, h * 0.7, (w - 24) * ((step % 120) / 119.0), 12);
  cairo_fill(cr);
  char text[32];
  std::snprintf(text, sizeof text, "syncing %d%%", (step % 120) * 100 / 119);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 13);
  cairo_move_to(cr, 12, h * 0.7 - 8);
  cairo_show_text(cr, text);
  return FALSE;
}

gboolean on_tick(gpointer data) {
  auto* m = static_cast<Motion*>(data);
  ++m->step;
  gtk_widget_queue_draw(m->area);
  return G_SOURCE_CONTINUE;
}

GtkWidget* motion_window(Motion* m) {
  GtkWidget* window = desktop_window("Sync", 1000, 24, 250, 150);
  m->area = gtk_drawing_area_new();
  g_signal_connect(m->area, "draw", G_CALLBACK(draw_motion), m);
  gtk_container_add(GTK_CONTAINER(window), m->area);
  g_timeout_add(50, on_tick, m);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display for the window\n");
    return 1;
  }
  paint_wallpaper();
  // Large type in the field: the view shows the screen at half its size.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "entry { font-size: 26px; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  Motion motion;
  for (GtkWidget* w : {notes_window(), picture_window(), motion_window(&motion)}) gtk_widget_show_all(w);

  GtkWidget* window = desktop_window("typed on the host", 20, 20, 380, 60);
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
