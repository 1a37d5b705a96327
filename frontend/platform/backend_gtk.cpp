// The GTK 3 backend: each top-level window is an undecorated toolkit window
// holding one drawing area that shows the composed backing surfaces. Toolkit
// events become the layer's input; dialogs and menus are the toolkit's, run
// in nested loops that keep serving the layer's queue.

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "platform/clipboard.h"
#include "platform/platform_internal.h"
#include "platform/text_convert.h"

namespace platform {

namespace {

struct GtkTop {
    HWND hwnd;
    GtkWidget* window;
    GtkWidget* area;
    // The geometry the toolkit was last told or last reported, and a move or
    // resize asked of it that it has not yet reported back (with the time it
    // was asked, in ms): the configure events it sends meanwhile carry
    // intermediate geometry (the move before the resize) and are not the user's.
    RECT known{};
    std::optional<RECT> asked;
    gint64 askedAtMs = 0;
    bool sizeHints = false;
    // The window's layers composed, kept between draws: an image the display
    // server shares with us where it can, so that handing a draw to the
    // server copies nothing, and whose memory is touched once, not at every
    // draw that comes while another top-level window (a dialog, a menu)
    // holds the toolkit's own shared buffers.
    cairo_surface_t* composed = nullptr;
};

// How long configure events that differ from a request are taken as its intermediate steps.
constexpr gint64 kAskedGeometryMs = 1000;

GtkTop* topOf(Window& w) { return static_cast<GtkTop*>(w.backendData); }

std::string utf8(const std::u16string& s) { return ToUtf8(s); }

guint32 g_lastEventTime = GDK_CURRENT_TIME;
int g_lastButton = 1;
// The key code each held key was pressed as, by hardware key: its release is
// reported with the same code, whatever the layout makes of the release.
std::map<guint16, UINT> g_keysDown;

UINT vkFromKeyval(guint kv) {
    if (kv >= GDK_KEY_a && kv <= GDK_KEY_z) return 'A' + (kv - GDK_KEY_a);
    if (kv >= GDK_KEY_A && kv <= GDK_KEY_Z) return 'A' + (kv - GDK_KEY_A);
    if (kv >= GDK_KEY_0 && kv <= GDK_KEY_9) return '0' + (kv - GDK_KEY_0);
    if (kv >= GDK_KEY_F1 && kv <= GDK_KEY_F12) return VK_F1 + (kv - GDK_KEY_F1);
    if (kv >= GDK_KEY_KP_0 && kv <= GDK_KEY_KP_9) return VK_NUMPAD0 + (kv - GDK_KEY_KP_0);
    switch (kv) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space: return VK_SPACE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return VK_NEXT;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return VK_END;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return VK_HOME;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return VK_LEFT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return VK_UP;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return VK_RIGHT;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return VK_DOWN;
    case GDK_KEY_Insert: return VK_INSERT;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return VK_DELETE;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R: return VK_MENU;
    case GDK_KEY_Menu: return VK_APPS;
    case GDK_KEY_semicolon: return VK_OEM_1;
    case GDK_KEY_equal: return VK_OEM_PLUS;
    case GDK_KEY_comma: return VK_OEM_COMMA;
    case GDK_KEY_minus: return VK_OEM_MINUS;
    case GDK_KEY_period: return VK_OEM_PERIOD;
    case GDK_KEY_slash: return VK_OEM_2;
    case GDK_KEY_grave: return VK_OEM_3;
    case GDK_KEY_bracketleft: return VK_OEM_4;
    case GDK_KEY_backslash: return VK_OEM_5;
    case GDK_KEY_bracketright: return VK_OEM_6;
    case GDK_KEY_apostrophe: return VK_OEM_7;
    default: return 0;
    }
}

void syncModifiers(guint state) {
    setModifierState(state & GDK_SHIFT_MASK, state & GDK_CONTROL_MASK, state & GDK_MOD1_MASK);
}

// The image the top-level's layers are composed into, made again when the
// window's size changed.
cairo_surface_t* composedSurface(GtkTop& top, GtkWidget* area) {
    const int width = std::max(1, gtk_widget_get_allocated_width(area));
    const int height = std::max(1, gtk_widget_get_allocated_height(area));
    if (top.composed && cairo_image_surface_get_width(top.composed) == width &&
        cairo_image_surface_get_height(top.composed) == height)
        return top.composed;
    if (top.composed) cairo_surface_destroy(top.composed);
    top.composed = nullptr;
    GdkWindow* window = gtk_widget_get_window(area);
    cairo_surface_t* made = window ? gdk_window_create_similar_image_surface(window, CAIRO_FORMAT_ARGB32, width, height, 1)
                                   : nullptr;
    if (made && cairo_surface_status(made) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(made) == width) {
        top.composed = made;
    } else if (made) {
        cairo_surface_destroy(made);
    }
    return top.composed;
}

gboolean onDraw(GtkWidget* area, cairo_t* cr, gpointer data) {
    GtkTop* top = static_cast<GtkTop*>(data);
    cairo_surface_t* composed = composedSurface(*top, area);
    if (!composed) {
        Platform_ComposeWindow(top->hwnd, cr);
        return TRUE;
    }
    // The layers go over a cleared part of the kept image, as they went over
    // nothing before, then the image over the toolkit's background.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    // Where opaque layers cover the whole part, nothing is cleared under them
    // and the image is copied rather than blended: the pixels are the same.
    const bool opaque = Platform_WindowCoversOpaque(top->hwnd, x1, y1, x2, y2);
    cairo_t* layers = cairo_create(composed);
    cairo_rectangle(layers, x1, y1, x2 - x1, y2 - y1);
    cairo_clip(layers);
    if (!opaque) {
        cairo_set_operator(layers, CAIRO_OPERATOR_CLEAR);
        cairo_paint(layers);
        cairo_set_operator(layers, CAIRO_OPERATOR_OVER);
    }
    Platform_ComposeWindow(top->hwnd, layers);
    cairo_destroy(layers);
    cairo_set_source_surface(cr, composed, 0, 0);
    if (opaque) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer) {
    g_lastEventTime = e->time;
    syncModifiers(e->state);
    forgetReleasedButtons(e->state & GDK_BUTTON1_MASK, e->state & GDK_BUTTON3_MASK, e->state & GDK_BUTTON2_MASK);
    injectMouseMove(POINT{static_cast<LONG>(std::lround(e->x_root)), static_cast<LONG>(std::lround(e->y_root))});
    return TRUE;
}

gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer) {
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;  // doubles are ours
    int button = e->button == 1 ? 0 : e->button == 3 ? 1 : e->button == 2 ? 2 : -1;
    if (button < 0) return TRUE;
    g_lastEventTime = e->time;
    g_lastButton = static_cast<int>(e->button);
    syncModifiers(e->state);
    injectMouseButton(button, e->type == GDK_BUTTON_PRESS,
                      POINT{static_cast<LONG>(std::lround(e->x_root)), static_cast<LONG>(std::lround(e->y_root))});
    return TRUE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* e, gpointer) {
    int delta = e->direction == GDK_SCROLL_UP ? WHEEL_DELTA : e->direction == GDK_SCROLL_DOWN ? -WHEEL_DELTA : 0;
    if (delta)
        injectWheel(delta, POINT{static_cast<LONG>(std::lround(e->x_root)), static_cast<LONG>(std::lround(e->y_root))});
    return TRUE;
}

gboolean onLeave(GtkWidget*, GdkEventCrossing* e, gpointer) {
    if (e->mode == GDK_CROSSING_NORMAL && e->detail != GDK_NOTIFY_INFERIOR) injectMouseLeaveAll();
    return FALSE;
}

gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer) {
    g_lastEventTime = e->time;
    UINT vk = vkFromKeyval(e->keyval);
    if (!vk) {
        // Other layouts: the key's symbol in the first group.
        guint base = 0;
        gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                            e->hardware_keycode, static_cast<GdkModifierType>(0), 0, &base, nullptr,
                                            nullptr, nullptr);
        vk = vkFromKeyval(base);
    }
    bool down = e->type == GDK_KEY_PRESS;
    if (vk != VK_SHIFT && vk != VK_CONTROL && vk != VK_MENU) syncModifiers(e->state);
    std::u16string text;
    gunichar cp = gdk_keyval_to_unicode(e->keyval);
    if (down && cp && cp != 0x7F && vk != VK_DELETE) {
        char buf[8];
        int n = g_unichar_to_utf8(cp, buf);
        text = ToUtf16(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (down) {
        // Keys the table does not know are typed as VK_OEM_1 with their text.
        UINT given = vk ? vk : text.empty() ? 0 : VK_OEM_1;
        if (!given) return TRUE;
        g_keysDown[e->hardware_keycode] = given;
        injectKey(given, true, text);
    } else {
        auto held = g_keysDown.find(e->hardware_keycode);
        if (held != g_keysDown.end()) {
            vk = held->second;
            g_keysDown.erase(held);
        }
        if (vk) injectKey(vk, false, {});
    }
    return TRUE;
}

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
    auto* top = static_cast<GtkTop*>(data);
    gint x = e->x, y = e->y;
    if (GdkWindow* gw = gtk_widget_get_window(widget)) gdk_window_get_root_origin(gw, &x, &y);
    RECT r{x, y, x + e->width, y + e->height};
    if (top->asked) {
        if (!EqualRect(&r, &*top->asked) && g_get_monotonic_time() / 1000 - top->askedAtMs < kAskedGeometryMs)
            return FALSE;
        top->asked.reset();
    }
    top->known = r;
    topLevelChangedByBackend(top->hwnd, r);
    return FALSE;
}

gboolean onFocus(GtkWidget*, GdkEventFocus* e, gpointer data) {
    // Without a window manager the X server hands the focus to whatever lies
    // under the pointer, popups included: a window that never activates
    // (a menu's dropdown) must not become active, nor close itself when that
    // focus moves on.
    HWND hwnd = static_cast<GtkTop*>(data)->hwnd;
    Window* w = window(hwnd);
    if (w && (w->exStyle & WS_EX_NOACTIVATE)) return FALSE;
    activationChangedByBackend(hwnd, e->in != 0);
    return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    PostMessageW(static_cast<GtkTop*>(data)->hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* top = static_cast<GtkTop*>(data);
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        bool iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        Window* w = window(top->hwnd);
        if (w && iconified && w->showState != ShowState::Minimized)
            windowStateChangedByBackend(top->hwnd, ShowState::Minimized);
        else if (w && !iconified && w->showState == ShowState::Minimized)
            windowStateChangedByBackend(top->hwnd, ShowState::Normal);
    }
    return FALSE;
}

// On X11 every top-level takes the screen's default visual. The toolkit
// otherwise picks an equivalent visual of another id, and a capture of the
// screen then reads such windows one by one, so that where one overlaps
// another (a dropdown over the main window) it shows the hidden pixels of
// the lower one: black.
void useDefaultVisual(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (!GDK_IS_X11_SCREEN(screen)) return;
    Visual* xvisual = DefaultVisualOfScreen(gdk_x11_screen_get_xscreen(screen));
    if (GdkVisual* visual = xvisual ? gdk_x11_screen_lookup_visual(screen, xvisual->visualid) : nullptr)
        gtk_widget_set_visual(window, visual);
#else
    (void)window;
#endif
}

GtkWindow* parentFor(HWND owner) {
    Window* w = window(rootOf(owner));
    return w && w->backendData ? GTK_WINDOW(topOf(*w)->window) : nullptr;
}

// The layer's queue serviced from inside the toolkit's nested loops, for as
// long as one of them runs: posted messages, other threads' sends, due
// timers and paints reach the window procedures as from the main loop.
// Each nested loop has its own source, so a procedure called from one may
// open another (a busy source is not re-entered by the toolkit).
struct PumpSource {
    GSource base;
    bool sentOnly;
};

gboolean pumpPrepare(GSource* source, gint* timeout) {
    int ms = -1;
    bool ready = modalWorkPending(reinterpret_cast<PumpSource*>(source)->sentOnly, ms);
    *timeout = ms;
    return ready;
}

gboolean pumpCheck(GSource* source) {
    int ms;
    return modalWorkPending(reinterpret_cast<PumpSource*>(source)->sentOnly, ms);
}

gboolean pumpDispatch(GSource* source, GSourceFunc, gpointer) {
    // A bounded batch: a worker posting without pause must not starve the dialog.
    bool sentOnly = reinterpret_cast<PumpSource*>(source)->sentOnly;
    for (int i = 0; i < 64 && dispatchModalWork(sentOnly); ++i) {
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_pumpFuncs{pumpPrepare, pumpCheck, pumpDispatch, nullptr, nullptr, nullptr};

class ModalPump {
public:
    explicit ModalPump(bool sentOnly) : source(g_source_new(&g_pumpFuncs, sizeof(PumpSource))) {
        reinterpret_cast<PumpSource*>(source)->sentOnly = sentOnly;
        // Below the toolkit's input and redraw, so the dialog stays responsive.
        g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
        g_source_attach(source, nullptr);
    }
    ~ModalPump() {
        g_source_destroy(source);
        g_source_unref(source);
    }
    ModalPump(const ModalPump&) = delete;
    ModalPump& operator=(const ModalPump&) = delete;

private:
    GSource* source;
};

gboolean stopWaiting(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

class GtkBackend : public Backend {
public:
    const char* name() const override { return "gtk"; }

    uint64_t nowMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    void wait(int timeoutMs) override {
        if (timeoutMs != 0) {
            bool fired = false;
            guint source = timeoutMs > 0 ? g_timeout_add(static_cast<guint>(timeoutMs), stopWaiting, &fired) : 0;
            g_main_context_iteration(nullptr, TRUE);
            if (source && !fired) g_source_remove(source);
        }
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    }

    void wake() override { g_main_context_wakeup(nullptr); }

    void windowCreated(Window& w) override {
        bool popup = !(w.exStyle & WS_EX_APPWINDOW) &&
                     ((w.exStyle & (WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE)) || ((w.style & WS_POPUP) && w.owner));
        auto* top = new GtkTop{};
        top->hwnd = w.handle;
        top->window = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        w.backendData = top;
        GtkWindow* gw = GTK_WINDOW(top->window);
        useDefaultVisual(top->window);
        gtk_window_set_decorated(gw, FALSE);
        gtk_window_set_title(gw, utf8(w.text).c_str());
        if (w.exStyle & WS_EX_NOACTIVATE) gtk_window_set_accept_focus(gw, FALSE);
        if (w.exStyle & WS_EX_TOPMOST) gtk_window_set_keep_above(gw, TRUE);
        if (GtkWindow* parent = w.owner ? parentFor(w.owner) : nullptr) gtk_window_set_transient_for(gw, parent);
        gtk_window_move(gw, w.rect.left, w.rect.top);
        gtk_window_set_default_size(gw, std::max<LONG>(1, w.width()), std::max<LONG>(1, w.height()));
        top->area = gtk_drawing_area_new();
        gtk_widget_set_can_focus(top->area, TRUE);
        gtk_widget_add_events(top->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                             GDK_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK |
                                             GDK_KEY_RELEASE_MASK);
        gtk_container_add(GTK_CONTAINER(top->window), top->area);
        g_signal_connect(top->area, "draw", G_CALLBACK(onDraw), top);
        g_signal_connect(top->area, "motion-notify-event", G_CALLBACK(onMotion), top);
        g_signal_connect(top->area, "button-press-event", G_CALLBACK(onButton), top);
        g_signal_connect(top->area, "button-release-event", G_CALLBACK(onButton), top);
        g_signal_connect(top->area, "scroll-event", G_CALLBACK(onScroll), top);
        g_signal_connect(top->area, "leave-notify-event", G_CALLBACK(onLeave), top);
        g_signal_connect(top->window, "key-press-event", G_CALLBACK(onKey), top);
        g_signal_connect(top->window, "key-release-event", G_CALLBACK(onKey), top);
        g_signal_connect(top->window, "configure-event", G_CALLBACK(onConfigure), top);
        g_signal_connect(top->window, "focus-in-event", G_CALLBACK(onFocus), top);
        g_signal_connect(top->window, "focus-out-event", G_CALLBACK(onFocus), top);
        g_signal_connect(top->window, "delete-event", G_CALLBACK(onDelete), top);
        g_signal_connect(top->window, "window-state-event", G_CALLBACK(onWindowState), top);
    }

    void windowDestroyed(Window& w) override {
        GtkTop* top = topOf(w);
        if (!top) return;
        w.backendData = nullptr;
        if (hover == top) hover = nullptr;
        g_signal_handlers_disconnect_by_data(top->area, top);
        g_signal_handlers_disconnect_by_data(top->window, top);
        gtk_widget_destroy(top->window);
        if (top->composed) cairo_surface_destroy(top->composed);
        delete top;
        // Gone from the screen now, whatever the thread does before it next
        // waits for events (a shut-down, the process's end).
        gdk_display_flush(gdk_display_get_default());
    }

    void topLevelGeometryChanged(Window& w) override {
        if (GtkTop* top = topOf(w)) {
            if (EqualRect(&w.rect, &top->known)) return;  // the toolkit's own report coming back
            top->known = w.rect;
            top->asked = w.rect;
            top->askedAtMs = g_get_monotonic_time() / 1000;
            // The sizing limits are for the user's drags; the program places the window freely.
            if (top->sizeHints) {
                gtk_window_set_geometry_hints(GTK_WINDOW(top->window), nullptr, nullptr, static_cast<GdkWindowHints>(0));
                top->sizeHints = false;
            }
            gtk_window_move(GTK_WINDOW(top->window), w.rect.left, w.rect.top);
            gtk_window_resize(GTK_WINDOW(top->window), std::max<LONG>(1, w.width()), std::max<LONG>(1, w.height()));
        }
    }

    void topLevelVisibilityChanged(Window& w, bool) override {
        GtkTop* top = topOf(w);
        if (!top) return;
        if (w.visible()) {
            gtk_window_move(GTK_WINDOW(top->window), w.rect.left, w.rect.top);
            gtk_widget_show_all(top->window);
        } else {
            gtk_widget_hide(top->window);
            gdk_display_flush(gdk_display_get_default());
        }
    }

    void topLevelStateChanged(Window& w) override {
        GtkTop* top = topOf(w);
        if (!top) return;
        if (w.showState == ShowState::Minimized) gtk_window_iconify(GTK_WINDOW(top->window));
        else gtk_window_deiconify(GTK_WINDOW(top->window));
    }

    void topLevelTextChanged(Window& w) override {
        if (GtkTop* top = topOf(w)) gtk_window_set_title(GTK_WINDOW(top->window), utf8(w.text).c_str());
    }

    void activate(Window& w) override {
        if (GtkTop* top = topOf(w); top && gtk_widget_get_visible(top->window) && !gtk_window_is_active(GTK_WINDOW(top->window)))
            gtk_window_present_with_time(GTK_WINDOW(top->window), g_lastEventTime);
    }

    void present(Window& root, const RECT& r) override {
        if (GtkTop* top = topOf(root))
            gtk_widget_queue_draw_area(top->area, r.left, r.top, std::max<LONG>(0, r.right - r.left),
                                       std::max<LONG>(0, r.bottom - r.top));
    }

    bool beginSizeMove(Window& root, LRESULT hit, POINT p) override {
        GtkTop* top = topOf(root);
        if (!top) return true;
        GtkWindow* gw = GTK_WINDOW(top->window);
        // The press reaches the procedure through the queue: when the button
        // is up again by then (a click, a double click on the band), a drag
        // begun now would take the pointer until some later release.
        if (!buttonHeld(*top)) return true;
        top->asked.reset();  // the user's geometry from here on
        if (hit == HTCAPTION) {
            gtk_window_begin_move_drag(gw, g_lastButton, p.x, p.y, g_lastEventTime);
            return false;
        }
        GdkWindowEdge edge;
        switch (hit) {
        case HTLEFT: edge = GDK_WINDOW_EDGE_WEST; break;
        case HTRIGHT: edge = GDK_WINDOW_EDGE_EAST; break;
        case HTTOP: edge = GDK_WINDOW_EDGE_NORTH; break;
        case HTBOTTOM: edge = GDK_WINDOW_EDGE_SOUTH; break;
        case HTTOPLEFT: edge = GDK_WINDOW_EDGE_NORTH_WEST; break;
        case HTTOPRIGHT: edge = GDK_WINDOW_EDGE_NORTH_EAST; break;
        case HTBOTTOMLEFT: edge = GDK_WINDOW_EDGE_SOUTH_WEST; break;
        case HTBOTTOMRIGHT: edge = GDK_WINDOW_EDGE_SOUTH_EAST; break;
        default: return true;
        }
        if (!limitDragSize(*top)) return true;  // closed by its WM_GETMINMAXINFO
        gtk_window_begin_resize_drag(gw, edge, g_lastButton, p.x, p.y, g_lastEventTime);
        return false;
    }

    void setCursor(UINT_PTR id) override {
        const char* name = "default";
        switch (id) {
        case 32513: name = "text"; break;
        case 32514: name = "wait"; break;
        case 32515: name = "crosshair"; break;
        case 32642: name = "nwse-resize"; break;
        case 32643: name = "nesw-resize"; break;
        case 32644: name = "ew-resize"; break;
        case 32645: name = "ns-resize"; break;
        case 32646: name = "move"; break;
        case 32648: name = "not-allowed"; break;
        case 32649: name = "pointer"; break;
        default: break;
        }
        GdkDisplay* display = gdk_display_get_default();
        GdkCursor* cursor = gdk_cursor_new_from_name(display, name);
        // The cursor shows over every window of the process.
        for (HWND h : state().topLevels)
            if (Window* w = window(h); w && topOf(*w))
                if (GdkWindow* gw = gtk_widget_get_window(topOf(*w)->area)) gdk_window_set_cursor(gw, cursor);
        if (cursor) g_object_unref(cursor);
    }

    POINT cursorPos() override {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        gint x = 0, y = 0;
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
            gdk_device_get_position(pointer, nullptr, &x, &y);
        return POINT{x, y};
    }

    void setCursorPos(POINT p) override {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
            gdk_device_warp(pointer, gdk_screen_get_default(), p.x, p.y);
    }

    bool setClipboardText(const std::u16string& text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        std::string s = utf8(text);
        gtk_clipboard_set_text(clipboard, s.c_str(), static_cast<gint>(s.size()));
        // An emptied clipboard offers nothing, not an empty text: taken from
        // whoever held it, then let go, so Paste is not offered for it.
        if (s.empty()) gtk_clipboard_clear(clipboard);
        return true;
    }

    std::optional<Utf8Buffer> clipboardUtf8() override {
        // Only other threads' sends are served meanwhile: the caller is in the
        // middle of reading and does not expect its procedures to run.
        ModalPump pump(true);
        // The desktop's text comes checked as UTF-8; its buffer is handed on.
        gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!t) return std::nullopt;
        Utf8Buffer out;
        out.bytes = std::unique_ptr<char, void (*)(void*)>(t, &g_free);
        out.size = std::strlen(t);
        return out;
    }

    bool clipboardHasText() override {
        // Asks the owner for the formats it offers, not for its text.
        ModalPump pump(true);
        return gtk_clipboard_wait_is_text_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    }

    int messageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) override {
        GtkMessageType kind = GTK_MESSAGE_OTHER;
        switch (type & MB_ICONMASK) {
        case MB_ICONERROR: kind = GTK_MESSAGE_ERROR; break;
        case MB_ICONQUESTION: kind = GTK_MESSAGE_QUESTION; break;
        case MB_ICONWARNING: kind = GTK_MESSAGE_WARNING; break;
        case MB_ICONINFORMATION: kind = GTK_MESSAGE_INFO; break;
        default: break;
        }
        GtkWidget* d = gtk_message_dialog_new(parentFor(owner), GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE, "%s",
                                              utf8(text).c_str());
        gtk_window_set_title(GTK_WINDOW(d), utf8(caption).c_str());
        struct Button {
            const char* label;
            int id;
        };
        std::vector<Button> buttons;
        switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: buttons = {{"_OK", IDOK}, {"_Cancel", IDCANCEL}}; break;
        case MB_ABORTRETRYIGNORE: buttons = {{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}}; break;
        case MB_YESNOCANCEL: buttons = {{"_Yes", IDYES}, {"_No", IDNO}, {"_Cancel", IDCANCEL}}; break;
        case MB_YESNO: buttons = {{"_Yes", IDYES}, {"_No", IDNO}}; break;
        case MB_RETRYCANCEL: buttons = {{"_Retry", IDRETRY}, {"_Cancel", IDCANCEL}}; break;
        default: buttons = {{"_OK", IDOK}}; break;
        }
        for (const Button& b : buttons) gtk_dialog_add_button(GTK_DIALOG(d), b.label, b.id);
        int answer;
        {
            ModalPump pump(false);
            answer = gtk_dialog_run(GTK_DIALOG(d));
        }
        gtk_widget_destroy(d);
        if (answer > 0) return answer;
        // Closed without a button: cancel where there is one, else the box's "no" or "ok".
        for (const Button& b : buttons)
            if (b.id == IDCANCEL) return IDCANCEL;
        return (type & MB_TYPEMASK) == MB_YESNO ? IDNO : buttons.front().id;
    }

    std::optional<std::u16string> fileDialog(bool save, const OPENFILENAMEW& ofn) override {
        std::string title = ofn.lpstrTitle ? ToUtf8(ofn.lpstrTitle) : (save ? "Save File" : "Open File");
        GtkWidget* d = gtk_file_chooser_dialog_new(
            title.c_str(), parentFor(ofn.hwndOwner), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
            "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, (ofn.Flags & OFN_OVERWRITEPROMPT) != 0);
        for (const WCHAR* p = ofn.lpstrFilter; p && *p;) {
            std::string label = ToUtf8(p);
            p += WideLength(p) + 1;
            if (!*p) break;
            std::string patterns = ToUtf8(p);
            p += WideLength(p) + 1;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, label.c_str());
            size_t start = 0;
            while (start <= patterns.size()) {
                size_t end = patterns.find(';', start);
                if (end == std::string::npos) end = patterns.size();
                if (end > start) gtk_file_filter_add_pattern(filter, patterns.substr(start, end - start).c_str());
                start = end + 1;
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
        if (ofn.lpstrInitialDir) gtk_file_chooser_set_current_folder(chooser, ToUtf8(ofn.lpstrInitialDir).c_str());
        if (save && ofn.lpstrFile && ofn.lpstrFile[0]) {
            std::string initial = ToUtf8(ofn.lpstrFile);
            size_t slash = initial.find_last_of('/');
            // A full path opens the dialog in its folder, not the working folder.
            if (slash != std::string::npos && !ofn.lpstrInitialDir)
                gtk_file_chooser_set_current_folder(chooser, initial.substr(0, slash == 0 ? 1 : slash).c_str());
            gtk_file_chooser_set_current_name(chooser, initial.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
        }
        std::optional<std::u16string> result;
        ModalPump pump(false);
        if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                result = ToUtf16(name);
                g_free(name);
            }
        }
        gtk_widget_destroy(d);
        return result;
    }

    UINT_PTR popupMenu(HWND owner, const MenuData& data, POINT at, UINT) override {
        Window* root = window(rootOf(owner));
        if (!root || !topOf(*root)) return 0;
        struct Run {
            GMainLoop* loop;
            UINT_PTR chosen = 0;
        } run{g_main_loop_new(nullptr, FALSE)};
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : data.items) {
            GtkWidget* mi;
            if (item.flags & MF_SEPARATOR) {
                mi = gtk_separator_menu_item_new();
            } else {
                std::string label = utf8(item.text);
                for (auto& c : label)
                    if (c == '\t') c = ' ';
                mi = gtk_menu_item_new_with_label(label.c_str());
                gtk_widget_set_sensitive(mi, !(item.flags & (MF_GRAYED | MF_DISABLED)));
                g_object_set_data(G_OBJECT(mi), "tamborix-id", reinterpret_cast<gpointer>(item.id));
                g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer r) {
                                     static_cast<Run*>(r)->chosen = reinterpret_cast<UINT_PTR>(
                                         g_object_get_data(G_OBJECT(self), "tamborix-id"));
                                 }),
                                 &run);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        }
        // The item's activation follows the menu's deactivation: quit after both.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer r) {
                             g_idle_add(
                                 [](gpointer l) -> gboolean {
                                     g_main_loop_quit(static_cast<GMainLoop*>(l));
                                     return G_SOURCE_REMOVE;
                                 },
                                 static_cast<Run*>(r)->loop);
                         }),
                         &run);
        gtk_widget_show_all(menu);
        RECT wr = screenRect(*root);
        GdkRectangle rect{static_cast<int>(at.x - wr.left), static_cast<int>(at.y - wr.top), 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(topOf(*root)->area), &rect,
                               GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        if (gtk_widget_get_visible(menu)) {
            ModalPump pump(false);
            g_main_loop_run(run.loop);
        }
        g_main_loop_unref(run.loop);
        gtk_widget_destroy(menu);
        return run.chosen;
    }

    void beep() override { gdk_display_beep(gdk_display_get_default()); }

    bool openUrl(const std::string& url) override {
        GError* error = nullptr;
        bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
        if (error) g_error_free(error);
        return ok;
    }

    RECT monitorRect() override { return monitorArea(false); }
    RECT workArea() override { return monitorArea(true); }

    // Window rectangles, input and backing surfaces are all in the toolkit's
    // logical pixels, which it scales to the screen itself: the DPI the front
    // end draws at must be the logical one, or its drawing is scaled twice.
    UINT dpiForNewWindow() override { return 96; }

    std::optional<DWORD> textScalePercent() override {
        gint xftDpi = 0;
        g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xftDpi, nullptr);
        if (xftDpi <= 0) return std::nullopt;
        return static_cast<DWORD>(std::lround(xftDpi / 1024.0 / 96.0 * 100.0));
    }

    UINT doubleClickTime() override { return static_cast<UINT>(intSetting("gtk-double-click-time", 400)); }
    UINT caretBlinkTime() override { return static_cast<UINT>(intSetting("gtk-cursor-blink-time", 1060) / 2); }

    std::u16string messageFontFace() override {
        auto [face, points] = desktopFont();
        return face;
    }
    int messageFontPoints() override { return desktopFont().second; }

private:
    GtkTop* hover = nullptr;

    static bool buttonHeld(GtkTop& top) {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        GdkWindow* gw = gtk_widget_get_window(top.window);
        if (!pointer || !gw) return true;
        GdkModifierType mask{};
        gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
        int button = std::clamp(g_lastButton, 1, 5);
        return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
    }

    // The toolkit's resize drags keep to the window's WM_GETMINMAXINFO track sizes.
    // False when the window is gone by then.
    static bool limitDragSize(GtkTop& top) {
        RECT work = monitorArea(true);
        MINMAXINFO mmi{};
        mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
        mmi.ptMinTrackSize = POINT{1, 1};
        mmi.ptMaxTrackSize = POINT{G_MAXSHORT, G_MAXSHORT};
        HWND hwnd = top.hwnd;
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        if (!window(hwnd)) return false;
        GdkGeometry g{};
        g.min_width = std::max<LONG>(1, mmi.ptMinTrackSize.x);
        g.min_height = std::max<LONG>(1, mmi.ptMinTrackSize.y);
        g.max_width = std::max<LONG>(g.min_width, mmi.ptMaxTrackSize.x);
        g.max_height = std::max<LONG>(g.min_height, mmi.ptMaxTrackSize.y);
        auto mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
        gtk_window_set_geometry_hints(GTK_WINDOW(top.window), nullptr, &g, mask);
        // The toolkit window passes them on at its next layout; the drag starts now.
        if (GdkWindow* gw = gtk_widget_get_window(top.window)) gdk_window_set_geometry_hints(gw, &g, mask);
        top.sizeHints = true;
        return true;
    }

    static RECT monitorArea(bool work) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m) m = gdk_display_get_monitor(display, 0);
        GdkRectangle r{0, 0, 1024, 768};
        if (m) {
            if (work) gdk_monitor_get_workarea(m, &r);
            else gdk_monitor_get_geometry(m, &r);
        }
        return RECT{r.x, r.y, r.x + r.width, r.y + r.height};
    }

    static int intSetting(const char* name, int fallback) {
        gint v = 0;
        g_object_get(gtk_settings_get_default(), name, &v, nullptr);
        return v > 0 ? v : fallback;
    }

    static std::pair<std::u16string, int> desktopFont() {
        gchar* name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
        std::pair<std::u16string, int> out{u"Open Sans", 9};
        if (name) {
            PangoFontDescription* d = pango_font_description_from_string(name);
            if (const char* family = pango_font_description_get_family(d)) out.first = ToUtf16(family);
            int size = pango_font_description_get_size(d) / PANGO_SCALE;
            if (size > 0) out.second = size;
            pango_font_description_free(d);
            g_free(name);
        }
        return out;
    }
};

// The toolkit's once-per-process work behind the first file dialog, done
// while the process is still small: its drag-and-drop file targets and its
// settings watch each look for a session bus, which without one means
// forking a helper process. A fork copies the page tables of the whole
// process, and of one holding a large table that takes long, on the window's
// thread (the drop targets) or, on the settings' thread, with every other
// thread's page faults waiting for it.
void primeFileDialogs() {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_target_list_unref(targets);
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gtk.Settings.FileChooser", TRUE) : nullptr;
    if (!schema) return;
    // Kept for the process's life, so that the watch stays set up.
    static GSettings* const chooserSettings = g_settings_new_full(schema, nullptr, nullptr);
    (void)chooserSettings;
    g_settings_schema_unref(schema);
}

}  // namespace

Backend* makeGtkBackend(std::string* error) {
    if (!gtk_init_check(nullptr, nullptr)) {
        *error = "TAMBORIX_PLATFORM=gtk: no display could be opened (is DISPLAY set?)";
        return nullptr;
    }
    primeFileDialogs();
    return new GtkBackend();
}

}  // namespace platform
