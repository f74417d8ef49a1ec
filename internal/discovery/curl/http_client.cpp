// libcurl behind HTTPClient. Each request runs on its own multi handle so
// that the caller's context can interrupt the wait at once
// (curl_multi_wakeup) rather than at the next poll timeout.
#include "internal/discovery/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velto::discovery {

namespace {

// Upper bound for one wait in curl_multi_poll. Cancellation does not depend on it, since Waker
// cuts the wait short.
constexpr int kPollMs = 1000;

// libcurl is initialised on the first request, once even with concurrent callers; a failure is
// remembered and fails later requests too.
bool CurlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct BodySink {
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
};

// Collects the body up to and including the limit: with limit 10 and 8 bytes held, a chunk of 2 is
// taken and one of 3 is refused whole. The flag lets Do tell this stop from other write errors.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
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
  // Held during the wakeup as well, so forget cannot return while another thread is still using
  // the handle. A wake after forget does nothing.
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

}  // namespace

const base::Error& ErrResponseTooLarge() {
  static const base::Error err = base::Error::New("server response exceeds size limit");
  return err;
}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& parent, const HTTPRequest& request) const {
  if (base::Error err = parent.Err()) return err;
  if (!CurlReady()) return base::Error::New("HTTP client initialisation failed");
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    cancel();
    return base::Error::New("HTTP client initialisation failed");
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // Returns the head of the list, or null on failure with the old list untouched and still owned
    // by headers.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) {
      cancel();
      return base::Error::New("HTTP client initialisation failed");
    }
    // From the second header on, next is the pointer already held. Calling reset without release
    // first would free the list just extended.
    headers.release();
    headers.reset(next);
  }

  BodySink sink;
  sink.limit = maxBody_;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy this body, so request must outlive the transfer. The explicit size
    // below lets a body with NUL bytes go out whole.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // A redirect is handed to the caller with its 3xx status and is not followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  // No CURLOPT_PROXY: libcurl then takes the proxy from the environment
  // (http_proxy, https_proxy, all_proxy, no_proxy).

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    cancel();
    return base::Error::New("HTTP client initialisation failed");
  }
  // Shared with the callback, so a notification that is already running still finds a live Waker.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t subscription = ctx.Done().Subscribe([waker] { waker->wake(); });

  base::Error failure;
  bool ended = false;
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      failure = base::Error::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    // Looked at after the transfer had its turn, so a request that has just finished is returned
    // even if the context ended at the same moment.
    if (ctx.IsDone()) {
      ended = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) {
      failure = base::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  // Both steps come before multi is freed at the end of the function; forget covers a callback
  // that had already started.
  ctx.Done().Unsubscribe(subscription);
  waker->forget();

  CURLcode result = CURLE_OK;
  int pending = 0;
  // Has to happen before the easy handle is removed, since its messages do not survive that.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);
  // Read before cancel, which would itself end ctx and hide the real cause.
  base::Error ctxErr = ctx.Err();
  cancel();

  // The order decides which cause is reported. An oversized body also shows up as
  // CURLE_WRITE_ERROR, so tooLarge is tested before result.
  if (ended) return ctxErr;
  if (failure) return failure;
  if (sink.tooLarge) return ErrResponseTooLarge();
  if (result == CURLE_OPERATION_TIMEDOUT) return base::ContextDeadlineExceeded();
  if (result != CURLE_OK) {
    // The handle's own text is more specific; the general one stands in when libcurl left the
    // buffer empty.
    return base::Error::New(errorText[0] != '\0' ? std::string(errorText)
                                                 : std::string(curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status is not an Error here: a 404 comes back as a response with its body.
  return HTTPResponse{static_cast<int>(status), std::move(sink.body)};
}

}  // namespace velto::discovery
