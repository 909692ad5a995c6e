#include <libsoup/soup.h>

#include "base/glib.hpp"
#include "base/text.hpp"
#include "shell/impl.hpp"
#include "shell/js_notice.hpp"

namespace shell {
namespace {

constexpr int kMaxReloadsPerMinute = 3;
constexpr unsigned kMaxRetryDelay = 15;

struct RecoveryTarget {
    App* app;
    std::shared_ptr<WindowRecord> record;
};

// Text for an element of the notice page, with markup characters escaped.
std::string html_escape(const std::string& text) {
    const base::GCharPtr escaped(
        g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
    return escaped.get();
}

// Shows one of the app's own notice pages in place of the page at `uri`; its button
// loads `uri` again.
// `hints`, when there are any, become a list under the message.
void show_notice(App& app, WindowRecord& record, const std::string& uri, const std::string& title,
                 const std::string& message, const std::string& button,
                 const std::vector<std::string>& hints = {}) {
    std::string html(js_notice);
    std::string list;
    if (!hints.empty()) {
        list = "<ul>";
        for (const auto& hint : hints) list += "<li>" + html_escape(hint) + "</li>";
        list += "</ul>";
    }
    html = base::replace_all(html, "{{PRODUCT}}", html_escape(app.context().product_name));
    html = base::replace_all(html, "{{TITLE}}", html_escape(title));
    html = base::replace_all(html, "{{MESSAGE}}", html_escape(message));
    html = base::replace_all(html, "{{HINTS}}", list);
    html = base::replace_all(html, "{{BUTTON}}", html_escape(button));
    // The URL is a JSON string inside a script; "</" is broken up so that the text can
    // never close the script element.
    std::string literal = base::replace_all(base::json_text(nlohmann::json(uri)), "</", "<\\/");
    html = base::replace_all(html, "{{URL_JSON}}", literal);
    record.builtin_pending = true;
    webkit_web_view_load_alternate_html(record.webview, html.c_str(), uri.c_str(), nullptr);
}

// Network failures are the ones a later attempt can cure; certificate problems,
// refusals by policy and cancellations are not offline conditions.
bool is_network_error(GError* error) {
    if (!error) return false;
    if (error->domain == WEBKIT_NETWORK_ERROR)
        return error->code != WEBKIT_NETWORK_ERROR_CANCELLED &&
               error->code != WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST;
    if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
    if (error->domain == G_RESOLVER_ERROR) return true;
    return error->domain == SOUP_SESSION_ERROR;
}

void schedule_retry(App& app, const std::shared_ptr<WindowRecord>& record);

void retry_now(WindowRecord& record) {
    if (record.retry_source) {
        g_source_remove(record.retry_source);
        record.retry_source = 0;
    }
    if (!record.webview || record.offline_uri.empty()) return;
    webkit_web_view_load_uri(record.webview, record.offline_uri.c_str());
}

void schedule_retry(App& app, const std::shared_ptr<WindowRecord>& record) {
    if (record->retry_source) return;
    // Retries back off from 1 s to 15 s; a change of connectivity retries at once.
    record->retry_delay_s =
        record->retry_delay_s == 0 ? 1 : std::min(record->retry_delay_s * 2, kMaxRetryDelay);
    auto* target = new RecoveryTarget{&app, record};
    record->retry_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, record->retry_delay_s,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<RecoveryTarget*>(data);
            c->record->retry_source = 0;
            if (c->record->open) retry_now(*c->record);
            return G_SOURCE_REMOVE;
        },
        target, [](gpointer data) { delete static_cast<RecoveryTarget*>(data); });
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto* target = static_cast<RecoveryTarget*>(data);
    App& app = *target->app;
    const std::string uri = failing_uri ? failing_uri : "";
    auto parsed = url::parse(uri);
    const std::string& origin = app.impl().deployment_origin;
    if (!is_network_error(error) || !parsed || origin.empty() ||
        parsed->origin_serialized() != origin)
        return FALSE;
    target->record->offline_uri = uri;
    show_notice(app, *target->record, uri, "The site cannot be reached",
                "Check your internet connection. The page loads by itself as soon as the site "
                "answers again.",
                "Try again");
    schedule_retry(app, target->record);
    return TRUE;
}

// What is wrong with a certificate, in words, for the line on standard error.
std::string describe_tls_errors(GTlsCertificateFlags errors) {
    static constexpr std::pair<GTlsCertificateFlags, const char*> kTexts[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "it is not signed by a trusted authority"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it was not made for this host"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
        {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
        {G_TLS_CERTIFICATE_REVOKED, "it has been revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "it could not be checked"},
    };
    std::string out;
    for (const auto& [flag, text] : kTexts) {
        if ((errors & flag) == 0) continue;
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out.empty() ? "it could not be checked" : out;
}

// A site whose certificate is not trusted is never shown and never let through: the
// window shows why in plain words and offers only to try again, which checks the
// certificate anew. Nothing that server sent is rendered, since the connection ends
// before any page is requested.
gboolean on_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate*,
                       GTlsCertificateFlags errors, gpointer data) {
    auto* target = static_cast<RecoveryTarget*>(data);
    const std::string uri = failing_uri ? failing_uri : "";
    auto parsed = url::parse(uri);
    const std::string host = parsed && parsed->has_host() ? parsed->host() : uri;
    base::eprintln("Refused the certificate of " + host + ": " + describe_tls_errors(errors));
    show_notice(*target->app, *target->record, uri, "The connection to this site is not private",
                (parsed && parsed->has_host() ? parsed->hostname() : host) +
                    " could not prove that it is the real site, so the page was not opened. "
                    "Someone may be trying to read what you send, or something between you "
                    "and the site gets in the way. Check these, then try again:",
                "Try again",
                {"Are your computer's date and time right?",
                 "Does the network (for example in a hotel or an airport) want you to sign in "
                 "on a page of its own first? Open any website in your browser to see it.",
                 "Does a proxy or security program inspect your connections?"});
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* target = static_cast<RecoveryTarget*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    WindowRecord& record = *target->record;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "it exceeded its memory limit"
                          : "it crashed";
    std::string uri;
    {
        std::lock_guard lock(record.url_mutex);
        uri = record.current_url;
    }
    const gint64 now = g_get_monotonic_time();
    while (!record.crash_reloads.empty() &&
           now - record.crash_reloads.front() > 60 * G_USEC_PER_SEC)
        record.crash_reloads.pop_front();
    if (static_cast<int>(record.crash_reloads.size()) < kMaxReloadsPerMinute && !uri.empty()) {
        record.crash_reloads.push_back(now);
        base::eprintln(std::string("The page's web process ended because ") + why + "; reloading " +
                       uri);
        webkit_web_view_load_uri(record.webview, uri.c_str());
        return;
    }
    base::eprintln(std::string("The page's web process ended because ") + why +
                   "; it ended too often to reload again by itself");
    show_notice(*target->app, record, uri, "This page stopped working",
                "The page ended unexpectedly several times in a row. Reload it to try again.",
                "Reload");
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* target = static_cast<RecoveryTarget*>(data);
    if (available && target->record->open && !target->record->offline_uri.empty())
        retry_now(*target->record);
}

}  // namespace

void note_load_committed(WindowRecord& record) {
    if (record.builtin_pending) {
        record.builtin_pending = false;
        record.showing_builtin = true;
        return;
    }
    record.showing_builtin = false;
    record.offline_uri.clear();
    record.retry_delay_s = 0;
    if (record.retry_source) {
        g_source_remove(record.retry_source);
        record.retry_source = 0;
    }
}

void attach_recovery(App& app, const std::shared_ptr<WindowRecord>& record) {
    base::connect_owning(record->webview, "load-failed", on_load_failed,
                         new RecoveryTarget{&app, record});
    base::connect_owning(record->webview, "load-failed-with-tls-errors", on_tls_errors,
                         new RecoveryTarget{&app, record});
    base::connect_owning(record->webview, "web-process-terminated", on_web_process_terminated,
                         new RecoveryTarget{&app, record});
    // The monitor lives as long as the process; the handler does nothing once the
    // window has closed.
    base::connect_owning(g_network_monitor_get_default(), "network-changed", on_network_changed,
                         new RecoveryTarget{&app, record});
}

}  // namespace shell
