// The Secret Service store of keychain.h (libsecret). Every call runs against a deadline: a
// watchdog cancels the call's GCancellable when the keyring has not answered in time.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/keychain.h"

namespace platform {

namespace {

// Applies to each Deadline, not to a whole operation: store() uses two in a row, so it can wait
// about 10 seconds.
constexpr int kCallMs = 5000;

// The generic schema, matched on the two attributes alone, so items written by other tools with
// the same attributes are the same item.
const SecretSchema* schema() {
  // Static because callers receive a pointer to it. The entry with a null name ends the attribute
  // list.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A GCancellable cancelled after `ms` unless the scope ends first.
class Deadline {
 public:
  explicit Deadline(int ms) : cancellable_(g_cancellable_new()) {
    // The thread starts in the constructor body, after the other members are initialised, so it
    // never sees an unready mutex or flag. The predicate covers both spurious wakeups and a done_
    // set before the wait begins; wait_for returns false only when time ran out with done_ still
    // false.
    watchdog_ = std::thread([this, ms] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  // The order matters: set the flag under the lock so the wakeup cannot be missed, notify, join,
  // and only then release the cancellable, which the watchdog may use until it has ended.
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Takes ownership of `error`: the message is copied before the error is freed, so the caller must
// not use the pointer again. Null is accepted and gives the generic text.
std::string takeError(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown keyring error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether the default collection of `service` exists and is unlocked; the error text otherwise.
std::optional<std::string> defaultCollectionProblem(SecretService* service, int ms) {
  Deadline deadline(ms);
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
  // A null collection without an error means the lookup worked but no collection has the default
  // alias.
  if (collection == nullptr) return error != nullptr ? takeError(error) : std::string("no default collection");
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return std::string("the default collection is locked");
  return std::nullopt;
}

// Holds one reference to the service, taken over from makeSecretServiceKeychain and released on
// destruction. The password calls find the service themselves; service_ serves only for the
// collection check in store().
class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(SecretService* service) : service_(service) {}
  ~SecretServiceKeychain() override { g_object_unref(service_); }

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    // The copies supply the terminating null that the C interface needs and a string_view does not
    // promise.
    const std::string s(service), a(account);
    Deadline deadline(kCallMs);
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the final nullptr ends the list. A
    // missing item, an error and a timeout all yield a null secret, so the caller sees no
    // difference between them.
    gchar* secret = secret_password_lookup_sync(schema(), deadline.get(), &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
    if (secret == nullptr) return std::nullopt;
    // Copied first, because the library's buffer has to go back through secret_password_free.
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  std::optional<KeychainError> store(std::string_view service, std::string_view account,
                                     std::string_view secret) override {
    // Checked before each store, since the collection may have been locked or removed after the
    // probe. This gives the `open` kind, while a failure of the store call itself gives `write`.
    if (auto problem = defaultCollectionProblem(service_, kCallMs))
      return KeychainError{KeychainError::Kind::open, *problem};
    const std::string s(service), a(account), value(secret);
    // The text keyring tools show for the item, such as "mail (bob)" for service "mail" and
    // account "bob". Lookups go by the attributes, not by this label.
    const std::string label = s + " (" + a + ")";
    Deadline deadline(kCallMs);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   deadline.get(), &error, "service", s.c_str(), "account", a.c_str(),
                                                   nullptr);
    if (!ok) return KeychainError{KeychainError::Kind::write, takeError(error)};
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }

  void remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    Deadline deadline(kCallMs);
    GError* error = nullptr;
    // The result is dropped because the interface ignores both a missing item and a failure; the
    // error is still freed.
    secret_password_clear_sync(schema(), deadline.get(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
  }

  std::string describe() const override { return "secret service"; }

 private:
  SecretService* service_;
};

}  // namespace

// The probe has two steps, each with its own deadline of `probe_ms`, so the default of 3000 can
// take about 6 seconds before the caller falls back.
std::unique_ptr<Keychain> makeSecretServiceKeychain(int probe_ms) {
  SecretService* service = nullptr;
  {
    Deadline deadline(probe_ms);
    GError* error = nullptr;
    service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
    if (error != nullptr) g_error_free(error);
  }
  if (service == nullptr) return nullptr;
  // Any returned text means the store is unusable. The reason is discarded, and the reference is
  // released here because no keychain object will own it.
  if (defaultCollectionProblem(service, probe_ms)) {
    g_object_unref(service);
    return nullptr;
  }
  return std::make_unique<SecretServiceKeychain>(service);
}

}  // namespace platform
