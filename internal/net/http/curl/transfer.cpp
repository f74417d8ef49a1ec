// Each request runs on its own multi handle so that the caller's context can
// interrupt the wait at once (curl_multi_wakeup) instead of at the next poll.
#include "internal/net/http/transfer.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace velto::net::http {

namespace {

constexpr int kPollMs = 1000;

// Process-wide libcurl state: the global initialisation and a share of DNS
// answers and TLS sessions between requests. Idle connections are not
// pooled across requests: libcurl cannot share a connection cache between
// threads.
class CurlGlobal {
 public:
  static CurlGlobal& Get() {
    static CurlGlobal global;
    return global;
  }

  CURLSH* share() const { return share_; }
  bool ok() const { return ok_; }

 private:
  CurlGlobal() {
    ok_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ok_) return;
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Lives until the process ends: requests may still run while static
  // objects are destroyed.
  ~CurlGlobal() = default;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlGlobal*>(user)->locks_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlGlobal*>(user)->locks_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex locks_[kLocks];
  CURLSH* share_ = nullptr;
  bool ok_ = false;
};

ResponseHead readHead(CURL* easy) {
  ResponseHead head;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    head.contentLength = length;
  }
  curl_header* location = nullptr;
  if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location &&
      location->value) {
    head.location = location->value;
  }
  char* target = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
    head.redirectURL = target;
  }
  return head;
}

struct BodySink {
  CURL* easy = nullptr;
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  // Streaming to the caller (Request::onHead, Request::onBody).
  bool streaming = false;
  const std::function<Error(const ResponseHead&)>* onHead = nullptr;
  const std::function<Error(std::string_view)>* onBody = nullptr;
  bool headDone = false;
  Error stopped;  // the caller's reason to stop

  // False when the caller stops the transfer. Never throws: it runs inside
  // libcurl.
  bool deliver(std::string_view data, bool bodyComplete) {
    try {
      if (!headDone) {
        headDone = true;
        if (*onHead) stopped = (*onHead)(readHead(easy));
      }
      if (!stopped && !bodyComplete && *onBody) stopped = (*onBody)(data);
    } catch (const std::exception& e) {
      stopped = Error::New(std::string("response body: ") + e.what());
    } catch (...) {
      stopped = Error::New("response body: unknown failure");
    }
    return !stopped;
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->streaming) {
    return sink->deliver(std::string_view(data, n), false) ? n : 0;
  }
  if (sink->body.size() + n > sink->limit) {
    sink->tooLarge = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// Lets the context wake the poll; the handle is forgotten before it is freed,
// since the context may end on another thread at any moment.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void forget() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Error initFailed() { return Error::New("HTTP client initialisation failed"); }

// The environment variable naming a PEM file of certificate authorities
// trusted besides the system's, shared with the WebSocket client (a private
// rendezvous server's authority). Verification itself is never switched off.
constexpr char kExtraCAFileVariable[] = "VELTO_EXTRA_CA_FILE";

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return Error::New("cannot read " + path);
  return text.str();
}

// The system's bundle followed by the extra authorities, for
// CURLOPT_CAINFO_BLOB (which replaces the bundle file, while libcurl's
// default certificate folder stays in use); nothing without extra ones.
Result<std::optional<std::string>> trustedAuthorities() {
  const char* extra = std::getenv(kExtraCAFileVariable);
  if (!extra || !*extra) return std::optional<std::string>();
  Result<std::string> added = readWholeFile(extra);
  if (!added.ok())
    return Error::New("load extra CA file " + base::Quote(extra) + ": " + added.error().Message());
  std::string bundle;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo) {
    Result<std::string> system = readWholeFile(info->cainfo);
    if (system.ok()) bundle = std::move(*system) + "\n";
  }
  return std::optional<std::string>(bundle + *added);
}

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error err = Error::New("response body exceeds limit");
  return err;
}

Result<Response> Transfer(const Context& ctx, const Request& request) {
  if (Error err = ctx.Err()) return err;
  CurlGlobal& global = CurlGlobal::Get();
  if (!global.ok()) return initFailed();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return initFailed();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return initFailed();
    headers.release();
    headers.reset(next);
  }

  Result<std::optional<std::string>> authorities = trustedAuthorities();
  if (!authorities.ok()) return authorities.error();

  BodySink sink;
  sink.easy = easy.get();
  sink.limit = request.maxBody;
  sink.streaming = request.onHead || request.onBody;
  sink.onHead = &request.onHead;
  sink.onBody = &request.onBody;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  }
  if (request.keepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request.keepAlive.count()));
  }
  if (request.expectContinue.count() > 0) {
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(request.expectContinue.count()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  if (request.shareDNSAndTLS && global.share()) curl_easy_setopt(e, CURLOPT_SHARE, global.share());
  if (*authorities) {
    curl_blob blob{(*authorities)->data(), (*authorities)->size(), CURL_BLOB_NOCOPY};
    if (curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      return Error::New("this TLS library cannot take extra certificate authorities");
    }
  }
  // No CURLOPT_PROXY: libcurl then takes the proxy from the environment
  // (http_proxy, https_proxy, all_proxy, no_proxy).

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return initFailed();
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t subscription = ctx.Done().Subscribe([waker] { waker->wake(); });

  Error failure;
  bool cancelled = false;
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      failure = Error::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (ctx.IsDone()) {
      cancelled = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) {
      failure = Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  ctx.Done().Unsubscribe(subscription);
  waker->forget();

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (cancelled) return ctx.Err();
  if (failure) return failure;
  if (sink.stopped) return sink.stopped;
  if (sink.tooLarge) return ErrBodyTooLarge();
  // Without a connection limit, a libcurl time-out can only be the whole
  // request's.
  if (result == CURLE_OPERATION_TIMEDOUT && request.timeout.count() > 0 &&
      request.connectTimeout.count() == 0) {
    return base::ContextDeadlineExceeded();
  }
  if (result != CURLE_OK) {
    std::string text =
        errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
    if (result == CURLE_PARTIAL_FILE) return Error::WithDetail(std::move(text), IncompleteBody{});
    return Error::New(std::move(text));
  }
  // An answer without a body has not been announced yet.
  if (sink.streaming && !sink.deliver({}, true)) return sink.stopped;
  ResponseHead head = readHead(e);
  return Response{head.status, std::move(sink.body), std::move(head.redirectURL)};
}

}  // namespace velto::net::http
