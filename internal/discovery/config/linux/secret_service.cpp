// The credential key vault on Linux: the Secret Service (GNOME Keyring,
// KWallet and others) on the session bus, through libsecret.
//
// libsecret's calls block until the service answers, and a bus without a
// Secret Service, or one that is stuck, may never answer. Every call here
// runs under a cancellable that a watchdog cancels when the wait is over.
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "internal/discovery/config/credentials_store.h"

namespace velto::discovery {

namespace {

using base::Error;

// The key is found by the schema and this one attribute, whose value names
// what the secret is for.
constexpr char kPurposeAttribute[] = "purpose";
constexpr char kPurpose[] = "credentials-at-rest-key";
constexpr char kLabel[] = "Velto credentials key";

const SecretSchema* KeySchema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};  // the attribute list ends at the first unnamed entry
    made.name = "org.velto.Credentials";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

GHashTable* KeyAttributes() {
  return secret_attributes_build(KeySchema(), kPurposeAttribute, kPurpose, nullptr);
}

// Cancels a GCancellable when the wait is over, unless the call finished
// first. Owns its watchdog thread and joins it when destroyed.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds wait)
      : thread([this, cancellable, wait] {
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, wait, [this] { return done; })) g_cancellable_cancel(cancellable);
        }) {}

  ~Watchdog() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;  // last: started once the fields it uses exist
};

// One bounded conversation with the Secret Service: the bus, the service
// and then one request, all under one cancellable and one watchdog, on a
// main context of its own so that nothing the bus delivers later lands in
// a context someone else runs.
class Conversation {
 public:
  explicit Conversation(std::chrono::milliseconds wait)
      : context(g_main_context_new(), &g_main_context_unref),
        cancellable(G_CANCELLABLE(g_cancellable_new()), &g_object_unref),
        watchdog(cancellable.get(), wait) {
    g_main_context_push_thread_default(context.get());
  }

  ~Conversation() {
    if (service != nullptr) g_object_unref(service);
    if (bus != nullptr) g_object_unref(bus);
    // Whatever the bus queued on the context is dropped with it.
    g_main_context_pop_thread_default(context.get());
  }

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  base::Result<std::optional<CredentialKey>> Lookup() {
    if (Error err = open()) return err;
    GHashTable* attributes = KeyAttributes();
    GError* gerror = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(service, KeySchema(), attributes, cancellable.get(), &gerror);
    g_hash_table_unref(attributes);
    if (value == nullptr) {
      if (gerror == nullptr) return std::optional<CredentialKey>();
      return failure("look up the credential key", gerror);
    }
    if (gerror != nullptr) g_error_free(gerror);
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    auto key = DecodeCredentialKey(std::string_view(text, length));
    secret_value_unref(value);
    if (!key.ok()) return base::Errorf("Secret Service: %w", key.error());
    return std::optional<CredentialKey>(*key);
  }

  Error Store(const CredentialKey& key) {
    if (Error err = open()) return err;
    std::string text = EncodeCredentialKey(key);
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    // The value holds its own copy; this one is not left in freed memory.
    OPENSSL_cleanse(text.data(), text.size());
    GHashTable* attributes = KeyAttributes();
    GError* gerror = nullptr;
    gboolean stored =
        secret_service_store_sync(service, KeySchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  kLabel, value, cancellable.get(), &gerror);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (!stored) return failure("store the credential key", gerror);
    if (gerror != nullptr) g_error_free(gerror);
    return Error();
  }

 private:
  Error open() {
    GError* gerror = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), &gerror);
    if (bus == nullptr) return failure("connect to the session bus", gerror);
    // The shared session connection would end the whole process when the
    // bus goes away; a remote-desktop host must outlive the desktop session.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // A proxy of our own rather than libsecret's shared one, released after
    // the request: nothing keeps listening to the service between calls.
    service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                       cancellable.get(), &gerror);
    if (service == nullptr) return failure("open the Secret Service", gerror);
    return Error();
  }

  // "Secret Service: what: reason", the reason being the wait when the
  // watchdog ended the call. Takes gerror.
  Error failure(const char* what, GError* gerror) {
    std::string reason = g_cancellable_is_cancelled(cancellable.get()) ? "no answer in time"
                         : gerror != nullptr                           ? gerror->message
                                                                       : "failed";
    if (gerror != nullptr) g_error_free(gerror);
    return Error::New(std::string("Secret Service: ") + what + ": " + reason);
  }

  std::unique_ptr<GMainContext, void (*)(GMainContext*)> context;
  // Destroyed after the watchdog, its one other user (reverse order).
  std::unique_ptr<GCancellable, void (*)(gpointer)> cancellable;
  Watchdog watchdog;
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
};

class SecretServiceVault final : public CredentialKeyVault {
 public:
  explicit SecretServiceVault(std::chrono::milliseconds wait) : wait(wait) {}

  base::Result<std::optional<CredentialKey>> LookupKey() override {
    try {
      return Conversation(wait).Lookup();
    } catch (const std::system_error& e) {  // no thread for the watchdog
      return Error::New(std::string("Secret Service: ") + e.what());
    }
  }

  Error StoreKey(const CredentialKey& key) override {
    try {
      return Conversation(wait).Store(key);
    } catch (const std::system_error& e) {  // no thread for the watchdog
      return Error::New(std::string("Secret Service: ") + e.what());
    }
  }

  std::string Name() const override { return "Secret Service"; }

 private:
  std::chrono::milliseconds wait;
};

}  // namespace

std::unique_ptr<CredentialKeyVault> OpenSystemCredentialKeyVault(std::chrono::milliseconds wait) {
  // Without an address GLib would try to start a bus (dbus-launch, which
  // needs X and can hang): a session without a bus has no Secret Service.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return nullptr;
  return std::make_unique<SecretServiceVault>(wait);
}

}  // namespace velto::discovery
