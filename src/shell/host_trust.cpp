/*
 * Makes its own TLS connection to a page host, with the configured root as the only trust
 * database, and allows the certificate it receives in the web context. One heap-allocated `Check`
 * carries the state of a run and has a single owner at a time: `attempt` releases it to GIO,
 * `on_connected` takes it back, and `retry_or_give_up` parks it in a timer for the next attempt. A
 * run ends in `finish`, which reports the result and frees the `Check`.
 */
#include "shell/host_trust.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "store/log.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::shell";
constexpr int kAttempts = 6;
constexpr guint kRetrySeconds = 5;

struct Check {
  WebKitWebContext* context = nullptr;  // a reference of our own
  HostTrust trust;
  std::string name;  // the host without its port: what the web view matches certificates by
  guint16 port = 443;
  GTlsDatabase* database = nullptr;
  int attempt = 0;
  std::function<void(bool)> done;

  ~Check() {
    if (database) g_object_unref(database);
    if (context) g_object_unref(context);
  }
};

void attempt(std::unique_ptr<Check> check);

void finish(std::unique_ptr<Check> check, bool allowed) {
  if (check->done) check->done(allowed);
}

void retry_or_give_up(std::unique_ptr<Check> check, const char* why) {
  // `attempt` has already counted the try that just failed, so the sixth failure gives up: five
  // retries, with 25 seconds of timer waits between them.
  if (check->attempt >= kAttempts) {
    klog::warn(kTarget, "{}: not trusted ({}); its resources will not load", check->trust.host, why);
    return finish(std::move(check), false);
  }
  // The timer owns the `Check` until it fires; the callback wraps the pointer again before
  // anything else and removes the source, so the pointer is claimed once.
  g_timeout_add_seconds(
      kRetrySeconds,
      [](gpointer data) -> gboolean {
        attempt(std::unique_ptr<Check>(static_cast<Check*>(data)));
        return G_SOURCE_REMOVE;
      },
      check.release());
}

// The handshake trusts the deployment's root alone: a certificate that does not chain to it, has
// expired or names another host fails here.
void on_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection, gpointer data) {
  // The client emits this signal at several stages. The database must be set at this one, just
  // before the handshake; otherwise the certificate would be judged by the default roots.
  if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CONNECTION(connection)) return;
  g_tls_connection_set_database(G_TLS_CONNECTION(connection), static_cast<Check*>(data)->database);
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Check> check(static_cast<Check*>(data));
  GError* error = nullptr;
  GSocketConnection* connection = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
  // Drops the reference that `attempt` got when it created the client.
  g_object_unref(source);
  if (!connection) {
    const std::string why = error ? error->message : "no connection";
    g_clear_error(&error);
    return retry_or_give_up(std::move(check), why.c_str());
  }
  // The client hands the TLS connection back wrapped in a TCP one.
  GIOStream* stream = G_IS_TCP_WRAPPER_CONNECTION(connection)
                          ? g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(connection))
                          : G_IO_STREAM(connection);
  GTlsCertificate* certificate =
      G_IS_TLS_CONNECTION(stream) ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream)) : nullptr;
  // The certificate belongs to the connection, so it is handed over before the connection is
  // released; afterwards the pointer is only tested for null.
  if (certificate) webkit_web_context_allow_tls_certificate_for_host(check->context, certificate, check->name.c_str());
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  if (!certificate) return retry_or_give_up(std::move(check), "no certificate");
  klog::info(kTarget, "{}: certificate trusted through {}", check->trust.host, check->trust.root_pem.string());
  finish(std::move(check), true);
}

void attempt(std::unique_ptr<Check> check) {
  ++check->attempt;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  g_socket_client_set_timeout(client, 10);
  g_signal_connect(client, "event", G_CALLBACK(on_event), check.get());
  // Copied out because `check.release()` in the call below may be evaluated before the other
  // arguments, leaving `check` null.
  const std::string host = check->name;
  const guint16 port = check->port;
  g_socket_client_connect_to_host_async(client, host.c_str(), port, nullptr, on_connected, check.release());
}

}  // namespace

void trust_host_certificate(WebKitWebContext* context, HostTrust trust, std::function<void(bool)> done) {
  auto check = std::make_unique<Check>();
  check->context = WEBKIT_WEB_CONTEXT(g_object_ref(context));
  check->done = std::move(done);
  check->name = trust.host;
  // "localhost:8443" gives the name "localhost" and port 8443; without a colon the whole text is
  // the name and the port stays 443.
  if (const auto colon = trust.host.rfind(':'); colon != std::string::npos) {
    check->name = trust.host.substr(0, colon);
    check->port = static_cast<guint16>(std::stoul(trust.host.substr(colon + 1)));
  }
  check->trust = std::move(trust);
  GError* error = nullptr;
  check->database = g_tls_file_database_new(check->trust.root_pem.c_str(), &error);
  // An unreadable root is not retried, and `done` then runs before this function returns.
  if (!check->database) {
    klog::warn(kTarget, "{}: cannot read {}: {}", check->trust.host, check->trust.root_pem.string(),
               error ? error->message : "unknown error");
    g_clear_error(&error);
    return finish(std::move(check), false);
  }
  attempt(std::move(check));
}

}  // namespace shell
