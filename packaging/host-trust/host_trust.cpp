// A GIO module that the AppImage carries next to the bundled GnuTLS module. It registers a TLS
// backend that does everything through the bundled GnuTLS backend, except that its default
// certificate database is the host's certificate authorities wherever the host's distribution
// keeps them.
//
// The bundled GnuTLS was built on Debian: its system trust is the file
// /etc/ssl/certs/ca-certificates.crt and the PKCS #11 trust modules that the host's p11-kit
// configuration names, resolved against Debian's module folder. That covers Debian, Ubuntu and
// Arch, but on Fedora, RHEL or openSUSE neither the file nor the module folder exists and every
// site would be refused. Those distributions extract the same p11-kit trust configuration into
// a bundle file of their own; this backend uses that file there. It never carries a list of its
// own. The module is loaded only by the bundled GLib, which the app points at the bundled module
// folder (linux/bundled_tls.cpp); the engine's network process, which makes the TLS connections,
// inherits that.
#include <gio/gio.h>

#include <array>

namespace {

// The bundle files of the distributions' trust configurations, in order. The first is the
// bundled GnuTLS's own compiled-in file; where it exists GnuTLS's system trust is used as it is,
// PKCS #11 trust modules included.
constexpr std::array<const char*, 5> kAuthorityFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora's extraction target itself
    "/etc/ssl/cert.pem",                                  // Alpine, Void
};

// The backend every call goes to: the bundled GnuTLS one, or GIO's own stand-in (which refuses
// every connection with a clear error) when the GnuTLS module is missing. The type getters of
// the backend interface take no instance, so the one instance lives here.
GTlsBackend* inner_backend = nullptr;

struct OlvexHostTrustBackend {
    GObject parent;
    GMutex lock;
    GTlsDatabase* database;
};

struct OlvexHostTrustBackendClass {
    GObjectClass parent_class;
};

void olvex_host_trust_backend_iface_init(GTlsBackendInterface* iface);

// Dynamic type: the type belongs to the module that GIO loaded, as GIO requires of modules.
G_DEFINE_DYNAMIC_TYPE_EXTENDED(OlvexHostTrustBackend, olvex_host_trust_backend, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_TLS_BACKEND,
                                                             olvex_host_trust_backend_iface_init))

GTlsBackend* find_inner_backend() {
    GIOExtensionPoint* point = g_io_extension_point_lookup(G_TLS_BACKEND_EXTENSION_POINT_NAME);
    for (const char* name : {"gnutls", "dummy"}) {
        GIOExtension* extension = g_io_extension_point_get_extension_by_name(point, name);
        if (extension == nullptr) continue;
        GType type = g_io_extension_get_type(extension);
        if (type != G_TYPE_INVALID) return G_TLS_BACKEND(g_object_new(type, nullptr));
    }
    return nullptr;
}

void olvex_host_trust_backend_init(OlvexHostTrustBackend* self) {
    g_mutex_init(&self->lock);
    // GIO creates the default backend once, while it holds its own lock on the defaults; the
    // GnuTLS backend is created directly so that nothing here asks GIO for the default again.
    if (inner_backend == nullptr) inner_backend = find_inner_backend();
}

void olvex_host_trust_backend_finalize(GObject* object) {
    auto* self = reinterpret_cast<OlvexHostTrustBackend*>(object);
    g_clear_object(&self->database);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(olvex_host_trust_backend_parent_class)->finalize(object);
}

void olvex_host_trust_backend_class_init(OlvexHostTrustBackendClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = olvex_host_trust_backend_finalize;
}

void olvex_host_trust_backend_class_finalize(OlvexHostTrustBackendClass*) {}

GTlsDatabase* host_database() {
    for (const char* file : kAuthorityFiles) {
        if (!g_file_test(file, G_FILE_TEST_IS_REGULAR)) continue;
        if (file == kAuthorityFiles[0]) break;
        GError* error = nullptr;
        auto* database = static_cast<GTlsDatabase*>(
            g_initable_new(g_tls_backend_get_file_database_type(inner_backend), nullptr, &error,
                           "anchors", file, nullptr));
        if (database != nullptr) return database;
        // An unreadable bundle is reported once and the next place is tried; the connection
        // then fails with the ordinary certificate error rather than trusting anything.
        g_printerr("AppImage: cannot read the certificate authorities in %s: %s\n", file,
                   error->message);
        g_error_free(error);
    }
    // GIO holds its lock on the default database while it asks this backend, so the GnuTLS
    // backend's own database is asked for directly rather than through GIO's public call.
    return G_TLS_BACKEND_GET_INTERFACE(inner_backend)->get_default_database(inner_backend);
}

gboolean supports_tls(GTlsBackend*) {
    return inner_backend != nullptr && g_tls_backend_supports_tls(inner_backend);
}

gboolean supports_dtls(GTlsBackend*) {
    return inner_backend != nullptr && g_tls_backend_supports_dtls(inner_backend);
}

GType certificate_type() {
    return inner_backend ? g_tls_backend_get_certificate_type(inner_backend) : G_TYPE_INVALID;
}

GType client_connection_type() {
    return inner_backend ? g_tls_backend_get_client_connection_type(inner_backend) : G_TYPE_INVALID;
}

GType server_connection_type() {
    return inner_backend ? g_tls_backend_get_server_connection_type(inner_backend) : G_TYPE_INVALID;
}

GType file_database_type() {
    return inner_backend ? g_tls_backend_get_file_database_type(inner_backend) : G_TYPE_INVALID;
}

GType dtls_client_connection_type() {
    return inner_backend ? g_tls_backend_get_dtls_client_connection_type(inner_backend)
                         : G_TYPE_INVALID;
}

GType dtls_server_connection_type() {
    return inner_backend ? g_tls_backend_get_dtls_server_connection_type(inner_backend)
                         : G_TYPE_INVALID;
}

GTlsDatabase* default_database(GTlsBackend* backend) {
    auto* self = reinterpret_cast<OlvexHostTrustBackend*>(backend);
    if (inner_backend == nullptr) return nullptr;
    g_mutex_lock(&self->lock);
    if (self->database == nullptr) self->database = host_database();
    GTlsDatabase* database =
        self->database ? G_TLS_DATABASE(g_object_ref(self->database)) : nullptr;
    g_mutex_unlock(&self->lock);
    return database;
}

void olvex_host_trust_backend_iface_init(GTlsBackendInterface* iface) {
    iface->supports_tls = supports_tls;
    iface->supports_dtls = supports_dtls;
    iface->get_certificate_type = certificate_type;
    iface->get_client_connection_type = client_connection_type;
    iface->get_server_connection_type = server_connection_type;
    iface->get_file_database_type = file_database_type;
    iface->get_dtls_client_connection_type = dtls_client_connection_type;
    iface->get_dtls_server_connection_type = dtls_server_connection_type;
    iface->get_default_database = default_database;
}

}  // namespace

// The module's entry points, looked up by name when GIO loads the module.
extern "C" G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
    olvex_host_trust_backend_register_type(G_TYPE_MODULE(module));
    // Above the GnuTLS backend's priority, so that GIO chooses this one by default.
    g_io_extension_point_implement(G_TLS_BACKEND_EXTENSION_POINT_NAME,
                                   olvex_host_trust_backend_get_type(), "olvex-host-trust", 200);
}

extern "C" G_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}

extern "C" G_MODULE_EXPORT char** g_io_module_query() {
    char* points[] = {const_cast<char*>(G_TLS_BACKEND_EXTENSION_POINT_NAME), nullptr};
    return g_strdupv(points);
}
