/*
 * Builds a window's menu bar from a Menu description and routes clicks on its items.
 * set_window_menu creates one GTK item per entry, gives it an accelerator (fixed ones from
 * standard_of, or custom text converted by gtk_accelerator), and connects each non-separator to
 * on_activate with a heap ItemTarget. On a click, Custom items go to the application-wide menu
 * handlers with the item's id. Other kinds go to run_standard, which maps them to a WebKit editing
 * command, a fullscreen toggle or quitting the application.
 */
#include "base/glib.hpp"
#include "shell/impl.hpp"

namespace shell {
namespace {

// One per connected item. The shared_ptr keeps the record alive after its window closes, so
// on_activate can still read `open`. The item is a copy of the caller's.
struct ItemTarget {
    App* app;
    std::shared_ptr<WindowRecord> record;
    MenuItem item;
};

void run_standard(WindowRecord& record, MenuItem::Kind kind, App& app) {
    // This returns before the switch, so without a webview even Quit and Fullscreen do nothing.
    if (!record.webview) return;
    const char* command = nullptr;
    switch (kind) {
        case MenuItem::Kind::Undo:
            command = WEBKIT_EDITING_COMMAND_UNDO;
            break;
        case MenuItem::Kind::Redo:
            command = WEBKIT_EDITING_COMMAND_REDO;
            break;
        case MenuItem::Kind::Cut:
            command = WEBKIT_EDITING_COMMAND_CUT;
            break;
        case MenuItem::Kind::Copy:
            command = WEBKIT_EDITING_COMMAND_COPY;
            break;
        case MenuItem::Kind::Paste:
            command = WEBKIT_EDITING_COMMAND_PASTE;
            break;
        case MenuItem::Kind::SelectAll:
            command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
            break;
        case MenuItem::Kind::Fullscreen:
            // Chooses the direction from the record's fullscreen flag rather than asking the
            // window.
            if (record.fullscreen)
                gtk_window_unfullscreen(record.window);
            else
                gtk_window_fullscreen(record.window);
            return;
        case MenuItem::Kind::Quit:
            g_application_quit(G_APPLICATION(app.impl().gtk_app));
            return;
        // Separator, Custom and unlisted kinds end here, so the command passed below is never
        // null.
        default:
            return;
    }
    webkit_web_view_execute_editing_command(record.webview, command);
}

void on_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ItemTarget*>(data);
    // Custom items skip the `open` check below: their handlers run even once the window has
    // closed.
    if (target->item.kind == MenuItem::Kind::Custom) {
        // The handlers are application-wide: they get the events of every menu.
        for (auto& handler : target->app->impl().builder.menu_handlers)
            handler(*target->app, target->item.id);
        return;
    }
    if (target->record->open) run_standard(*target->record, target->item.kind, *target->app);
}

struct Standard {
    const char* label;
    const char* accelerator;
};

// An underscore in a label marks its mnemonic letter. The default case gives an empty accelerator,
// which set_window_menu treats as none.
Standard standard_of(MenuItem::Kind kind) {
    switch (kind) {
        case MenuItem::Kind::Quit:
            return {"_Quit", "<Control>q"};
        case MenuItem::Kind::Undo:
            return {"_Undo", "<Control>z"};
        case MenuItem::Kind::Redo:
            return {"_Redo", "<Control><Shift>z"};
        case MenuItem::Kind::Cut:
            return {"Cu_t", "<Control>x"};
        case MenuItem::Kind::Copy:
            return {"_Copy", "<Control>c"};
        case MenuItem::Kind::Paste:
            return {"_Paste", "<Control>v"};
        case MenuItem::Kind::SelectAll:
            return {"Select _All", "<Control>a"};
        case MenuItem::Kind::Fullscreen:
            return {"_Full Screen", "F11"};
        default:
            return {"", ""};
    }
}

}  // namespace

// "Ctrl+Shift+N" -> "<Control><Shift>n", the toolkit's accelerator syntax.
std::string gtk_accelerator(const std::string& text) {
    // Every part before the last "+" is a modifier, and unknown names are wrapped as they stand.
    // For example, "Alt+F4" gives "<Alt>F4" and "Meta+x" gives "<Meta>x". Empty text gives "".
    std::string out;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        std::string part =
            text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            // Only a one-character key is lowercased, so "Ctrl+S" gives "<Control>s" while "F11"
            // stays as it is.
            if (part.size() == 1) part[0] = static_cast<char>(g_ascii_tolower(part[0]));
            out += part;
            break;
        }
        if (part == "Ctrl" || part == "Control" || part == "CmdOrCtrl" ||
            part == "CommandOrControl")
            out += "<Control>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt")
            out += "<Alt>";
        else if (part == "Super")
            out += "<Super>";
        else
            out += "<" + part + ">";
        start = plus + 1;
    }
    return out;
}

base::Status App::set_window_menu(const std::string& label, const Menu& menu) {
    auto record = impl_->find(label);
    if (!record || !record->window) return base::fail("window `" + label + "` not found");
    GtkWidget* bar = gtk_menu_bar_new();
    GtkAccelGroup* accel = record->accel_group;
    // The group is made once per window and kept on the record, so each later menu for that window
    // reuses it.
    if (!accel) {
        accel = gtk_accel_group_new();
        gtk_window_add_accel_group(record->window, accel);
        record->accel_group = accel;
    }
    for (const auto& submenu : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
        GtkWidget* list = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(list), accel);
        for (const auto& item : submenu.items) {
            GtkWidget* widget = nullptr;
            std::string accelerator;
            if (item.kind == MenuItem::Kind::Separator) {
                widget = gtk_separator_menu_item_new();
            } else if (item.kind == MenuItem::Kind::Custom) {
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                if (!item.accelerator.empty()) accelerator = gtk_accelerator(item.accelerator);
            } else {
                Standard standard = standard_of(item.kind);
                widget = gtk_menu_item_new_with_mnemonic(standard.label);
                accelerator = standard.accelerator;
            }
            if (!accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
                // A key of 0 means the text did not parse. The whole bar is destroyed, so no
                // partial menu is attached. The message quotes the caller's accelerator text.
                if (key == 0) {
                    gtk_widget_destroy(bar);
                    return base::fail("invalid accelerator `" + item.accelerator + "`");
                }
                // GTK_ACCEL_VISIBLE makes the shortcut appear next to the item's label.
                gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
            }
            // Separators cannot be activated, so they get no ItemTarget.
            if (item.kind != MenuItem::Kind::Separator) {
                base::connect_owning(widget, "activate", on_activate,
                                     new ItemTarget{this, record, item});
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(list), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
        // A disabled submenu only greys out its top item; its items are still built and connected.
        gtk_widget_set_sensitive(top, submenu.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // Assumes the window's single child is a GtkBox.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(record->window));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // The menu bar stays on top, above the find bar that the window already holds.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    // Newly created widgets are hidden until shown, so the bar and all its items are made visible
    // here.
    gtk_widget_show_all(bar);
    return {};
}

}  // namespace shell
