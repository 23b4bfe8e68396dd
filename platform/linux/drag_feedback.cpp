#include "drag_feedback.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "quil/platform/picture_codec.h"

namespace quil::xdnd {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Where icon themes live, in the order GTK looks: the home's, the user's data folder, the system's.
std::vector<fs::path> icon_bases() {
  std::vector<fs::path> out;
  const std::string home = env_or("HOME", "");
  if (!home.empty()) out.push_back(fs::path(home) / ".icons");
  const std::string data_home = env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!data_home.empty()) out.push_back(fs::path(data_home) / "icons");
  std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t colon = dirs.find(':', at);
    const std::string one = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!one.empty()) out.push_back(fs::path(one) / "icons");
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Theme indexes and settings are small: a larger file is not read.
constexpr std::uintmax_t kIniLimit = 1u << 20;

struct KeyFileUnref {
  void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};
// An ini file (the desktop entry form themes and settings use), its lists split at `separator`;
// none when it is missing, too large or malformed.
using Ini = std::unique_ptr<GKeyFile, KeyFileUnref>;
Ini read_ini(const fs::path& p, char separator = ';') {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec || size > kIniLimit) return nullptr;
  Ini k(g_key_file_new());
  g_key_file_set_list_separator(k.get(), separator);
  if (!g_key_file_load_from_file(k.get(), p.c_str(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return k;
}

std::string ini_string(const Ini& k, const std::string& group, const char* key) {
  gchar* v = k ? g_key_file_get_string(k.get(), group.c_str(), key, nullptr) : nullptr;
  std::string out = v ? trimmed(v) : std::string();
  g_free(v);
  return out;
}

std::vector<std::string> ini_list(const Ini& k, const std::string& group, const char* key) {
  std::vector<std::string> out;
  gchar** v = k ? g_key_file_get_string_list(k.get(), group.c_str(), key, nullptr, nullptr) : nullptr;
  for (gchar** one = v; one && *one; ++one)
    if (std::string t = trimmed(*one); !t.empty()) out.push_back(std::move(t));
  g_strfreev(v);
  return out;
}

// The icon theme GTK is set to use, when a settings file names one.
std::string configured_theme() {
  const std::string home = env_or("HOME", "");
  const std::string config = env_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  std::vector<fs::path> files;
  if (!config.empty()) files.push_back(fs::path(config) / "gtk-3.0" / "settings.ini");
  files.push_back("/etc/gtk-3.0/settings.ini");
  for (const auto& f : files)
    if (std::string name = ini_string(read_ini(f), "Settings", "gtk-icon-theme-name"); !name.empty()) return name;
  return {};
}

struct Theme {
  fs::path root;  // the theme's folder in one of the bases
  Ini index;
};

// The themes to look in: the configured one and what it inherits, then Adwaita and hicolor, GTK's own.
std::vector<Theme> theme_chain(const std::vector<fs::path>& bases) {
  std::vector<Theme> out;
  std::set<std::string> seen;
  std::vector<std::string> todo;
  if (std::string t = configured_theme(); !t.empty()) todo.push_back(t);
  todo.push_back("Adwaita");
  todo.push_back("hicolor");
  while (!todo.empty() && out.size() < 16) {
    const std::string name = todo.front();
    todo.erase(todo.begin());
    if (name.empty() || name.find('/') != std::string::npos || !seen.insert(name).second) continue;
    for (const auto& b : bases) {
      std::error_code ec;
      if (!fs::exists(b / name / "index.theme", ec)) continue;
      Theme t{b / name, read_ini(b / name / "index.theme", ',')};
      const auto inherits = ini_list(t.index, "Icon Theme", "Inherits");
      todo.insert(todo.begin(), inherits.begin(), inherits.end());
      out.push_back(std::move(t));
      break;
    }
  }
  return out;
}

// The icon names of the file type a name suggests, most specific first.
std::vector<std::string> icon_names(std::string_view name) {
  std::vector<std::string> out;
  const size_t cut = name.find_last_of("/\\");
  const std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
  if (!base.empty()) {
    gboolean uncertain = FALSE;
    if (gchar* type = g_content_type_guess(base.c_str(), nullptr, 0, &uncertain)) {
      if (GIcon* icon = g_content_type_get_icon(type); icon) {
        if (G_IS_THEMED_ICON(icon))
          for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n) out.emplace_back(*n);
        g_object_unref(icon);
      }
      g_free(type);
    }
  }
  out.emplace_back("application-x-generic");
  out.emplace_back("text-x-generic");
  return out;
}

// Straight-alpha BGRA at `size` from any picture, by nearest sampling.
std::vector<uint8_t> scaled(const picture::Bgra& pic, int size) {
  std::vector<uint8_t> out(size_t(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const int sx = x * pic.width / size, sy = y * pic.height / size;
      const uint8_t* s = &pic.pixels[(size_t(sy) * pic.width + sx) * 4];
      std::copy(s, s + 4, &out[(size_t(y) * size + x) * 4]);
    }
  return out;
}

// A page with a folded corner, drawn when the theme has no icon for the type.
std::vector<uint8_t> drawn_page(int size) {
  std::vector<uint8_t> out(size_t(size) * size * 4, 0);
  const int left = size / 8, right = size - 1 - size / 8, top = 1, bottom = size - 2;
  const int fold = size / 4;
  auto put = [&](int x, int y, uint8_t v) {
    uint8_t* p = &out[(size_t(y) * size + x) * 4];
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  };
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) {
      const int into_fold = (x - (right - fold)) - (y - top);  // above the fold's diagonal: cut away
      if (into_fold > 0) continue;
      const bool edge = x == left || x == right || y == top || y == bottom || into_fold == 0;
      const bool crease = (x == right - fold && y <= top + fold) || (y == top + fold && x >= right - fold);
      put(x, y, edge || crease ? 0x55 : 0xFF);
    }
  return out;
}

Cursor load_cursor(Display* d, std::initializer_list<const char*> names, unsigned int font_shape) {
  for (const char* n : names)
    if (Cursor c = XcursorLibraryLoadCursor(d, n); c != None) return c;
  return XCreateFontCursor(d, font_shape);
}

}  // namespace

std::optional<fs::path> drag_icon_file(std::string_view name, int size) {
  const auto bases = icon_bases();
  const auto names = icon_names(name);
  for (auto& theme : theme_chain(bases)) {
    for (const std::string& icon : names) {
      std::optional<fs::path> best;
      int best_off = 0;
      for (const std::string& dir : ini_list(theme.index, "Icon Theme", "Directories")) {
        const int s = std::atoi(ini_string(theme.index, dir, "Size").c_str());
        if (s <= 0) continue;
        const fs::path file = theme.root / dir / (icon + ".png");
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        const int off = std::abs(s - size);
        if (!best || off < best_off) best = file, best_off = off;
      }
      if (best) return best;
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> drag_icon_pixels(std::string_view name, int size, bool* drawn) {
  if (drawn) *drawn = false;
  constexpr std::uintmax_t kIconLimit = 4u << 20;
  std::error_code ec;
  if (auto file = drag_icon_file(name, size); file && fs::file_size(*file, ec) <= kIconLimit && !ec) {
    std::ifstream in(*file, std::ios::binary);
    std::vector<uint8_t> bytes;
    char buf[65536];
    // To the limit only: the file may have grown since its size was looked at.
    while (bytes.size() <= kIconLimit && in.read(buf, sizeof buf).gcount() > 0)
      bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (bytes.size() <= kIconLimit)
      if (auto pic = picture::decode(bytes.data(), bytes.size())) return scaled(*pic, size);
  }
  if (drawn) *drawn = true;
  return drawn_page(size);
}

std::string drag_page_label(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string out;
  for (char c : base.substr(dot + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
    if (out.size() == 4) return {};  // a long extension says little on a small page
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

DragFeedback::DragFeedback(Display* dpy, std::string_view name, bool image) : dpy_(dpy) {
  cursors_[0] = load_cursor(dpy_, {"dnd-no-drop", "no-drop", "dnd-none"}, XC_X_cursor);
  cursors_[1] = load_cursor(dpy_, {"dnd-copy", "copy"}, XC_plus);
  cursors_[2] = load_cursor(dpy_, {"dnd-move", "move"}, XC_fleur);
  if (!image) return;
  const int size = kDragIconSize;
  bool drawn = false;
  const std::vector<uint8_t> px = drag_icon_pixels(name, size, &drawn);
  const int screen = DefaultScreen(dpy_);
  Visual* visual = DefaultVisual(dpy_, screen);
  const int depth = DefaultDepth(dpy_, screen);
  if (visual->c_class != TrueColor || depth < 16) return;  // no image on a colour-mapped screen
  XSetWindowAttributes at{};
  at.override_redirect = True;
  at.save_under = True;
  window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, size, size, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWSaveUnder, &at);
  // The pixels over white where the icon is partly transparent, as the screen's visual packs them.
  XImage* img = XCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, size, size, 32, 0);
  if (!img) {
    XDestroyWindow(dpy_, window_);  // no image rather than an empty square
    window_ = None;
    return;
  }
  img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size));
  auto channel = [](unsigned long mask, unsigned v) -> unsigned long {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    int bits = 0;
    while (mask & 1) mask >>= 1, ++bits;
    return (static_cast<unsigned long>(v) >> (8 - std::min(bits, 8))) << shift;
  };
  std::vector<uint8_t> mask_bits(size_t((size + 7) / 8) * size, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const uint8_t* p = &px[(size_t(y) * size + x) * 4];
      const unsigned a = p[3];
      auto over_white = [a](unsigned c) { return (c * a + 255 * (255 - a)) / 255; };
      XPutPixel(img, x, y,
                channel(visual->red_mask, over_white(p[2])) | channel(visual->green_mask, over_white(p[1])) |
                    channel(visual->blue_mask, over_white(p[0])));
      if (a >= 96) mask_bits[size_t(y) * ((size + 7) / 8) + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    }
  Pixmap pix = XCreatePixmap(dpy_, window_, size, size, static_cast<unsigned>(depth));
  GC gc = XCreateGC(dpy_, pix, 0, nullptr);
  XPutImage(dpy_, pix, gc, img, 0, 0, 0, 0, size, size);
  // The drawn page carries the name's extension, so the drag still says what kind of file it holds.
  if (const std::string label = drawn ? drag_page_label(name) : ""; !label.empty()) {
    XFontStruct* font = XLoadQueryFont(dpy_, "5x7");
    if (!font) font = XLoadQueryFont(dpy_, "fixed");  // the server's own, always there
    if (font) {
      XSetFont(dpy_, gc, font->fid);
      XSetForeground(dpy_, gc, BlackPixel(dpy_, screen));
      const int w = XTextWidth(font, label.data(), static_cast<int>(label.size()));
      XDrawString(dpy_, pix, gc, (size - w) / 2 - 1, size - 5, label.data(), static_cast<int>(label.size()));
      XFreeFont(dpy_, font);
    }
  }
  XFreeGC(dpy_, gc);
  XDestroyImage(img);
  // The server paints the window from its background: no exposures to answer during the drag.
  XSetWindowBackgroundPixmap(dpy_, window_, pix);
  XFreePixmap(dpy_, pix);
  Pixmap mask = XCreateBitmapFromData(dpy_, window_, reinterpret_cast<const char*>(mask_bits.data()), size, size);
  XShapeCombineMask(dpy_, window_, ShapeBounding, 0, 0, mask, ShapeSet);
  XFreePixmap(dpy_, mask);
  // No input: the drag finds the window under the pointer through it.
  XShapeCombineRectangles(dpy_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
}

DragFeedback::~DragFeedback() {
  if (window_ != None) XDestroyWindow(dpy_, window_);
  for (Cursor c : cursors_)
    if (c != None) XFreeCursor(dpy_, c);
  XFlush(dpy_);
}

void DragFeedback::follow(int x, int y) {
  if (window_ == None) return;
  XMoveWindow(dpy_, window_, x - kDragIconSize / 2, y - kDragIconSize / 2);
  if (!shown_) {
    XMapRaised(dpy_, window_);
    shown_ = true;
  } else {
    XRaiseWindow(dpy_, window_);
  }
}

void DragFeedback::look(DropLook l, unsigned int event_mask) {
  if (l == look_) return;
  look_ = l;
  XChangeActivePointerGrab(dpy_, event_mask, cursors_[static_cast<int>(l)], CurrentTime);
}

void DragFeedback::hide() {
  if (window_ != None && shown_) XUnmapWindow(dpy_, window_);
  shown_ = false;
}

}  // namespace quil::xdnd
