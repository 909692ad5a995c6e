// What a browser's chrome gives and this window has no toolbar for: back and forward,
// page zoom, find in page and printing, as keys and mouse buttons of the window.
//
// Which wins when the page wants a key too: the page goes first. The engine handles key
// events in its web process and answers later; a key the page did not consume (no
// preventDefault, nothing editable took it) comes back to the window as a second,
// forwarded event that bubbles up from the web view. The keys below are read in a
// handler that runs after the window's own processing of that event, so they act only
// on what nobody inside the window took. A site's own Ctrl+F therefore keeps working.
// Alt+Left and Alt+Right are the exception (see on_window_key_first).
// The menu's accelerators (Ctrl+N, Ctrl+R, Quit and the editing keys) are left as the
// menu toolkit runs them, before the page: they are the menu's, and a page must not be
// able to keep the user from quitting.
#include "base/glib.hpp"
#include "shell/impl.hpp"

namespace shell {
namespace {

// The usual browser steps between 50 % and 300 %.
constexpr double kZoomSteps[] = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                 1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
// Matches beyond this many are not counted one by one.
constexpr guint kMaxMatches = 1000;

// The find bar's widgets exist only once the bar was first opened: building them costs the
// icon theme and its images (about 2 MB and some milliseconds of start-up) for a bar that
// most sessions never open.
struct Browsing {
    std::shared_ptr<WindowRecord> record;
    GtkBox* box = nullptr;
    GtkWidget* search_bar = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* matches = nullptr;
    double scroll_delta = 0;  // smooth scrolling adds up to whole steps
};

bool searching(const Browsing& b) {
    return b.search_bar != nullptr && gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(b.search_bar));
}

double next_zoom(double current, int direction) {
    if (direction == 0) return 1.0;
    if (direction > 0) {
        for (double step : kZoomSteps)
            if (step > current + 0.001) return step;
        return kZoomSteps[std::size(kZoomSteps) - 1];
    }
    for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
        if (*it < current - 0.001) return *it;
    return kZoomSteps[0];
}

void zoom(WebKitWebView* webview, int direction) {
    webkit_web_view_set_zoom_level(webview,
                                   next_zoom(webkit_web_view_get_zoom_level(webview), direction));
}

WebKitFindController* finder(const Browsing& b) {
    return webkit_web_view_get_find_controller(b.record->webview);
}

void set_matches(const Browsing& b, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(b.matches), text.c_str());
}

void find_from_entry(Browsing& b) {
    if (!b.record->webview) return;
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(b.entry));
    if (!text || !*text) {
        webkit_find_controller_search_finish(finder(b));
        set_matches(b, "");
        return;
    }
    const guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    webkit_find_controller_search(finder(b), text, options, kMaxMatches);
    // The engine's answer to a search step counts only what that step found; the bar
    // shows the matches of the whole page, counted once per search text.
    webkit_find_controller_count_matches(finder(b), text, options, kMaxMatches);
}

void find_again(Browsing& b, bool forward) {
    if (!b.record->webview) return;
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(b.entry));
    if (!text || !*text) return;
    // After the bar was closed the engine has forgotten the search; start it anew.
    const gchar* current = webkit_find_controller_get_search_text(finder(b));
    if (!current || g_strcmp0(current, text) != 0) {
        find_from_entry(b);
        return;
    }
    if (forward)
        webkit_find_controller_search_next(finder(b));
    else
        webkit_find_controller_search_previous(finder(b));
}

void build_search_bar(Browsing& b);

void open_search(Browsing& b) {
    if (b.search_bar == nullptr) build_search_bar(b);
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(b.search_bar), TRUE);
    gtk_widget_grab_focus(b.entry);
    gtk_editable_select_region(GTK_EDITABLE(b.entry), 0, -1);
}

void on_counted_matches(WebKitFindController*, guint count, gpointer data) {
    auto* b = static_cast<Browsing*>(data);
    if (count == 0)
        set_matches(*b, "No matches");
    else if (count == G_MAXUINT || count > kMaxMatches)
        set_matches(*b, "More than " + std::to_string(kMaxMatches) + " matches");
    else
        set_matches(*b, std::to_string(count) + (count == 1 ? " match" : " matches"));
}

void on_failed_to_find(WebKitFindController*, gpointer data) {
    set_matches(*static_cast<Browsing*>(data), "No matches");
}

void on_search_changed(GtkSearchEntry*, gpointer data) {
    find_from_entry(*static_cast<Browsing*>(data));
}

void on_next_match(GtkSearchEntry*, gpointer data) {
    find_again(*static_cast<Browsing*>(data), true);
}

void on_previous_match(GtkSearchEntry*, gpointer data) {
    find_again(*static_cast<Browsing*>(data), false);
}

gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* b = static_cast<Browsing*>(data);
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter &&
        event->keyval != GDK_KEY_ISO_Enter)
        return FALSE;
    find_again(*b, (event->state & GDK_SHIFT_MASK) == 0);
    return TRUE;
}

// Closing the bar, by Escape, its close button or the keys, clears the highlight and
// gives the keyboard back to the page.
void on_search_mode(GObject*, GParamSpec*, gpointer data) {
    auto* b = static_cast<Browsing*>(data);
    if (searching(*b) || !b->record->webview) return;
    webkit_find_controller_search_finish(finder(*b));
    set_matches(*b, "");
    gtk_widget_grab_focus(GTK_WIDGET(b->record->webview));
}

struct PrintJob {
    std::shared_ptr<WindowRecord> record;
};

// The print dialog runs a loop of its own; it starts from the main loop rather than from
// inside the key event, which the engine may be delivering from one of its messages.
gboolean run_print_dialog(gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    WindowRecord& record = *job->record;
    if (!record.open || !record.webview || !record.window) return G_SOURCE_REMOVE;
    WebKitPrintOperation* operation = webkit_print_operation_new(record.webview);
    if (webkit_print_operation_run_dialog(operation, record.window) ==
        WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
        // Printing goes on after the dialog; the operation lives until it has finished.
        g_signal_connect(operation, "finished", G_CALLBACK(g_object_unref), nullptr);
    } else {
        g_object_unref(operation);
    }
    return G_SOURCE_REMOVE;
}

void print_page(const std::shared_ptr<WindowRecord>& record) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_print_dialog, new PrintJob{record},
                    [](gpointer data) { delete static_cast<PrintJob*>(data); });
}

void go(WebKitWebView* webview, bool back) {
    if (back && webkit_web_view_can_go_back(webview)) webkit_web_view_go_back(webview);
    if (!back && webkit_web_view_can_go_forward(webview)) webkit_web_view_go_forward(webview);
}

// Runs after the window's own handling, so only for keys that neither the page nor a
// widget of the window consumed (see the top of the file).
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* b = static_cast<Browsing*>(data);
    WebKitWebView* webview = b->record->webview;
    if (!webview) return FALSE;
    const auto mods = static_cast<GdkModifierType>(
        event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_SHIFT_MASK));
    const bool ctrl = mods == GDK_CONTROL_MASK || mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (ctrl) {
        switch (key) {
            case GDK_KEY_plus:
            case GDK_KEY_equal:
            case GDK_KEY_KP_Add:
                zoom(webview, 1);
                return TRUE;
            case GDK_KEY_minus:
            case GDK_KEY_underscore:
            case GDK_KEY_KP_Subtract:
                zoom(webview, -1);
                return TRUE;
            case GDK_KEY_0:
            case GDK_KEY_KP_0:
            case GDK_KEY_KP_Insert:
                zoom(webview, 0);
                return TRUE;
            default:
                break;
        }
    }
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_f) {
        open_search(*b);
        return TRUE;
    }
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_p) {
        print_page(b->record);
        return TRUE;
    }
    if ((mods == 0 || mods == GDK_SHIFT_MASK) && key == GDK_KEY_F3) {
        if (!searching(*b)) open_search(*b);
        find_again(*b, mods == 0);
        return TRUE;
    }
    if (mods == 0 && key == GDK_KEY_Escape && searching(*b)) {
        gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(b->search_bar), FALSE);
        return TRUE;
    }
    return FALSE;
}

// Alt+Left and Alt+Right are taken before the page. The engine reports every arrow key
// as handled, with or without Alt, because arrows scroll the page; waiting for the page
// to pass them on would leave them dead everywhere.
gboolean on_window_key_first(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* b = static_cast<Browsing*>(data);
    WebKitWebView* webview = b->record->webview;
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (!webview || mods != GDK_MOD1_MASK) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            go(webview, true);
            return TRUE;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            go(webview, false);
            return TRUE;
        default:
            return FALSE;
    }
}

// The mouse's back and forward buttons (8 and 9 under X11) never reach the page.
gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return FALSE;
    go(WEBKIT_WEB_VIEW(widget), event->button == 8);
    return TRUE;
}

// Ctrl+scroll zooms instead of scrolling. It is taken before the page, as a browser's
// zoom by wheel usually is, so that it works the same on every page, also on one that
// scrolls.
gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer data) {
    auto* b = static_cast<Browsing*>(data);
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    auto* webview = WEBKIT_WEB_VIEW(widget);
    switch (event->direction) {
        case GDK_SCROLL_UP:
            zoom(webview, 1);
            break;
        case GDK_SCROLL_DOWN:
            zoom(webview, -1);
            break;
        case GDK_SCROLL_SMOOTH:
            b->scroll_delta += event->delta_y;
            while (b->scroll_delta <= -1) {
                zoom(webview, 1);
                b->scroll_delta += 1;
            }
            while (b->scroll_delta >= 1) {
                zoom(webview, -1);
                b->scroll_delta -= 1;
            }
            break;
        default:
            break;
    }
    return TRUE;
}

void build_search_bar(Browsing& b) {
    b.entry = gtk_search_entry_new();
    // The bar must fit the window's smallest width, so neither part asks for much.
    gtk_entry_set_width_chars(GTK_ENTRY(b.entry), 20);
    b.matches = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(b.matches), PANGO_ELLIPSIZE_END);
    gtk_label_set_width_chars(GTK_LABEL(b.matches), 10);
    gtk_widget_set_name(b.matches, "olvex-find-matches");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row), b.entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), b.matches, FALSE, FALSE, 0);
    b.search_bar = gtk_search_bar_new();
    gtk_widget_set_name(b.search_bar, "olvex-find-bar");
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(b.search_bar), TRUE);
    gtk_container_add(GTK_CONTAINER(b.search_bar), row);
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(b.search_bar), GTK_ENTRY(b.entry));
    // Packed from the top, below the menu bar if the window has one: the menu bar is
    // always moved to the first place.
    gtk_box_pack_start(b.box, b.search_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(b.search_bar);

    g_signal_connect(b.entry, "search-changed", G_CALLBACK(on_search_changed), &b);
    g_signal_connect(b.entry, "next-match", G_CALLBACK(on_next_match), &b);
    g_signal_connect(b.entry, "previous-match", G_CALLBACK(on_previous_match), &b);
    g_signal_connect(b.entry, "key-press-event", G_CALLBACK(on_entry_key), &b);
    g_signal_connect(b.search_bar, "notify::search-mode-enabled", G_CALLBACK(on_search_mode), &b);
    WebKitFindController* find = finder(b);
    g_signal_connect(find, "counted-matches", G_CALLBACK(on_counted_matches), &b);
    g_signal_connect(find, "failed-to-find-text", G_CALLBACK(on_failed_to_find), &b);
}

}  // namespace

void attach_browsing(const std::shared_ptr<WindowRecord>& record, GtkBox* box) {
    auto* b = new Browsing{record};
    b->box = box;
    g_signal_connect(record->webview, "button-press-event", G_CALLBACK(on_button), b);
    g_signal_connect(record->webview, "scroll-event", G_CALLBACK(on_scroll), b);
    // The find controller belongs to the web view, which may outlive the window by a
    // little; its handlers go when the web view is destroyed, before the record is freed.
    g_signal_connect(record->webview, "destroy", G_CALLBACK(+[](GtkWidget* webview, gpointer data) {
                         g_signal_handlers_disconnect_by_data(
                             webkit_web_view_get_find_controller(WEBKIT_WEB_VIEW(webview)), data);
                     }),
                     b);
    g_signal_connect(record->window, "key-press-event", G_CALLBACK(on_window_key_first), b);
    // After the window's own handler: see the top of the file. The record lives as long
    // as the window.
    base::connect_owning(record->window, "key-press-event", on_window_key, b, G_CONNECT_AFTER);
}

}  // namespace shell
