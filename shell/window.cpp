#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <algorithm>

#include "base/glib.hpp"
#include "shell/impl.hpp"

namespace shell {
namespace {

struct WebviewContext {
    App* app;
    std::shared_ptr<WindowRecord> record;
};

// Per-download record tied to the WebKitDownload's life: the end phase runs exactly
// once, whether the engine reports failure, cancellation or success.
struct DownloadContext {
    App* app;
    std::shared_ptr<WindowRecord> record;
    std::string url;
    bool failed = false;
    bool ended = false;
    bool accepted = false;
    std::uint64_t id = 0;  // the hook's id for this download, from the request phase
};

std::string proposed_download_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return dir ? dir : g_get_home_dir();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* ctx = static_cast<DownloadContext*>(data);
    // Joined by hand: g_build_filename would drop an empty suggestion and propose the folder
    // itself, whose name would then become the file's.
    DownloadRequest request{ctx->url, proposed_download_dir() + "/" + (suggested ? suggested : "")};
    bool allow = ctx->record->hooks.on_download.on_request &&
                 ctx->record->hooks.on_download.on_request(request);
    if (!allow) {
        webkit_download_cancel(download);
        return TRUE;
    }
    ctx->accepted = true;
    ctx->id = request.id;
    base::GCharPtr uri(g_filename_to_uri(request.destination.c_str(), nullptr, nullptr));
    if (uri) {
        // The engine deletes a file that already exists at the destination, and with
        // overwriting allowed the old file is lost at once; the hook therefore always
        // hands over a free name and overwriting stays off.
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, uri.get());
    } else {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<DownloadContext*>(data)->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* ctx = static_cast<DownloadContext*>(data);
    if (ctx->ended) return;
    ctx->ended = true;
    // A download the request phase refused has nothing to end. An accepted one is ended by
    // the id its request got, never by its URL: the same URL may be downloading twice.
    if (!ctx->accepted || !ctx->record->hooks.on_download.on_end) return;
    DownloadEnd end{ctx->id, ctx->url, std::nullopt, !ctx->failed};
    if (const gchar* dest = webkit_download_get_destination(download)) {
        if (base::GCharPtr path{g_filename_from_uri(dest, nullptr, nullptr)}) end.path = path.get();
    }
    ctx->record->hooks.on_download.on_end(end);
}

// The engine reports the download of a handed-over response within moments; this long a
// silence means it has dropped it. Generous, because a busy machine delays the report: a late
// report after a repeated request only costs a second copy under a numbered name.
constexpr guint kHandoverDeadlineSeconds = 10;

struct HandoverCheck {
    std::weak_ptr<WindowRecord> record;
    std::uint64_t serial = 0;
};

gboolean on_handover_deadline(gpointer data) {
    auto* check = static_cast<HandoverCheck*>(data);
    auto record = check->record.lock();
    if (!record) return G_SOURCE_REMOVE;
    auto& handovers = record->handovers;
    auto lost = std::find_if(handovers.begin(), handovers.end(),
                             [&](const auto& h) { return h.serial == check->serial; });
    if (lost == handovers.end()) return G_SOURCE_REMOVE;
    const WindowRecord::DownloadHandover handover = *lost;
    handovers.erase(lost);
    if (handover.repeatable && record->open && record->webview) {
        base::eprintln(
            "The engine dropped a download when the page moved on; requesting it again: " +
            handover.response_uri);
        // The repeated request is started by the view itself, not by a frame, so no later
        // navigation can take it away again; it arrives at on_download_started like any other.
        WebKitDownload* again =
            webkit_web_view_download_uri(record->webview, handover.response_uri.c_str());
        if (again) g_object_unref(again);
    } else {
        base::eprintln("The engine dropped a download when the page moved on: " +
                       handover.response_uri);
        if (record->hooks.on_download.on_lost)
            record->hooks.on_download.on_lost(handover.response_uri);
    }
    return G_SOURCE_REMOVE;
}

// Hands a response to the engine as a download. A new navigation in the same frame that
// starts before the engine has taken the response over makes the engine drop it without any
// signal: no download, no failure, no end. So every handed-over response is remembered until
// its download is reported, and one that is never reported is requested again (a GET) or
// else ends as a failure the page hears of, instead of vanishing.
void hand_over_to_download(WindowRecord& record, const std::shared_ptr<WindowRecord>& owner,
                           WebKitPolicyDecision* decision) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const gchar* request_uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const gchar* response_uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    const gchar* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    WindowRecord::DownloadHandover handover;
    handover.serial = ++record.next_handover;
    handover.request_uri = request_uri ? request_uri : "";
    handover.response_uri = response_uri ? response_uri : handover.request_uri;
    handover.repeatable = method == nullptr || g_strcmp0(method, "GET") == 0;
    record.handovers.push_back(handover);
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kHandoverDeadlineSeconds, on_handover_deadline,
                               new HandoverCheck{owner, handover.serial},
                               [](gpointer check) { delete static_cast<HandoverCheck*>(check); });
    webkit_policy_decision_download(decision);
}

// A reported download settles the oldest handed-over response of the same address. Downloads
// the view started itself match none, or settle one of the same address, which is then the
// same file.
void settle_handover(WindowRecord& record, const std::string& uri) {
    auto& handovers = record.handovers;
    auto found = std::find_if(handovers.begin(), handovers.end(), [&](const auto& h) {
        return h.request_uri == uri || h.response_uri == uri;
    });
    if (found != handovers.end()) handovers.erase(found);
}

// Whether the response asks to be saved rather than shown ("Content-Disposition: attachment").
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* app = static_cast<App*>(data);
    // Downloads belong to the web view that started them; the app has one window, so a
    // download without a view (started by the context itself) goes to "main".
    std::shared_ptr<WindowRecord> record = app->impl().find("main");
    if (!record) {
        webkit_download_cancel(download);
        return;
    }
    WebKitURIRequest* request = webkit_download_get_request(download);
    if (const gchar* uri = webkit_uri_request_get_uri(request)) settle_handover(*record, uri);
    auto* ctx = new DownloadContext{app, record, webkit_uri_request_get_uri(request)};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), ctx);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), ctx);
    base::connect_owning(download, "finished", on_download_finished, ctx);
}

// The URI that a navigation or new-window decision is about ("" when the engine gives none).
std::string navigation_uri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* ctx = static_cast<WebviewContext*>(data);
    auto& hooks = ctx->record->hooks;
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            const std::string uri = navigation_uri(decision);
            if (hooks.on_navigation && !hooks.on_navigation(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            if (hooks.on_new_window) (void)hooks.on_new_window(navigation_uri(decision));
            // No second window is ever opened.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Responses the engine cannot show, and attachments, become downloads.
            if (!webkit_response_policy_decision_is_mime_type_supported(response) ||
                is_attachment(webkit_response_policy_decision_get_response(response))) {
                hand_over_to_download(*ctx->record, ctx->record, decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// window.open() asks for a new web view here, without a new-window policy decision.
// The new-window hook sees the request; no second view is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* ctx = static_cast<WebviewContext*>(data);
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (ctx->record->hooks.on_new_window) (void)ctx->record->hooks.on_new_window(uri ? uri : "");
    return nullptr;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    auto* ctx = static_cast<WebviewContext*>(data);
    const gchar* uri = webkit_web_view_get_uri(webview);
    auto& hook = ctx->record->hooks.on_page_load;
    switch (event) {
        case WEBKIT_LOAD_COMMITTED:
            // A page load is reported when its document replaces the old one. A provisional
            // load may still turn into a download (a link to an attachment), and then the page
            // stays as it was, with its listeners and its announcements.
            note_load_committed(*ctx->record);
            ctx->record->listeners.clear();
            if (hook) hook(PageLoadEvent::Started, uri ? uri : "");
            break;
        case WEBKIT_LOAD_FINISHED:
            if (hook) hook(PageLoadEvent::Finished, uri ? uri : "");
            break;
        default:
            break;
    }
}

void on_uri_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
    auto* ctx = static_cast<WebviewContext*>(data);
    const gchar* uri = webkit_web_view_get_uri(webview);
    std::lock_guard lock(ctx->record->url_mutex);
    ctx->record->current_url = uri ? uri : "";
}

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer data) {
    static_cast<WebviewContext*>(data)->record->focused = gtk_window_is_active(window);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WebviewContext*>(data)->record->fullscreen =
        (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* ctx = static_cast<WebviewContext*>(data);
    ctx->record->open = false;
    ctx->record->window = nullptr;
    ctx->record->webview = nullptr;
    std::lock_guard lock(ctx->app->impl().windows_mutex);
    ctx->app->impl().windows.erase(ctx->record->label);
}

WebKitWebContext* shared_web_context(App& app) {
    auto& impl = app.impl();
    if (impl.web_context) return impl.web_context;
    const auto& ctx = app.context();
    // Cookies, storage and cache persist per user, like a browser profile of the app.
    base::GCharPtr data_dir(
        g_build_filename(g_get_user_data_dir(), ctx.identifier.c_str(), nullptr));
    base::GCharPtr cache_dir(
        g_build_filename(g_get_user_cache_dir(), ctx.identifier.c_str(), nullptr));
    base::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    impl.web_context = webkit_web_context_new_with_website_data_manager(data.get());
    // The sandbox's question is asked now, and answered at the first web view.
    if (impl.builder.web_sandbox) impl.web_sandbox_answer = impl.builder.web_sandbox();
    base::GCharPtr cookies(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(impl.web_context), cookies.get(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    if (!ctx.extra_cert_pem.empty() && !ctx.extra_cert_host.empty()) {
        // Demo and test builds: exactly this certificate, for exactly this host.
        base::ErrorSlot error;
        base::GObjectPtr<GTlsCertificate> cert(
            g_tls_certificate_new_from_pem(ctx.extra_cert_pem.c_str(), -1, error.out()));
        if (cert) {
            webkit_web_context_allow_tls_certificate_for_host(impl.web_context, cert.get(),
                                                              ctx.extra_cert_host.c_str());
        } else {
            base::eprintln("The configured test certificate is unusable: " + error.text());
        }
    }
    g_signal_connect(impl.web_context, "download-started", G_CALLBACK(on_download_started), &app);
    return impl.web_context;
}

// Settles the sandbox before the first web view, which starts the first web process: the engine
// refuses a change once one runs. The network process that start_web_engine started earlier is
// not confined by this engine, so it does not have to wait for the answer.
void settle_web_sandbox(App& app, WebKitWebContext* context) {
    auto& impl = app.impl();
    if (impl.web_sandbox_settled) return;
    impl.web_sandbox_settled = true;
    if (!impl.web_sandbox_answer) return;
    const WebSandbox sandbox = impl.web_sandbox_answer();
    impl.web_sandbox_answer = nullptr;
    if (!sandbox.enabled) return;
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    for (const auto& path : sandbox.read_only_paths)
        webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
}

}  // namespace

void start_web_engine(App& app) {
    WebKitWebContext* context = shared_web_context(app);
    const auto& deployment = app.deployment_url();
    if (!deployment) return;
    // The lookup needs the network process, so the engine starts it now; the first page's
    // load then finds it running and the name resolved.
    const std::string host = deployment->hostname();
    if (!host.empty()) webkit_web_context_prefetch_dns(context, host.c_str());
}

namespace {

void set_icon(GtkWindow* window, const Context& ctx) {
    const int size = ctx.window_icon_size;
    if (ctx.window_icon_rgba.size() != static_cast<size_t>(size * size * 4)) return;
    base::GBytesPtr bytes(
        g_bytes_new_static(ctx.window_icon_rgba.data(), ctx.window_icon_rgba.size()));
    base::GObjectPtr<GdkPixbuf> icon(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    gtk_window_set_icon(window, icon.get());
}

}  // namespace

base::Result<WindowHandle> App::build_window(WebviewWindowBuilder builder) {
    if (builder.window.label.empty()) return base::fail("a window needs a label");
    if (impl_->find(builder.window.label))
        return base::fail("a window labelled `" + builder.window.label + "` already exists");
    if (builder.window.width <= 0 || builder.window.height <= 0)
        return base::fail("the window size must be positive");

    auto record = std::make_shared<WindowRecord>();
    record->label = builder.window.label;
    record->hooks = std::move(builder);
    auto& cfg = record->hooks.window;

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    attach_bridge(*this, manager, record->label);
    if (!record->hooks.initialization_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            record->hooks.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    if (!record->hooks.user_agent.empty())
        webkit_settings_set_user_agent(settings, record->hooks.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // As in a browser, script may ask for a new window only while handling the user's own
    // click or key. Otherwise any frame the page embeds could open a deployment URL without
    // the user, and the new-window hook would load it in the main window (a forced logout).
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    WebKitWebContext* context = shared_web_context(*this);
    settle_web_sandbox(*this, context);
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "user-content-manager", manager, "settings",
                                                 settings, nullptr));
    g_object_unref(settings);
    g_object_unref(manager);

    GtkWidget* window = gtk_application_window_new(impl_->gtk_app);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
    if (cfg.min_width > 0 || cfg.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = cfg.min_width;
        geometry.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_icon(GTK_WINDOW(window), context_);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(box, "olvex-window-box");
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(webview), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    record->window = GTK_WINDOW(window);
    record->webview = webview;
    {
        std::lock_guard lock(impl_->windows_mutex);
        impl_->windows[record->label] = record;
    }

    // One context record per window, freed with the window; every handler below gets it.
    auto* ctx = new WebviewContext{this, record};
    g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
    g_signal_connect(webview, "create", G_CALLBACK(on_create), ctx);
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), ctx);
    g_signal_connect(webview, "notify::uri", G_CALLBACK(on_uri_changed), ctx);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), ctx);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), ctx);
    base::connect_owning(window, "destroy", on_window_destroy, ctx);

    // The app has one window; it is the one that comes back as the user left it.
    if (record->label == "main") restore_window_state(*this, *record);
    attach_recovery(*this, record);
    attach_browsing(record, GTK_BOX(box));

    // The load starts the engine's web and network processes, so it goes first; the colours
    // follow before anything of the page can be drawn (the engine receives them in order,
    // ahead of the page's response), while those processes start up in parallel.
    webkit_web_view_load_uri(webview, record->hooks.url.c_str());
    apply_appearance(webview);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(webview));
    return WindowHandle(record);
}

const std::string& WindowHandle::label() const {
    return record_->label;
}

bool WindowHandle::is_open() const {
    return record_->open;
}

namespace {
void post_to(const std::shared_ptr<WindowRecord>& record, std::function<void(WindowRecord&)> fn) {
    App::post_main([record, fn = std::move(fn)] {
        if (record->open && record->window) fn(*record);
    });
}
}  // namespace

void WindowHandle::unminimize() const {
    post_to(record_, [](WindowRecord& r) { gtk_window_deiconify(r.window); });
}

void WindowHandle::show() const {
    post_to(record_, [](WindowRecord& r) { gtk_widget_show(GTK_WIDGET(r.window)); });
}

void WindowHandle::set_focus() const {
    post_to(record_, [](WindowRecord& r) { gtk_window_present(r.window); });
}

void WindowHandle::set_startup_token(std::string token) const {
    post_to(record_, [token = std::move(token)](WindowRecord& r) {
        gtk_window_set_startup_id(r.window, token.c_str());
    });
}

base::Status WindowHandle::navigate(const std::string& url) const {
    if (!record_->open) return base::fail("the window `" + record_->label + "` is closed");
    post_to(record_, [url](WindowRecord& r) { webkit_web_view_load_uri(r.webview, url.c_str()); });
    return {};
}

base::Status WindowHandle::eval(const std::string& script) const {
    if (!record_->open) return base::fail("the window `" + record_->label + "` is closed");
    post_to(record_, [script](WindowRecord& r) { evaluate_in_page(r, script); });
    return {};
}

base::Result<std::string> WindowHandle::url() const {
    if (!record_->open) return base::fail("the window `" + record_->label + "` is closed");
    std::lock_guard lock(record_->url_mutex);
    return record_->current_url;
}

base::Result<bool> WindowHandle::is_focused() const {
    if (!record_->open) return base::fail("the window `" + record_->label + "` is closed");
    return record_->focused.load();
}

void evaluate_in_page(WindowRecord& record, const std::string& script) {
    if (!record.webview) return;
    webkit_web_view_evaluate_javascript(record.webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace shell
