// The application shell on GTK3 + WebKitGTK 4.1: a GtkWindow with one web view per label, the front
// end's files from our own URI scheme, commands through a script message handler with reply, events
// and channel messages through evaluate_javascript, steps posted to the GLib main loop.
#include <dlfcn.h>
#include <link.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "quil/base/secure.h"
#include "quil/platform/capture_exclusion.h"
#include "quil/platform/shell.h"
#include "quil/platform/x11_display.h"
#include "quil/platform/xdnd.h"
#include "shell_tray.h"

namespace quil::shell {
namespace {

// The page's side of the bridge, injected before any page script runs. User scripts are not held to
// the page's content-security policy, so the page's own scripts can stay 'self' only.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__QUIL__) return;
  const listeners = new Map();
  const channels = new Map();
  // Numbered from a base of its own each time the page loads: a view that a page loaded again does not
  // take back still sends to the channel the old page gave it, and that number must not reach one of
  // the new page's channels (whose messages it would hold, out of order, for ever); unknown numbers
  // are dropped. Up to 2^52, which the native side's 64-bit numbers and the page's doubles both hold.
  let nextChannel = 2 ** 32 * (1 + Math.floor(Math.random() * 2 ** 20));
  const post = (m) => window.webkit.messageHandlers.quil.postMessage(m);
  const deliver = (c) => {
    while (c.buffered.has(c.next)) {
      const m = c.buffered.get(c.next);
      c.buffered.delete(c.next);
      c.next += 1;
      if (m.end) { channels.delete(c.id); return; }
      try { c.handler(m.message); } catch (e) { console.error(e); }
    }
  };
  window.__QUIL__ = Object.freeze({
    invoke(cmd, args) {
      let msg;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const u8 = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        msg = { cmd: String(cmd), bytes: Array.from(u8) };
      } else {
        msg = { cmd: String(cmd), args: args === undefined ? {} : args };
      }
      return post(msg).then((r) => { if (r && r.ok) return r.value; throw (r ? r.error : null); });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => { const s = listeners.get(event); if (s) s.delete(handler); };
    },
    // An event to another window's page, through the program's "plugin:event|emit_to".
    emit(label, event, payload) {
      return window.__QUIL__.invoke("plugin:event|emit_to", { target: String(label), event: String(event), payload });
    },
    channel(handler) {
      const id = nextChannel++;
      channels.set(id, { id, handler, next: 0, buffered: new Map() });
      return "__CHANNEL__:" + id;
    },
    __event(event, payload) {
      const s = listeners.get(event);
      if (!s) return;
      for (const h of Array.from(s)) { try { h({ event, payload }); } catch (e) { console.error(e); } }
    },
    __channel(id, index, message, end) {
      const c = channels.get(id);
      if (!c) return;
      c.buffered.set(index, { message, end });
      deliver(c);
    },
  });
  // Windows without a title bar are moved by the page's drag strips ([data-drag-region]): a press of
  // the primary button on the strip itself (not on a control inside it) starts the move.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    window.__QUIL__.invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);
})();)JS";

// Marks the GL libraries this process has loaded (Mesa's EGL, its drivers, the LLVM they use) as
// never to be unloaded.
void keep_loaded_gl_drivers() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view n = info->dlpi_name ? info->dlpi_name : "";
        if (n.find("/dri/") != n.npos || n.find("libgallium") != n.npos || n.find("libEGL_mesa") != n.npos ||
            n.find("libLLVM") != n.npos)
          static_cast<std::vector<std::string>*>(out)->emplace_back(n);
        return 0;
      },
      &names);
  for (const std::string& n : names)
    if (void* h = dlopen(n.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
}

// The GL renderer's name as a page process would get it, through EGL without a window system
// (Mesa's surfaceless platform: the render node's driver, else its software renderer), so that it
// can be asked on a thread of its own while the toolkit uses the display; empty when EGL gives no
// context so.
std::string gl_renderer_name() {
  std::string name;
  EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor)) {
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(d, want, &config, 1, &count) && count == 1) {
      const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      EGLContext c = eglCreateContext(d, config, EGL_NO_CONTEXT, version);
      const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      EGLSurface surface = c != EGL_NO_CONTEXT ? eglCreatePbufferSurface(d, config, size) : EGL_NO_SURFACE;
      if (surface != EGL_NO_SURFACE && eglMakeCurrent(d, surface, surface, c)) {
        if (const GLubyte* r = glGetString(GL_RENDERER)) name = reinterpret_cast<const char*>(r);
        eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      if (surface != EGL_NO_SURFACE) eglDestroySurface(d, surface);
      if (c != EGL_NO_CONTEXT) eglDestroyContext(d, c);
    }
    // The driver stays loaded once it was: unloaded, the blocks of its one-time set-up are left
    // behind with nothing pointing at them, and the toolkit may load it again anyway.
    keep_loaded_gl_drivers();
    eglTerminate(d);
  }
  eglReleaseThread();
  return name;
}

// Drawn with GL only where GL is a device's: a render node to draw on and a renderer that is not a
// software one. QUIL_WEB_ACCELERATION ("on", "off") overrides the choice, to compare the two.
WebRendering choose_rendering() {
  WebRendering r;
  r.renderer = gl_renderer_name();
  bool render_node = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) render_node = true;
  r.accelerated = render_node && !software_renderer(r.renderer);
  if (const char* o = std::getenv("QUIL_WEB_ACCELERATION")) {
    if (std::string_view(o) == "on") r.accelerated = true;
    if (std::string_view(o) == "off") r.accelerated = false;
  }
  return r;
}

struct Window {
  std::string label;
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // Without a window manager nobody acts on maximize requests: the shell then sizes the window to
  // its monitor itself and keeps the state here.
  bool own_maximized = false;
  int saved_x = 0, saved_y = 0, saved_w = 0, saved_h = 0;
  bool visible = false;
  // The last input region asked for (the toolkit's units), kept to cut a see-through window down
  // to it whenever the screen has no compositor.
  cairo_region_t* region = nullptr;
  // What the cut shows now: a new region is cut out only once the toolkit has drawn the page's
  // content all over it, since the screen shows the window's unpainted (black) pixels wherever the
  // cut lies before that. Until then (`shape_held`) the cut keeps what it showed, or nothing from the
  // window's creation and from a change of its width (its content moves), then until the page has
  // said where it draws at the new size (`await_region`); at most for kHoldMs.
  cairo_region_t* shown = nullptr;
  bool shape_held = false;
  bool await_region = false;
  gint64 held_at = 0, region_at = 0;  // monotonic microseconds: held, and a region to show since
  guint hold_tick = 0;
  // The X window, kept past its destruction to tell when the program has let go of it.
  ::Display* xdisplay = nullptr;
  unsigned long xid = 0;
  class GtkShell* shell = nullptr;
  // Drags from other programs over a native child window that takes drops itself (a session's
  // picture) go to that window; the rest of the window's drags stay the web view's.
  std::unique_ptr<xdnd::XdndRelay> relay;
  // The page, loaded again when its process ends: how many ends in a row, when it last began to
  // load (monotonic microseconds), the pending load, and the note that tells a page loaded again so.
  std::string page_uri;
  unsigned page_ends = 0;
  gint64 page_loaded_at = 0;
  guint reload_source = 0;
  WebKitUserScript* restart_note = nullptr;
  WebKitUserScript* init_script = nullptr;  // the page's start-up script, or what replaced it
  WebKitUserScript* cut_note = nullptr;     // a see-through window's: whether the screen cuts it
  // An ordinary window's page lies in an overlay: while the page is loaded again after its process
  // ended, a cover over it dims its last picture, says so, and takes the presses meant for its
  // controls, which do nothing then (a session's picture, a window of its own, stays over it, live).
  // The same cover says so while the page does not answer (the shell asks it every kPageAskEvery),
  // with a Wait and a Reload; in either case its own close button asks, then quits.
  GtkWidget* overlay = nullptr;
  GtkWidget* cover = nullptr;
  GtkWidget* cover_text = nullptr;
  GtkWidget* cover_buttons = nullptr;
  GtkWidget* cover_wait = nullptr;
  GtkWidget* cover_reload = nullptr;
  GtkWidget* cover_close = nullptr;
  enum class Cover : uint8_t { none, restarting, not_answering } cover_mode = Cover::none;
  guint ask_tick = 0;
  bool loading = true;        // between a load's start and its end the page may well be busy
  gint64 asked_at = 0;        // monotonic microseconds: the question without an answer yet, or 0
  uint64_t asked = 0;         // the number of the question asked last (an answer to an older one is late)
  gint64 wait_until = 0;      // the person chose to wait: the cover's buttons stay away until then
  gint64 reload_at = 0;       // monotonic microseconds: when the page gone is loaded again
  guint countdown_tick = 0;
  // Alive while the record is: the answers to the shell's questions come back after it may be gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  ~Window() {
    if (hold_tick) g_source_remove(hold_tick);
    if (ask_tick) g_source_remove(ask_tick);
    if (countdown_tick) g_source_remove(countdown_tick);
    if (region) cairo_region_destroy(region);
    if (shown) cairo_region_destroy(shown);
    if (reload_source) g_source_remove(reload_source);
    if (restart_note) webkit_user_script_unref(restart_note);
    if (init_script) webkit_user_script_unref(init_script);
    if (cut_note) webkit_user_script_unref(cut_note);
  }
};

class GtkShell final : public Shell {
public:
  explicit GtkShell(ShellSettings s)
      : s_(std::move(s)),
        tray_(s_.app_id, s_.icon_path, s_.on_tray_menu, s_.on_tray_host),
        // Asked meanwhile (it takes tens of milliseconds), needed by the first web view.
        rendering_probe_(std::async(std::launch::async, &choose_rendering)) {
    if (s_.web_data_dir.empty() && s_.web_cache_dir.empty()) {
      ctx_ = webkit_web_context_new();
    } else {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", s_.web_data_dir.empty() ? nullptr : s_.web_data_dir.c_str(), "base-cache-directory",
          s_.web_cache_dir.empty() ? nullptr : s_.web_cache_dir.c_str(), nullptr);
      ctx_ = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    webkit_web_context_register_uri_scheme(ctx_, s_.scheme.c_str(), &GtkShell::on_scheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, s_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s_.scheme.c_str());
    if (!s_.icon_path.empty()) gtk_window_set_default_icon_from_file(s_.icon_path.c_str(), nullptr);
    gdk_event_handler_set(&GtkShell::on_event, this, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default())
      g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkShell::on_composited_changed), this);
  }

  ~GtkShell() override {
    gdk_event_handler_set(+[](GdkEvent* ev, gpointer) { gtk_main_do_event(ev); }, nullptr, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
    for (auto& [label, w] : windows_)
      if (w->win) {
        g_signal_handlers_disconnect_by_data(w->win, w.get());
        gtk_widget_destroy(w->win);
      }
    windows_.clear();
    if (ctx_) g_object_unref(ctx_);
  }

  WebRendering web_rendering() const override { return rendering(); }

  tl::expected<void, std::string> create_window(const WindowSpec& spec) override {
    if (auto was = windows_.find(spec.label); was != windows_.end()) {
      if (was->second->win) return tl::unexpected("a window with the label " + spec.label + " exists already");
      // One destroyed (from outside, or by the person): its record stays alive for callbacks that
      // may still name it, and the label is free again.
      retired_.push_back(std::move(was->second));
      windows_.erase(was);
    }
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->shell = this;
    w->ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
    const WebRendering& drawn = rendering();
    if (!drawn.accelerated && !drawn.renderer.empty()) {
      const std::string note = "window.__QUIL_RENDERER__=" + json::compact_text(json::Value(drawn.renderer)) + ";";
      WebKitUserScript* named = webkit_user_script_new(note.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->ucm, named);
      webkit_user_script_unref(named);
    }
    set_init_script(*w, spec.init_script);
    g_signal_connect(w->ucm, "script-message-with-reply-received::quil", G_CALLBACK(&GtkShell::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "quil", nullptr);
    if (s_.bare_handler) {
      g_signal_connect(w->ucm, "script-message-with-reply-received::quil_bare", G_CALLBACK(&GtkShell::on_bare), nullptr);
      webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "quil_bare", nullptr);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager",
                                           w->ucm, nullptr));
    g_object_unref(w->ucm);  // the view holds it
    if (!drawn.accelerated) {
      // Painted on the processor and composited without GL: no page process of ours draws through a
      // software GL renderer (its GPU painting threads crash there now and then). WebGL would bring
      // that renderer back into the page process, so it goes too; the page is told the renderer's
      // name instead (the note added above), which is what it asked WebGL for.
      WebKitSettings* settings = webkit_web_view_get_settings(w->view);
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      webkit_settings_set_enable_webgl(settings, FALSE);
    }
    w->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->win), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry g{};
      g.min_width = spec.min_width;
      g.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_role(GTK_WINDOW(w->win), spec.label.c_str());
    apply_private_settings(*w, spec);
    if (spec.transparent) {
      gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));
    } else {
      w->overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
      gtk_container_add(GTK_CONTAINER(w->win), w->overlay);
      gtk_widget_show(w->overlay);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_policy), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_page_gone), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
    g_signal_connect(w->win, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(w->win, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
    g_signal_connect(w->win, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
    g_signal_connect(w->win, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
    gtk_widget_show(GTK_WIDGET(w->view));
    gtk_widget_realize(w->win);
    if (GdkWindow* g = gtk_widget_get_window(w->win); g && GDK_IS_X11_WINDOW(g)) {
      // Marked as taking drops now, before the web view is: a picture placed in it meanwhile must find
      // the mark, or it would take every drag of the window through a proxy.
      gdk_window_register_dnd(g);
      w->xdisplay = gdk_x11_display_get_xdisplay(gdk_window_get_display(g));
      w->xid = gdk_x11_window_get_xid(g);
      w->relay = std::make_unique<xdnd::XdndRelay>(w->xdisplay, w->xid);
      xdisplay::survive_destroy(w->xdisplay, w->xid);
      gdk_window_add_filter(g, &GtkShell::on_x_event, w.get());
    }
    if (spec.transparent) {
      // Until its page says where it draws, a see-through window covers nothing.
      w->region = cairo_region_create();
      w->shown = cairo_region_create();
      apply_see_through_shape(*w);
      g_signal_connect_after(w->win, "draw", G_CALLBACK(&GtkShell::on_drawn), w.get());
      tell_cut(*w, false);
    }
    w->page_uri = s_.scheme + "://app/" + spec.page;
    w->page_loaded_at = g_get_monotonic_time();
    webkit_web_view_load_uri(w->view, w->page_uri.c_str());
    if (w->overlay) w->ask_tick = g_timeout_add(guint(kPageAskEvery.count()), &GtkShell::ask_page, w.get());
    Window* raw = w.get();
    windows_.emplace(spec.label, std::move(w));
    if (spec.visible) return window_show(raw->label);
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  void window_set_init_script(std::string_view label, const std::string& script) override {
    if (Window* w = find(label)) set_init_script(*w, script);
  }

  tl::expected<void, std::string> window_show(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->win);
    w->visible = true;
    return {};
  }
  tl::expected<void, std::string> window_hide(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->win);
    w->visible = false;
    return {};
  }
  tl::expected<void, std::string> window_focus(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_present(GTK_WINDOW(w->win));
    return {};
  }
  tl::expected<void, std::string> window_minimize(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_iconify(GTK_WINDOW(w->win));
    return {};
  }
  tl::expected<void, std::string> window_unminimize(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->win));
    return {};
  }
  tl::expected<void, std::string> window_maximize(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    if (wm_maximizes()) {
      gtk_window_maximize(GTK_WINDOW(w->win));
      return {};
    }
    if (w->own_maximized) return {};
    gtk_window_get_position(GTK_WINDOW(w->win), &w->saved_x, &w->saved_y);
    gtk_window_get_size(GTK_WINDOW(w->win), &w->saved_w, &w->saved_h);
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* d = gtk_widget_get_display(w->win);
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(w->win));
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) return tl::unexpected(std::string("the window has no monitor"));
    gdk_monitor_get_workarea(m, &area);
    gtk_window_move(GTK_WINDOW(w->win), area.x, area.y);
    gtk_window_resize(GTK_WINDOW(w->win), area.width, area.height);
    w->own_maximized = true;
    return {};
  }
  tl::expected<void, std::string> window_unmaximize(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    if (wm_maximizes()) {
      gtk_window_unmaximize(GTK_WINDOW(w->win));
      return {};
    }
    if (!w->own_maximized) return {};
    gtk_window_move(GTK_WINDOW(w->win), w->saved_x, w->saved_y);
    gtk_window_resize(GTK_WINDOW(w->win), w->saved_w, w->saved_h);
    w->own_maximized = false;
    return {};
  }
  tl::expected<bool, std::string> window_is_maximized(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    if (wm_maximizes()) return bool(gtk_window_is_maximized(GTK_WINDOW(w->win)));
    return w->own_maximized;
  }
  tl::expected<bool, std::string> window_is_visible(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    return bool(gtk_widget_get_visible(w->win));
  }
  tl::expected<bool, std::string> window_is_minimized(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* g = gtk_widget_get_window(w->win);
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  }
  tl::expected<void, std::string> window_close(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_close(GTK_WINDOW(w->win));
    return {};
  }
  tl::expected<void, std::string> window_set_title(std::string_view label, std::string_view title) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_title(GTK_WINDOW(w->win), std::string(title).c_str());
    return {};
  }
  tl::expected<void, std::string> window_set_decorations(std::string_view label, bool on) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_decorated(GTK_WINDOW(w->win), on);
    return {};
  }
  tl::expected<void, std::string> window_set_size(std::string_view label, double width, double height) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    if (!(width >= 1 && width <= 1e5 && height >= 1 && height <= 1e5)) return tl::unexpected(std::string("invalid window size"));
    int was_w = 0;
    gtk_window_get_size(GTK_WINDOW(w->win), &was_w, nullptr);
    const int to_w = int(std::lround(width)), to_h = int(std::lround(height));
    // A see-through window's content moves about when its width changes (a page that centres what
    // it draws lays it out anew): its old cut would show the old or no content for a while, so it is
    // held until the page has told where it draws now. A window that only grows or shrinks at its
    // bottom keeps its content where it was.
    if (w->region && to_w != was_w) hold_shape(*w, true);
    gtk_window_resize(GTK_WINDOW(w->win), to_w, to_h);
    return {};
  }
  tl::expected<void, std::string> window_set_position(std::string_view label, int x, int y) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->win));
    gtk_window_move(GTK_WINDOW(w->win), x / s, y / s);
    return {};
  }
  tl::expected<std::pair<int, int>, std::string> window_outer_position(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->win), &x, &y);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->win));
    return std::pair<int, int>{x * s, y * s};
  }
  tl::expected<std::pair<int, int>, std::string> window_outer_size(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->win), &width, &height);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->win));
    return std::pair<int, int>{width * s, height * s};
  }
  tl::expected<double, std::string> window_scale_factor(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    return double(std::max(1, gtk_widget_get_scale_factor(w->win)));
  }
  tl::expected<std::optional<Monitor>, std::string> window_current_monitor(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* g = gtk_widget_get_window(w->win);
    if (!g) return tl::unexpected(std::string("the window is not realized"));
    GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->win), g);
    if (!m) return std::optional<Monitor>{};
    GdkRectangle r{0, 0, 0, 0};
    gdk_monitor_get_geometry(m, &r);
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    return std::optional<Monitor>(Monitor{r.x * s, r.y * s, r.width * s, r.height * s, double(s)});
  }
  tl::expected<void, std::string> window_exclude_from_capture(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* g = gtk_widget_get_window(w->win);
    if (!g || !GDK_IS_X11_WINDOW(g)) return tl::unexpected(std::string(capture::kExclusionRefused) + "not an X window");
    GdkDisplay* d = gdk_window_get_display(g);
    ::Display* x = gdk_x11_display_get_xdisplay(d);
    const ::Window xid = gdk_x11_window_get_xid(g);
    gdk_x11_display_error_trap_push(d);
    const Atom mark = XInternAtom(x, capture::kExcludedProperty, False);
    const long value = capture::kExcludedValue;
    XChangeProperty(x, xid, mark, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(x, xid, mark, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data);
    const int error = gdk_x11_display_error_trap_pop(d);
    const bool holds = got == Success && type == XA_CARDINAL && format == 32 && items == 1 && data &&
                       *reinterpret_cast<const long*>(data) == long(capture::kExcludedValue);
    if (data) XFree(data);
    if (error != 0) {
      char text[256] = {0};
      XGetErrorText(x, error, text, sizeof text - 1);
      return tl::unexpected(std::string(capture::kExclusionRefused) + text);
    }
    if (!holds) return tl::unexpected(std::string(capture::kExclusionRefused) + "the mark did not hold");
    return {};
  }
  tl::expected<void, std::string> window_set_input_region(std::string_view label,
                                                          const std::vector<RegionRect>& rects) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->win));
    cairo_region_t* region = cairo_region_create();
    for (const RegionRect& r : rects) {
      if (r.width <= 0 || r.height <= 0) continue;
      // The toolkit's units: whole logical pixels covering the physical rectangle.
      const int l = r.x >= 0 ? r.x / s : -((-r.x + s - 1) / s), t = r.y >= 0 ? r.y / s : -((-r.y + s - 1) / s);
      const int rr = (r.x + r.width + s - 1) / s, b = (r.y + r.height + s - 1) / s;
      const cairo_rectangle_int_t c{l, t, rr - l, b - t};
      cairo_region_union_rectangle(region, &c);
    }
    gtk_widget_input_shape_combine_region(w->win, region);
    if (w->region) cairo_region_destroy(w->region);
    w->region = region;
    if (w->shown) show_region(*w);
    return {};
  }
  uint64_t window_xid(std::string_view label) override {
    Window* w = find(label);
    if (!w) return 0;
    GdkWindow* g = gtk_widget_get_window(w->win);
    return g && GDK_IS_X11_WINDOW(g) ? uint64_t(gdk_x11_window_get_xid(g)) : 0;
  }

  std::optional<std::pair<double, double>> window_pointer(std::string_view label) override {
    Window* w = find(label);
    GdkWindow* g = w ? gtk_widget_get_window(w->win) : nullptr;
    if (!g || !GDK_IS_X11_WINDOW(g)) return std::nullopt;
    GdkDisplay* d = gdk_window_get_display(g);
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned int mask = 0;
    gdk_x11_display_error_trap_push(d);
    const Bool same = XQueryPointer(gdk_x11_display_get_xdisplay(d), gdk_x11_window_get_xid(g), &root, &child, &rx, &ry,
                                    &x, &y, &mask);
    if (gdk_x11_display_error_trap_pop(d) != 0 || !same) return std::nullopt;
    return std::pair<double, double>{double(x), double(y)};
  }

  tl::expected<void, std::string> window_start_drag(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* g = gtk_widget_get_window(w->win);
    GdkSeat* seat = g ? gdk_display_get_default_seat(gdk_window_get_display(g)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return tl::unexpected("window \"" + std::string(label) + "\" has no pointer to follow");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager moves it (or the toolkit itself, where none offers it) until the button is let go.
    gtk_window_begin_move_drag(GTK_WINDOW(w->win), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }

  std::optional<PagePlace> window_page_place(std::string_view label) override {
    Window* w = find(label);
    if (!w || !gtk_widget_get_realized(w->win)) return std::nullopt;
    // The web view's origin in the top-level's coordinates (a frame or margin of the toolkit's own moves
    // it), then both in the X window's pixels.
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->win, 0, 0, &x, &y)) x = y = 0;
    const double scale = gtk_widget_get_scale_factor(w->win);
    const double zoom = webkit_web_view_get_zoom_level(w->view);
    return PagePlace{x * scale, y * scale, scale * (zoom > 0 ? zoom : 1.0)};
  }
  void window_redraw_page(std::string_view label, double, double, double width, double height) override {
    Window* w = find(label);
    if (!w || !(width > 0) || !(height > 0)) return;
    // The web view draws nothing into part of itself asked for alone (where no compositor keeps its
    // pixels): the whole view is drawn again.
    gtk_widget_queue_draw(GTK_WIDGET(w->view));
  }

  void emit(std::string_view event, const json::Value& payload, std::string_view label) override {
    std::string js = "window.__QUIL__&&window.__QUIL__.__event(" + json::compact_text(json::Value(event)) + "," +
                     json::compact_text(payload) + ")";
    for (auto& [l, w] : windows_)
      if (w->win && (label.empty() || l == label)) eval(*w, js);
  }
  void channel_send(std::string_view label, uint64_t id, uint64_t index, const json::Value& message) override {
    Window* w = find(label);
    if (!w) return;
    eval(*w, "window.__QUIL__&&window.__QUIL__.__channel(" + std::to_string(id) + "," + std::to_string(index) + "," +
                 json::compact_text(message) + ",false)");
  }
  void channel_end(std::string_view label, uint64_t id, uint64_t index) override {
    Window* w = find(label);
    if (!w) return;
    eval(*w, "window.__QUIL__&&window.__QUIL__.__channel(" + std::to_string(id) + "," + std::to_string(index) +
                 ",null,true)");
  }

  tl::expected<void, std::string> tray_set(std::string_view tooltip, const std::vector<TrayItem>& items) override {
    return tray_.set(tooltip, items);
  }
  bool has_tray() const override { return tray_.built(); }
  void set_cover_texts(const CoverTexts& texts) override {
    cover_texts_ = texts;
    for (auto& [label, w] : windows_)
      if (w->cover) {
        gtk_button_set_label(GTK_BUTTON(w->cover_wait), cover_texts_.wait.c_str());
        gtk_button_set_label(GTK_BUTTON(w->cover_reload), cover_texts_.reload.c_str());
        gtk_widget_set_tooltip_text(w->cover_close, cover_texts_.close.c_str());
        cover_say(*w);
      }
  }

  void dialog_save(std::string_view label, const std::string& title, const std::string& default_path,
                   std::function<void(std::optional<std::string>)> done) override {
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), parent(label), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (!default_path.empty()) {
      std::filesystem::path p(default_path);
      if (p.has_parent_path() && p.is_absolute())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p.parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), p.filename().c_str());
    }
    run_dialog(d, std::move(done));
  }
  void dialog_folder(std::string_view label, const std::string& title,
                     std::function<void(std::optional<std::string>)> done) override {
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), parent(label), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    run_dialog(d, std::move(done));
  }

  void post(std::function<void()> step) override {
    auto* f = new std::function<void()>(std::move(step));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  int run(std::function<void()> ready) override {
    if (ready) post(std::move(ready));
    gtk_main();
    tray_.flush();
    return code_;
  }
  void quit(int code) override {
    code_ = code;
    gtk_main_quit();
  }

private:
  Window* find(std::string_view label) const {
    auto it = windows_.find(label);
    // A destroyed window keeps its entry (its callbacks' data) but is no window any more.
    return it == windows_.end() || !it->second->win ? nullptr : it->second.get();
  }
  static tl::unexpected<std::string> no_window(std::string_view label) {
    return tl::unexpected("window not found: " + std::string(label));
  }
  GtkWindow* parent(std::string_view label) const {
    Window* w = find(label);
    return w ? GTK_WINDOW(w->win) : nullptr;
  }
  // Shows the dialog without blocking the loop; its answer goes to `done` when the person decides.
  static void run_dialog(GtkWidget* d, std::function<void(std::optional<std::string>)> done) {
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                       auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                           path = p;
                           g_free(p);
                         }
                       }
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                       (*f)(std::move(path));
                       delete f;
                     }),
                     cb);
    gtk_widget_show_all(d);
  }
  // Where the X server says part of a window was lost (another window moved off it, a see-through
  // window over it shrank), the toolkit repaints only its own background there when no compositor
  // keeps the window's pixels: the web view is not drawn into the area until its page changes. The
  // whole view is drawn again (asked for the area alone, it draws nothing there either).
  static GdkFilterReturn on_x_event(GdkXEvent* xe, GdkEvent*, gpointer data) {
    const auto* ev = static_cast<const XEvent*>(xe);
    auto* w = static_cast<Window*>(data);
    if (ev->type != Expose || !w->win || !w->view) return GDK_FILTER_CONTINUE;
    gtk_widget_queue_draw(GTK_WIDGET(w->view));
    return GDK_FILTER_CONTINUE;
  }
  // What the private control windows set beyond an ordinary window; before the window is realized.
  static void apply_private_settings(Window& w, const WindowSpec& spec) {
    GtkWindow* win = GTK_WINDOW(w.win);
    if (!spec.decorated) gtk_window_set_decorated(win, FALSE);
    // A window the person may not resize: without decorations there is nothing to drag. The
    // toolkit's own non-resizable mode is not used, since it sizes the window to its content's
    // request and overrides the sizes the program sets.
    if (spec.transparent) {
      if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.win))) gtk_widget_set_visual(w.win, v);
      gtk_widget_set_app_paintable(w.win, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w.view, &clear);
    }
    if (spec.always_on_top) gtk_window_set_keep_above(win, TRUE);
    if (!spec.focused) gtk_window_set_focus_on_map(win, FALSE);
    if (!spec.focusable) gtk_window_set_accept_focus(win, FALSE);
    if (spec.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
    }
    if (spec.all_workspaces) gtk_window_stick(win);
    if (spec.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (!spec.window_class.empty()) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_window_set_wmclass(win, spec.label.c_str(), spec.window_class.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }
  // Without a compositing manager the see-through parts of a window are not see-through: the
  // screen shows whatever the window last painted there, or nothing painted at all, over what lies
  // below. Such a window is cut down to the region its page draws in (nothing before the page has
  // said); with a compositor it keeps its whole rectangle. The cut is the X window's own shape, not
  // the toolkit's: the toolkit would stop drawing the parts cut away, and the page, whose next frame
  // waits for the last one to be drawn, would stop rendering when it moves into them.
  static void apply_see_through_shape(Window& w) {
    if (!w.win || !w.region || !w.xdisplay || !w.xid || !gtk_widget_get_app_paintable(w.win)) return;
    GdkScreen* screen = gtk_widget_get_screen(w.win);
    GdkDisplay* display = gtk_widget_get_display(w.win);
    gdk_x11_display_error_trap_push(display);
    if (!screen || gdk_screen_is_composited(screen)) {
      XShapeCombineMask(w.xdisplay, w.xid, ShapeBounding, 0, 0, 0, ShapeSet);
    } else {
      const int s = std::max(1, gtk_widget_get_scale_factor(w.win));
      std::vector<XRectangle> rects;
      cairo_region_t* cut = w.shown ? w.shown : w.region;
      for (int i = 0, n = cairo_region_num_rectangles(cut); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(cut, i, &r);
        rects.push_back(XRectangle{short(r.x * s), short(r.y * s), static_cast<unsigned short>(r.width * s),
                                   static_cast<unsigned short>(r.height * s)});
      }
      XShapeCombineRectangles(w.xdisplay, w.xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                              Unsorted);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  // How long a region is held back at most (a page that leaves a looked-at point of its region
  // see-through, or draws slowly, is shown all the same), and how long a window whose size changed
  // waits for its page's region before the last one counts for the new size.
  static constexpr gint64 kHoldMs = 1500, kAwaitRegionMs = 800;
  static bool composited(Window& w) {
    GdkScreen* screen = w.win ? gtk_widget_get_screen(w.win) : nullptr;
    return !screen || gdk_screen_is_composited(screen);
  }
  // The page's region for a see-through window: cut out now where the cut already showed all of it
  // (or with a compositor, which does not cut), else held until drawn.
  static void show_region(Window& w) {
    if (composited(w)) return set_shown(w);
    if (!w.shape_held) {
      cairo_region_t* more = cairo_region_copy(w.region);
      cairo_region_subtract(more, w.shown);
      const bool within = cairo_region_is_empty(more);
      cairo_region_destroy(more);
      if (within) return set_shown(w);
      hold_shape(w, false);
    }
    w.await_region = false;
    if (!w.region_at && !cairo_region_is_empty(w.region)) w.region_at = g_get_monotonic_time();
    gtk_widget_queue_draw(w.win);
  }
  // Holds the cut as it is, or with `moved` (the window's content moves about) cuts it down to
  // nothing until the page tells its region again.
  static void hold_shape(Window& w, bool moved) {
    if (!w.shown || composited(w)) return;
    w.shape_held = true;
    w.held_at = g_get_monotonic_time();
    w.region_at = 0;
    if (moved) {
      w.await_region = true;
      cairo_region_destroy(w.shown);
      w.shown = cairo_region_create();
      apply_see_through_shape(w);
    }
    if (!w.hold_tick) w.hold_tick = g_timeout_add(100, &GtkShell::on_hold_tick, &w);
  }
  static void set_shown(Window& w) {
    w.shape_held = false;
    w.await_region = false;
    cairo_region_destroy(w.shown);
    w.shown = cairo_region_copy(w.region);
    apply_see_through_shape(w);
  }
  // Whether the frame being drawn has the page's content at (x, y) of the window: a pixel that is
  // not fully see-through in the toolkit's buffer for this frame.
  static bool painted_at(cairo_t* cr, double x, double y) {
    if (!cairo_in_clip(cr, x, y)) return false;
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* c = cairo_create(probe);
    double dx = x, dy = y;
    cairo_user_to_device(cr, &dx, &dy);
    cairo_set_source_surface(c, cairo_get_target(cr), -std::floor(dx), -std::floor(dy));
    cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
    cairo_paint(c);
    cairo_destroy(c);
    cairo_surface_flush(probe);
    const uint32_t px = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(probe));
    cairo_surface_destroy(probe);
    return (px >> 24) != 0;
  }
  // Whether the frame has drawn the region: its middle and, a corner's radius in from its edges (the
  // regions are rounded boxes), the middles of its four sides. A box that still grows into its
  // place (an opening animation) has not reached them yet.
  static bool region_drawn(cairo_t* cr, const cairo_region_t* region) {
    cairo_rectangle_int_t e;
    cairo_region_get_extents(region, &e);
    const double cx = e.x + e.width / 2.0, cy = e.y + e.height / 2.0, in = std::min(e.width, e.height) / 2.0;
    const double points[5][2] = {{cx, cy}, {e.x + in, cy}, {e.x + e.width - in, cy}, {cx, e.y + in}, {cx, e.y + e.height - in}};
    for (const auto& p : points)
      if (!painted_at(cr, p[0], p[1])) return false;
    return true;
  }
  // After the window drew a frame: a held region that the frame has drawn is cut out now, before the
  // toolkit puts the frame on the screen (the same connection carries both, in order).
  static gboolean on_drawn(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->shape_held || w->await_region || !w->region || cairo_region_is_empty(w->region)) return FALSE;
    if (region_drawn(cr, w->region)) set_shown(*w);
    return FALSE;
  }
  static gboolean on_hold_tick(gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->win || !w->shape_held) {
      w->hold_tick = 0;
      return G_SOURCE_REMOVE;
    }
    const gint64 now = g_get_monotonic_time();
    const bool empty = !w->region || cairo_region_is_empty(w->region);
    if (w->await_region && now - w->held_at >= kAwaitRegionMs * 1000) {
      // The page kept its region at the new size: that one is cut out once drawn.
      w->await_region = false;
      if (!empty) w->region_at = now;
    }
    // An empty region has nothing to be drawn first: it is cut out now.
    if ((empty && !w->await_region) || (!empty && w->region_at && now - w->region_at >= kHoldMs * 1000)) {
      w->hold_tick = 0;
      set_shown(*w);
      return G_SOURCE_REMOVE;
    }
    // Another frame to look at: the page may have finished drawing without the window drawing again.
    if (!w->await_region && !empty) gtk_widget_queue_draw(w->win);
    return G_SOURCE_CONTINUE;
  }
  static void on_composited_changed(GdkScreen*, gpointer data) {
    for (auto& [label, w] : static_cast<GtkShell*>(data)->windows_) {
      apply_see_through_shape(*w);
      if (w->region) static_cast<GtkShell*>(data)->tell_cut(*w, true);
    }
  }
  // A see-through window's page is told whether the screen cuts the window to its region
  // (window.__QUIL_CUT__): cut so, the window can show no frame that is drawn only in part (a shape
  // that grows, fades or scales in) without the screen's black where the frame has not drawn yet,
  // so the page draws each state whole at once. Told before the page's scripts run, and again to a
  // running page when a compositor comes or goes.
  void tell_cut(Window& w, bool running) {
    const std::string note = std::string("window.__QUIL_CUT__=") + (composited(w) ? "false" : "true") + ";";
    if (w.cut_note) {
      webkit_user_content_manager_remove_script(w.ucm, w.cut_note);
      webkit_user_script_unref(w.cut_note);
    }
    w.cut_note = webkit_user_script_new(note.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.ucm, w.cut_note);
    if (running && w.view) eval(w, note);
  }

  bool wm_maximizes() const {
    GdkScreen* s = gdk_screen_get_default();
    return s && GDK_IS_X11_SCREEN(s) &&
           gdk_x11_screen_supports_net_wm_hint(s, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
  }
  void eval(Window& w, const std::string& js) {
    webkit_web_view_evaluate_javascript(w.view, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // ---- the scheme --------------------------------------------------------------------------------
  static void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const Asset* a = self->s_.asset ? self->s_.asset(path) : nullptr;
    if (!a) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    // The response keeps its own copy: the lookup's bytes need to outlive this call only.
    GBytes* bytes = g_bytes_new(a->bytes.data(), a->bytes.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, gint64(a->bytes.size()));
    const std::string mime(a->mime);
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", self->s_.csp.c_str());
    soup_message_headers_append(h, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
  }

  // ---- commands ----------------------------------------------------------------------------------
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    char* text = jsc_value_to_json(value, 0);
    Invoke inv = invoke_from_message(w->label, text ? std::span<char>(text, std::strlen(text)) : std::span<char>());
    g_free(text);
    // The reply and the context its value is made in are kept until the command answers.
    struct Pending {
      WebKitScriptMessageReply* reply;
      JSCContext* ctx;
      std::atomic<bool> done{false};
    };
    auto pending = std::make_shared<Pending>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply answer = [self, pending](bool ok, json::Value v) {
      if (pending->done.exchange(true)) return;
      json::Value out = json::Object{};
      out.set("ok", ok);
      out.set(ok ? "value" : "error", std::move(v));
      auto give = [pending, text = json::compact_text(out)] {
        JSCValue* jv = jsc_value_new_from_json(pending->ctx, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, jv);
        g_object_unref(jv);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->ctx);
      };
      // An answer given on the main thread (inline and sync commands) goes out at once; one from
      // another thread is posted there.
      if (std::this_thread::get_id() == self->main_thread_)
        give();
      else
        self->post(std::move(give));
    };
    if (self->s_.on_invoke)
      self->s_.on_invoke(std::move(inv), std::move(answer));
    else
      answer(false, json::Value("no command handler"));
    return TRUE;
  }

  // ---- navigation ----------------------------------------------------------------------------------
  static bool external_scheme(const std::string& uri) {
    for (const char* p : {"http://", "https://", "mailto:", "tel:"})
      if (uri.rfind(p, 0) == 0) return true;
    return false;
  }
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = webkit_navigation_action_get_request(a);
    const std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    const std::string own = self->s_.scheme + "://";
    const guint mods = webkit_navigation_action_get_modifiers(a);
    const bool primary = webkit_navigation_action_get_mouse_button(a) == 1;
    const bool outside_click = primary && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) &&
                               !(mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if ((new_window || outside_click) && external_scheme(uri)) {
      webkit_policy_decision_ignore(d);
      if (self->s_.on_external_link) self->s_.on_external_link(uri);
      return TRUE;
    }
    if (new_window || uri.rfind(own, 0) != 0) {
      // The windows show our own pages only.
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  static void set_init_script(Window& w, const std::string& script) {
    if (w.init_script) {
      webkit_user_content_manager_remove_script(w.ucm, w.init_script);
      webkit_user_script_unref(w.init_script);
      w.init_script = nullptr;
    }
    if (script.empty()) return;
    w.init_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.ucm, w.init_script);
  }

  // ---- the page's process ------------------------------------------------------------------------
  // The page's process ended (a crash, most often inside the GL driver, or its memory limit): the
  // window stays, its page is loaded again after a pause that grows while the page keeps dying,
  // and the page loaded so is told that it was restarted (window.__QUIL_RESTARTED__), once.
  static void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    if (!w->win) return;
    const gint64 now = g_get_monotonic_time();
    if (now - w->page_loaded_at >= std::chrono::duration_cast<std::chrono::microseconds>(kPageSteadyAfter).count())
      w->page_ends = 0;
    w->page_ends += 1;
    const std::chrono::milliseconds delay = page_restart_delay(w->page_ends);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                            : "was ended";
    if (self->s_.on_page_gone) self->s_.on_page_gone(w->label, why, delay);
    w->asked_at = 0;  // the question went with the process
    w->reload_at = now + std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    if (w->reload_source) g_source_remove(w->reload_source);
    w->reload_source = g_timeout_add(guint(delay.count()), &GtkShell::reload_page, w);
    self->show_cover(*w, Window::Cover::restarting);
  }
  static gboolean reload_page(gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->reload_source = 0;
    if (!w->win) return G_SOURCE_REMOVE;
    if (!w->restart_note) {
      w->restart_note = webkit_user_script_new("window.__QUIL_RESTARTED__=true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->ucm, w->restart_note);
    }
    // The page where it was (its address holds its route), as long as it is one of ours.
    const gchar* was = webkit_web_view_get_uri(w->view);
    const std::string own = w->shell->s_.scheme + "://app/";
    const std::string uri = was && std::string_view(was).rfind(own, 0) == 0 ? std::string(was) : w->page_uri;
    w->page_loaded_at = g_get_monotonic_time();
    webkit_web_view_load_uri(w->view, uri.c_str());
    return G_SOURCE_REMOVE;
  }
  // ---- the cover over a page that is down or does not answer --------------------------------------
  // Shown in `mode` (none hides it), built the first time: it dims the page's last picture, says what
  // is going on and takes the presses meant for the page; its close button (the page draws the
  // window's own, which does nothing meanwhile) asks, then quits.
  void show_cover(Window& w, Window::Cover mode) {
    if (!w.overlay) return;
    w.cover_mode = mode;
    if (w.countdown_tick) {
      g_source_remove(w.countdown_tick);
      w.countdown_tick = 0;
    }
    if (mode == Window::Cover::none) {
      if (w.cover) gtk_widget_hide(w.cover);
      return;
    }
    if (!w.cover) build_cover(w);
    gtk_widget_show_all(w.cover);
    cover_say(w);
    if (mode == Window::Cover::restarting) w.countdown_tick = g_timeout_add(250, &GtkShell::cover_count_down, &w);
  }
  void build_cover(Window& w) {
    static GtkCssProvider* style = [] {
      GtkCssProvider* p = gtk_css_provider_new();
      gtk_css_provider_load_from_data(p,
                                      ".quil-restart-cover { background-color: rgba(20, 20, 24, 0.55); }"
                                      ".quil-restart-note { background-color: #1b1b1f; color: #f4f4f6;"
                                      " border-radius: 8px; font-weight: bold; }"
                                      ".quil-cover-close { background: #1b1b1f; color: #f4f4f6; border: none;"
                                      " border-radius: 6px; padding: 4px 10px; min-width: 0; min-height: 0; }"
                                      ".quil-cover-close:hover { background: #c42b1c; }",
                                      -1, nullptr);
      return p;
    }();
    auto styled = [](GtkWidget* widget, const char* name) {
      GtkStyleContext* c = gtk_widget_get_style_context(widget);
      gtk_style_context_add_provider(c, GTK_STYLE_PROVIDER(style), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      gtk_style_context_add_class(c, name);
    };
    w.cover = gtk_event_box_new();
    styled(w.cover, "quil-restart-cover");
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    w.cover_close = gtk_button_new_with_label("\u2715");
    styled(w.cover_close, "quil-cover-close");
    gtk_widget_set_tooltip_text(w.cover_close, cover_texts_.close.c_str());
    gtk_widget_set_halign(w.cover_close, GTK_ALIGN_END);
    gtk_widget_set_margin_top(w.cover_close, 6);
    gtk_widget_set_margin_end(w.cover_close, 6);
    g_signal_connect(w.cover_close, "clicked", G_CALLBACK(&GtkShell::on_cover_close), &w);
    // The note, with the buttons of a page that does not answer beside its words: below it lies a
    // session's picture, a window of its own that stays over the cover.
    GtkWidget* note = gtk_event_box_new();
    styled(note, "quil-restart-note");
    gtk_widget_set_halign(note, GTK_ALIGN_CENTER);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    w.cover_text = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(w.cover_text), TRUE);
    gtk_label_set_justify(GTK_LABEL(w.cover_text), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(w.cover_text), 60);
    w.cover_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_valign(w.cover_buttons, GTK_ALIGN_CENTER);
    w.cover_wait = gtk_button_new_with_label(cover_texts_.wait.c_str());
    w.cover_reload = gtk_button_new_with_label(cover_texts_.reload.c_str());
    g_signal_connect(w.cover_wait, "clicked", G_CALLBACK(&GtkShell::on_cover_wait), &w);
    g_signal_connect(w.cover_reload, "clicked", G_CALLBACK(&GtkShell::on_cover_reload), &w);
    gtk_container_add(GTK_CONTAINER(w.cover_buttons), w.cover_wait);
    gtk_container_add(GTK_CONTAINER(w.cover_buttons), w.cover_reload);
    for (auto [set, px] : {std::pair{&gtk_widget_set_margin_top, 8}, {&gtk_widget_set_margin_bottom, 8},
                           {&gtk_widget_set_margin_start, 16}, {&gtk_widget_set_margin_end, 10}})
      set(row, px);
    gtk_container_add(GTK_CONTAINER(row), w.cover_text);
    gtk_container_add(GTK_CONTAINER(row), w.cover_buttons);
    gtk_container_add(GTK_CONTAINER(note), row);
    gtk_container_add(GTK_CONTAINER(column), w.cover_close);
    gtk_container_add(GTK_CONTAINER(column), note);
    gtk_container_add(GTK_CONTAINER(w.cover), column);
    gtk_overlay_add_overlay(GTK_OVERLAY(w.overlay), w.cover);
  }
  // The cover's words for its mode now: how long a page that is loaded again takes yet (a pause of
  // a second or more is counted down), or that the page does not answer, with its buttons.
  void cover_say(Window& w) {
    if (!w.cover) return;
    std::string text;
    const bool stalled = w.cover_mode == Window::Cover::not_answering;
    if (stalled) {
      text = cover_texts_.not_answering;
    } else {
      const gint64 left_us = w.reload_source ? w.reload_at - g_get_monotonic_time() : 0;
      const long seconds = long((left_us + 999999) / 1000000);
      text = cover_texts_.restarting;
      if (seconds >= 2) {
        text = cover_texts_.restarting_in;
        if (size_t at = text.find("{seconds}"); at != std::string::npos) text.replace(at, 9, std::to_string(seconds));
      }
    }
    if (std::string_view(gtk_label_get_text(GTK_LABEL(w.cover_text))) != text)
      gtk_label_set_text(GTK_LABEL(w.cover_text), text.c_str());
    gtk_widget_set_visible(w.cover_buttons, stalled && g_get_monotonic_time() >= w.wait_until);
  }
  static gboolean cover_count_down(gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->win || !w->shell || w->cover_mode != Window::Cover::restarting) {
      w->countdown_tick = 0;
      return G_SOURCE_REMOVE;
    }
    w->shell->cover_say(*w);
    return G_SOURCE_CONTINUE;
  }
  // The question the shell asks a shown page: a script that does nothing. A page that leaves it
  // unanswered for kPageNotAnsweringAfter is covered until it answers.
  static gboolean ask_page(gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->win) {
      w->ask_tick = 0;
      return G_SOURCE_REMOVE;
    }
    GtkShell* self = w->shell;
    const gint64 now = g_get_monotonic_time();
    // Not asked while the page is down, loading or hidden (a hidden page may be slowed down).
    if (w->reload_source || w->cover_mode == Window::Cover::restarting || !w->visible ||
        (w->loading && w->cover_mode != Window::Cover::not_answering)) {
      w->asked_at = 0;
      return G_SOURCE_CONTINUE;
    }
    if (w->asked_at) {
      const gint64 quiet = now - w->asked_at;
      if (w->cover_mode == Window::Cover::not_answering) {
        self->cover_say(*w);
      } else if (quiet >= std::chrono::duration_cast<std::chrono::microseconds>(kPageNotAnsweringAfter).count()) {
        self->show_cover(*w, Window::Cover::not_answering);
        if (self->s_.on_page_answering)
          self->s_.on_page_answering(w->label, false, std::chrono::milliseconds(quiet / 1000));
      }
      return G_SOURCE_CONTINUE;
    }
    w->asked_at = now;
    struct Asked {
      std::weak_ptr<bool> alive;
      Window* w;
      uint64_t n;
    };
    auto* asked = new Asked{w->alive, w, ++w->asked};
    webkit_web_view_evaluate_javascript(
        w->view, "0", 1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Asked> a(static_cast<Asked*>(p));
          GError* error = nullptr;
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(v);
          if (error) g_error_free(error);
          if (a->alive.expired()) return;
          Window& win = *a->w;
          if (a->n != win.asked || !win.asked_at || !win.shell) return;
          const gint64 quiet = g_get_monotonic_time() - win.asked_at;
          win.asked_at = 0;
          if (win.cover_mode != Window::Cover::not_answering) return;
          win.wait_until = 0;
          win.shell->show_cover(win, Window::Cover::none);
          if (win.shell->s_.on_page_answering)
            win.shell->s_.on_page_answering(win.label, true, std::chrono::milliseconds(quiet / 1000));
        },
        asked);
    return G_SOURCE_CONTINUE;
  }
  // Wait: the buttons go for a while; the cover stays until the page answers.
  static void on_cover_wait(GtkButton*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->wait_until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    if (w->shell) w->shell->cover_say(*w);
  }
  // Reload: the page's process is ended (what was pressed meanwhile goes with it) and the page is
  // loaded again as after a crash, back to its sessions.
  static void on_cover_reload(GtkButton*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->win && w->view) webkit_web_view_terminate_web_process(w->view);
  }
  // The cover's close button: asks whether to quit (the page's own question cannot come), then quits.
  static void on_cover_close(GtkButton*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    if (!w->win || !self) return;
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w->win), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          self->cover_texts_.quit_question.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), self->cover_texts_.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), self->cover_texts_.quit.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(d), self->cover_texts_.quit.c_str());
    struct Asked {
      std::weak_ptr<bool> alive;
      Window* w;
    };
    g_signal_connect_data(
        d, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
          auto* a = static_cast<Asked*>(p);
          const bool quit = response == GTK_RESPONSE_ACCEPT && !a->alive.expired() && a->w->shell;
          Window* win = a->w;
          gtk_widget_destroy(GTK_WIDGET(dialog));
          if (quit && win->shell->s_.on_window_event) win->shell->s_.on_window_event(win->label, WindowEvent::quit_requested);
        }),
        new Asked{w->alive, w}, [](gpointer p, GClosure*) { delete static_cast<Asked*>(p); }, GConnectFlags(0));
    gtk_widget_show_all(d);
  }
  // Once the page loaded again has loaded, the note and the cover go: a later load is no restart.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->loading = event != WEBKIT_LOAD_FINISHED;
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (w->shell && w->cover_mode == Window::Cover::restarting) w->shell->show_cover(*w, Window::Cover::none);
    if (!w->restart_note) return;
    webkit_user_content_manager_remove_script(w->ucm, w->restart_note);
    webkit_user_script_unref(w->restart_note);
    w->restart_note = nullptr;
  }

  static gboolean on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }

  // ---- window events -----------------------------------------------------------------------------
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& cb = w->shell->s_.on_window_event;
    return cb && cb(w->label, WindowEvent::close_requested) ? TRUE : FALSE;
  }
  // Every event of the display passes here on its way to GTK: drags from other programs over a
  // child window that takes drops itself go to that window instead of the web view.
  static void on_event(GdkEvent* ev, gpointer data) {
    if (!static_cast<GtkShell*>(data)->relayed(ev)) gtk_main_do_event(ev);
  }
  bool relayed(GdkEvent* ev) {
    if (ev->type != GDK_DRAG_MOTION && ev->type != GDK_DRAG_LEAVE && ev->type != GDK_DROP_START) return false;
    GdkDragContext* ctx = ev->dnd.context;
    GdkWindow* source = ctx ? gdk_drag_context_get_source_window(ctx) : nullptr;
    // Drags of this program's own pages never reach a child of another connection.
    if (!ev->dnd.window || !source || !GDK_IS_X11_WINDOW(source) ||
        gdk_window_get_window_type(source) != GDK_WINDOW_FOREIGN)
      return false;
    GdkWindow* top = gdk_window_get_toplevel(ev->dnd.window);
    Window* w = nullptr;
    for (auto& [label, win] : windows_)
      if (win->win && win->relay && gtk_widget_get_window(win->win) == top) w = win.get();
    if (!w) return false;
    GdkDisplay* d = gdk_window_get_display(top);
    // The child may go away at any moment (a session ends): what the relay then asks or sends fails.
    gdk_x11_display_error_trap_push(d);
    bool taken = false;
    if (ev->type == GDK_DRAG_MOTION) {
      std::vector<::Atom> types;
      for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        types.push_back(gdk_x11_atom_to_xatom_for_display(d, GDK_POINTER_TO_ATOM(t->data)));
      // The toolkit gives the point in its own units: the screen's pixels divided by its scale.
      const int scale = gdk_window_get_scale_factor(top);
      const auto p = w->relay->position(gdk_x11_window_get_xid(source), types, int(ev->dnd.x_root) * scale,
                                        int(ev->dnd.y_root) * scale, ev->dnd.time);
      taken = p.child;
      if (p.toolkit_leaves) {
        GdkEvent* left = gdk_event_copy(ev);
        left->type = GDK_DRAG_LEAVE;
        gtk_main_do_event(left);
        gdk_event_free(left);
      }
    } else if (ev->type == GDK_DRAG_LEAVE) {
      taken = w->relay->leave();
    } else {
      taken = w->relay->drop(ev->dnd.time);
    }
    gdk_x11_display_error_trap_pop_ignored(d);
    return taken;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->relay.reset();
    if (w->reload_source) {
      g_source_remove(w->reload_source);
      w->reload_source = 0;
    }
    GtkShell* self = w->shell;
    std::string label = w->label;
    w->win = nullptr;
    if (w->xdisplay && w->xid) {
      // Once the rest of the teardown (and any paint already queued) has run, errors about the
      // window are the program's own again.
      struct Gone {
        ::Display* d;
        unsigned long xid;
      };
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer p) -> gboolean {
            auto* g = static_cast<Gone*>(p);
            xdisplay::destroy_handled(g->d, g->xid);
            return G_SOURCE_REMOVE;
          },
          new Gone{w->xdisplay, w->xid}, [](gpointer p) { delete static_cast<Gone*>(p); });
    }
    if (self->s_.on_window_event) self->s_.on_window_event(label, WindowEvent::destroyed);
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->shell->s_.on_window_event) w->shell->s_.on_window_event(w->label, WindowEvent::focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->shell->s_.on_window_event) w->shell->s_.on_window_event(w->label, WindowEvent::unfocused);
    return FALSE;
  }

  ShellSettings s_;
  CoverTexts cover_texts_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  const WebRendering& rendering() const {
    if (rendering_probe_.valid()) rendering_ = rendering_probe_.get();
    return rendering_;
  }

  Tray tray_;
  mutable std::future<WebRendering> rendering_probe_;
  mutable WebRendering rendering_;
  WebKitWebContext* ctx_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<Window>> retired_;
  int code_ = 0;
};

// Whether an input method server answers on the display: servers list themselves in the root
// window's XIM_SERVERS and own the selection each entry names while they run.
bool xim_server_present() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  ::Display* x = gdk_x11_display_get_xdisplay(d);
  const Atom servers = XInternAtom(x, "XIM_SERVERS", True);
  if (servers == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool present = false;
  if (XGetWindowProperty(x, DefaultRootWindow(x), servers, 0, 256, False, XA_ATOM, &type, &format, &n, &after,
                         &data) == Success &&
      data && type == XA_ATOM && format == 32) {
    const Atom* list = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < n && !present; ++i) present = list[i] != None && XGetSelectionOwner(x, list[i]) != None;
  }
  if (data) XFree(data);
  return present;
}

// GTK picks the X input method module for Chinese, Japanese, Korean and Thai locales. With no input
// method server on the display that module only gets in the way: the web view stops drawing once a
// text field takes the focus (keys and clicks still act, unseen). With no server to talk to it adds
// nothing either, so the built-in module (compose keys, dead keys, Ctrl+Shift+U) is used then. A
// module the person chose (GTK_IM_MODULE, or the desktop's setting) is left alone.
void choose_input_module() {
  const char* env = std::getenv("GTK_IM_MODULE");
  if (env && *env) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gchar* chosen = nullptr;
  g_object_get(settings, "gtk-im-module", &chosen, nullptr);
  const bool set = chosen && *chosen;
  g_free(chosen);
  if (set || xim_server_present()) return;
  g_object_set(settings, "gtk-im-module", "gtk-im-context-simple", nullptr);
}

}  // namespace

std::chrono::milliseconds page_restart_delay(unsigned ends) {
  constexpr std::chrono::milliseconds steps[] = {std::chrono::milliseconds(250), std::chrono::seconds(1),
                                                 std::chrono::seconds(4), std::chrono::seconds(16)};
  if (ends == 0) ends = 1;
  return ends <= std::size(steps) ? steps[ends - 1] : std::chrono::milliseconds(std::chrono::seconds(60));
}

bool software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "swiftshader", "microsoft basic render"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

Invoke invoke_from_message(std::string window, std::span<char> text) {
  Invoke inv;
  inv.window = std::move(window);
  auto parsed = json::parse(std::string_view(text.data(), text.size()));
  secure_zero(text.data(), text.size());
  if (!parsed) return inv;
  if (!parsed->is_object()) {
    json::wipe_strings(*parsed);
    inv.payload = json::Value(json::Object{});
    return inv;
  }
  if (const json::Value* c = parsed->find("cmd"); c && c->is_string()) inv.name = c->as_string();
  json::Object& message = parsed->as_object();
  if (auto b = message.find("bytes"); b != message.end() && b->second.is_array()) {
    std::string bytes;
    for (const json::Value& x : b->second.as_array()) bytes.push_back(char(x.is_u64() ? uint8_t(x.as_u64()) : 0));
    inv.payload = std::move(bytes);
  } else if (auto a = message.find("args"); a != message.end()) {
    inv.payload = std::move(a->second);  // moved, not copied: the one copy is the caller's to wipe
  } else {
    inv.payload = json::Value(json::Object{});
  }
  json::wipe_strings(*parsed);
  return inv;
}

tl::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellSettings settings) {
  // The shell is an X11 program: on a Wayland session it runs through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open display"));
  choose_input_module();
  return std::unique_ptr<Shell>(new GtkShell(std::move(settings)));
}

}  // namespace quil::shell
