// The HTTP client on libcurl, shared by the Linux and Windows trees. Each send
// makes and frees its own easy handle and the multi handle that drives it (so
// that a cancellation can wake the transfer), so no handle outlives a call and
// the global clean-up at exit never races one.

#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <curl/curl.h>

#include "platform/internet_settings.h"
#include "platform/internet_settings_proxy.h"

namespace platform {

namespace {

// Initialises libcurl once for the process and cleans it up at exit.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    // Clean-up is paired only with an initialisation that succeeded.
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

// The local static is built on the first call, and other threads calling meanwhile wait for it. A
// failed initialisation is kept and reported to later calls, not tried again.
const CurlGlobal& curl_global() {
  static CurlGlobal global;
  return global;
}

// The sizes are compared first so that b is not read past its end. The casts matter because
// std::tolower is undefined for negative char values, which non-ASCII bytes can be.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's text, so it lives no longer than that text. It also strips the
// CR LF that libcurl leaves on header lines.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A colon marks an IPv6 address: "2001:db8::1" becomes "[2001:db8::1]", which keeps its colons
// apart from those between host, port and address. The address must come without brackets, or they
// are doubled.
std::string bracketed_if_v6(const std::string& address) {
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

// Owns a curl_slist. libcurl keeps only the pointer it is given for such lists, so a guard must
// outlive the transfer that uses it.
class SlistGuard {
 public:
  SlistGuard() = default;
  ~SlistGuard() { curl_slist_free_all(list_); }
  SlistGuard(const SlistGuard&) = delete;
  SlistGuard& operator=(const SlistGuard&) = delete;

  bool append(const std::string& text) {
    // libcurl copies the text. On failure it returns null and leaves the old list as it was, so
    // list_ is overwritten only on success and the earlier entries are still freed.
    curl_slist* next = curl_slist_append(list_, text.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Drives one easy handle through a multi handle of its own, which a
// cancellation can wake from another thread (curl_multi_wakeup).
class MultiGuard {
 public:
  explicit MultiGuard(CURL* easy) : easy_(easy), handle_(curl_multi_init()) {
    // False both when the multi handle could not be made and when the easy handle could not join
    // it; ready() reports either as one failure.
    added_ = handle_ != nullptr && curl_multi_add_handle(handle_, easy_) == CURLM_OK;
  }
  ~MultiGuard() {
    // The easy handle has to leave before the multi handle is freed. It is borrowed: the EasyGuard
    // in send() frees it later.
    if (added_) curl_multi_remove_handle(handle_, easy_);
    if (handle_ != nullptr) curl_multi_cleanup(handle_);
  }
  MultiGuard(const MultiGuard&) = delete;
  MultiGuard& operator=(const MultiGuard&) = delete;

  bool ready() const { return added_; }
  CURLM* get() const { return handle_; }

 private:
  CURL* easy_;
  CURLM* handle_;
  bool added_ = false;
};

// Frees the easy handle on each way out of send(), early error returns included.
class EasyGuard {
 public:
  EasyGuard() : handle_(curl_easy_init()) {}
  ~EasyGuard() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  EasyGuard(const EasyGuard&) = delete;
  EasyGuard& operator=(const EasyGuard&) = delete;

  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

// State shared with the curl callbacks during one exchange.
struct Exchange {
  // Both callbacks are borrowed from the caller of send(), which returns only after the transfer
  // has ended.
  const HeadCallback* on_head = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  HttpResponseHead head;
  // True from a status line to the blank line that ends its head.
  bool in_head = false;
  // Once set, further header lines are taken for trailers. send() also reads it to tell a complete
  // head from a response that broke off.
  bool head_reported = false;
  // Marks a stop the caller asked for, which libcurl itself reports as a write error.
  bool skipped = false;
  // The caller's own error, kept here because libcurl passes back only a code.
  std::optional<Error> callback_error;
};

// Parses "HTTP/1.1 404 Not Found" (or "HTTP/2 404").
void parse_status_line(std::string_view line, HttpResponseHead& head) {
  // Starting from an empty head keeps the headers of an interim response out of the final one.
  head = HttpResponseHead{};
  const std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return;
  std::string_view rest = line.substr(first_space + 1);
  const std::size_t second_space = rest.find(' ');
  // Without a second space the length is npos and the rest of the line is taken: "HTTP/2 404"
  // gives "404" and no phrase.
  const std::string_view code_text = rest.substr(0, second_space);
  // Stays 0 when the text is not a number. on_header_line() then passes over the head as it does
  // an interim one, because 0 is below 200.
  int code = 0;
  std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  head.status_code = code;
  if (second_space != std::string_view::npos) {
    head.reason_phrase = std::string(trim(rest.substr(second_space + 1)));
  }
}

// libcurl calls this once for each header line, with text that is not NUL-terminated. Returning
// anything but the full length aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (exchange->head_reported) return length;  // trailers after the body
  const std::string_view line(data, length);
  // Tested before in_head, because a new status line may follow the blank line that closed an
  // interim head.
  if (line.rfind("HTTP/", 0) == 0) {
    parse_status_line(trim(line), exchange->head);
    exchange->in_head = true;
    return length;
  }
  if (!exchange->in_head) return length;
  const std::string_view content = trim(line);
  // The line that ends a head is a bare CR LF, which trims to nothing.
  if (content.empty()) {
    exchange->in_head = false;
    // Interim heads (100 Continue, 103 Early Hints) precede the real one.
    if (exchange->head.status_code < 200 && exchange->head.status_code != 101) return length;
    // Status 101 gets here too, since no further HTTP/1.1 head follows a protocol switch.
    exchange->head_reported = true;
    Result<BodyAction> action = (*exchange->on_head)(exchange->head);
    if (!action) {
      exchange->callback_error = std::move(action.error());
      return 0;
    }
    // Returning 0 is the way to stop libcurl early; the flag lets send() turn the resulting write
    // error into success.
    if (*action == BodyAction::Skip) {
      exchange->skipped = true;
      return 0;
    }
    return length;
  }
  // Looks at the raw line, because the trimmed content has lost its leading blank. "X-Note: one"
  // followed by "  two" gives the value "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !exchange->head.headers.empty()) {
    // An obsolete folded continuation of the previous header's value.
    exchange->head.headers.back().second += " ";
    exchange->head.headers.back().second += content;
    return length;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return length;
  exchange->head.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                      std::string(trim(content.substr(colon + 1))));
  return length;
}

// Hands each piece of the body on as it arrives, without collecting it. The view is valid only
// during the call.
size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  // Zero is the full length here, so libcurl sees no error, and on_chunk is not bothered with an
  // empty piece.
  if (length == 0) return 0;
  Result<void> accepted = (*exchange->on_chunk)(std::string_view(data, length));
  if (!accepted) {
    // The 0 returned next falls short of the length and aborts the transfer; send() then returns
    // this error in place of libcurl's generic one.
    exchange->callback_error = std::move(accepted.error());
    return 0;
  }
  return length;
}

// Runs the transfer to its end as curl_easy_perform would, except that
// `cancel` firing ends it at once: true then, and `code` is left alone.
bool perform(CURL* handle, const base::Cancellation* cancel, CURLcode& code) {
  MultiGuard multi(handle);
  if (!multi.ready()) {
    code = CURLE_OUT_OF_MEMORY;
    return false;
  }
  CURLM* driver = multi.get();
  // Declared after the multi guard and so destroyed before it: the registration is gone by the
  // time the handle its callback uses is freed.
  base::Cancellation::Registration waking;
  // curl_multi_wakeup is made to be called from another thread while this one sits in
  // curl_multi_poll.
  if (cancel != nullptr) waking = cancel->on_cancel([driver] { curl_multi_wakeup(driver); });
  for (;;) {
    // Checked after registering, so a cancellation from before the call is seen as well. One that
    // fires between this check and the poll is not lost: the wake-up makes the next poll return at
    // once.
    if (cancel != nullptr && cancel->cancelled()) return true;
    int running = 0;
    CURLMcode step = curl_multi_perform(driver, &running);
    if (step == CURLM_OK && running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(driver, &left);
      // The result is copied out now because the message is no longer valid once the guard removes
      // the easy handle.
      code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
      return false;
    }
    // Waits for the sockets, curl's next timer, or the wake-up.
    if (step == CURLM_OK) step = curl_multi_poll(driver, nullptr, 0, 1000, nullptr);
    // Covers a failure of either the perform or the poll step. Failures of the transfer itself,
    // such as a refused connection, arrive through the message above.
    if (step != CURLM_OK) {
      code = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
      return false;
    }
  }
}

// libcurl does not fill the buffer for every error; when it is empty, the general text for the
// code stands in.
Error curl_error(CURLcode code, const char* buffer) {
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = curl_easy_strerror(code);
  return Error{std::move(text)};
}

// Keeps no curl handle between calls, so each send opens its own connection.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<InternetSettingsStore> system_proxy_settings)
      : system_proxy_settings_(std::move(system_proxy_settings)) {}

  Result<void> send(const HttpRequest& request, const HeadCallback& on_head,
                    const ChunkCallback& on_chunk) override;

 private:
  // May be null; ProxyMode::System then leaves the choice to libcurl and its environment
  // variables.
  std::shared_ptr<InternetSettingsStore> system_proxy_settings_;
};

// Builds the lists, sets the options, runs the transfer and then sorts out how it ended. It blocks
// throughout, and the callbacks run inside it on the calling thread.
Result<void> CurlHttpClient::send(const HttpRequest& request, const HeadCallback& on_head,
                                  const ChunkCallback& on_chunk) {
  EasyGuard easy;
  CURL* handle = easy.get();
  if (handle == nullptr) return Error{"could not create an HTTP transfer"};

  // Zeroed so that an empty text means libcurl wrote no message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Exchange exchange;
  exchange.on_head = &on_head;
  exchange.on_chunk = &on_chunk;

  // These lists are declared at this level because they must stay alive until perform() has
  // returned.
  SlistGuard headers;
  SlistGuard resolve;
  SlistGuard connect_to;
  bool lists_ok = true;
  for (const HttpHeader& header : request.headers) {
    // After one failed append the later ones are skipped, and a single check below reports it.
    lists_ok = lists_ok && headers.append(header.first + ": " + header.second);
  }
  // Curl's own "Expect: 100-continue" would add a round trip to uploads.
  lists_ok = lists_ok && headers.append("Expect:");
  for (const HostPin& pin : request.pins) {
    // A pin without addresses has no effect; the host is then looked up as usual.
    if (pin.addresses.empty()) continue;
    const std::string port = std::to_string(pin.port);
    // Only the first address is used, as such an entry names one target:
    // "[2001:db8::1]:443:[2001:db8::2]:443".
    if (!pin.host.empty() && pin.host.front() == '[') {
      // Curl's address cache takes no IPv6 literal as a name, so the literal's
      // connections are sent to the pinned address instead.
      lists_ok = lists_ok && connect_to.append(pin.host + ":" + port + ":" +
                                               bracketed_if_v6(pin.addresses.front()) + ":" + port);
      continue;
    }
    std::string entry = pin.host + ":" + port + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      if (i > 0) entry += ",";
      entry += bracketed_if_v6(pin.addresses[i]);
    }
    lists_ok = lists_ok && resolve.append(entry);
  }
  if (!lists_ok) return Error{"out of memory while preparing the request"};

  const auto set = [&](CURLcode code) { return code == CURLE_OK; };
  // Stays false after the first refused option, and the later ones are then not tried.
  bool ok = true;
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer));
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
  // libcurl may be built with other schemes, such as file; a URL using one fails here.
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A redirect is reported to the caller like any other response, with its Location header in the
  // head.
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  // Without this, a proxy's "200" reply to CONNECT would reach on_header_line() and be reported as
  // the head of the response.
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line));
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange));
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data));
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange));
  ok = ok && set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
  if (!request.user_agent.empty()) {
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str()));
  }
  // Limits the whole transfer, including the body and the time spent in the callbacks. Zero or
  // less leaves libcurl's default, which is no overall limit.
  if (request.timeout.count() > 0) {
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                                    static_cast<long>(request.timeout.count())));
  }
  switch (request.proxy_mode) {
    case ProxyMode::None:
      // An empty proxy turns off the configured one, and "*" exempts every host
      // from the proxy environment variables.
      ok = ok && set(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
      ok = ok && set(curl_easy_setopt(handle, CURLOPT_NOPROXY, "*"));
      break;
    case ProxyMode::System: {
      if (!system_proxy_settings_) break;
      // Read now, not when the client was made: the user (or a connect) may
      // have changed the settings since.
      const ProxyChoice choice = choose_internet_settings_proxy(
          read_internet_proxy_settings(*system_proxy_settings_), request.url);
      // Both proxy options stay unset, so libcurl reads the proxy environment variables itself.
      if (choice.kind == ProxyChoice::Kind::Environment) break;
      if (curl_easy_setopt(handle, CURLOPT_PROXY, choice.proxy.c_str()) != CURLE_OK) {
        // Not quoted: the user's entry may hold credentials.
        return Error{"the HTTP library refused the system proxy address"};
      }
      ok = ok && set(curl_easy_setopt(handle, CURLOPT_NOPROXY, choice.no_proxy.c_str()));
      break;
    }
    case ProxyMode::Explicit:
      if (curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy_url.c_str()) != CURLE_OK) {
        return Error{"unsupported proxy address: " + request.proxy_url};
      }
      // An empty list set explicitly overrides the no_proxy environment variable, so no host goes
      // round the chosen proxy.
      ok = ok && set(curl_easy_setopt(handle, CURLOPT_NOPROXY, ""));
      break;
  }
  if (resolve.get() != nullptr) {
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get()));
  }
  if (connect_to.get() != nullptr) {
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get()));
  }
  if (!request.local_address.empty()) {
    // The "host!" prefix makes libcurl read the text as an address or host name and not try it as
    // an interface name.
    const std::string interface_text = "host!" + request.local_address;
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_INTERFACE, interface_text.c_str()));
  }
  if (request.method == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST alone would leave libcurl waiting for a body that
    // does not come.
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
  } else if (request.method != "GET" || !request.body.empty()) {
    // Changes only the method word; the fields set below make libcurl send the request as it would
    // a POST, even with an empty body. A GET that has a body takes this path too.
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    // Without an explicit size libcurl would measure the body with strlen and cut it at the first
    // NUL byte.
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(request.body.size())));
    // Not copied by libcurl, unlike the string options above: the request's body must stay
    // unchanged until the transfer ends.
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
  }
  if (!ok) return Error{"the HTTP library refused a request option"};

  CURLcode code = CURLE_OK;
  // The order of these checks matters. A stop from a callback also comes back as a libcurl error,
  // so the callback's error and the skip are looked at before the code.
  if (perform(handle, request.cancel, code)) return Error{base::CANCELLED};
  if (exchange.callback_error) return std::move(*exchange.callback_error);
  if (exchange.skipped) return {};
  if (code != CURLE_OK) return curl_error(code, error_buffer);
  if (!exchange.head_reported) return Error{"the response ended without a complete head"};
  return {};
}

}  // namespace

// The first match wins when a header is repeated, and the value is returned as a copy.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (equals_ignoring_case(header.first, name)) return header.second;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  const std::optional<std::string> value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, length);
  // The whole value must be a number that fits: "12abc" stops early and a value above 64 bits
  // gives an error, and both count as no length.
  if (error != std::errc() || stop != end) return std::nullopt;
  return length;
}

Result<std::unique_ptr<HttpClient>> make_http_client() {
  return make_http_client(make_system_proxy_settings_store());
}

Result<std::unique_ptr<HttpClient>> make_http_client(
    std::shared_ptr<InternetSettingsStore> system_proxy_settings) {
  // Checked before a client is made, so no send runs on a library that failed to initialise.
  const CURLcode code = curl_global().code();
  if (code != CURLE_OK) {
    return Error{std::string("HTTP library initialisation failed: ") + curl_easy_strerror(code)};
  }
  return std::unique_ptr<HttpClient>(
      std::make_unique<CurlHttpClient>(std::move(system_proxy_settings)));
}

// Gives "404 Not Found" for 404, and just "299" for 299, which has no phrase in the table.
std::string status_with_phrase(int status_code) {
  const std::string_view phrase = canonical_reason_phrase(status_code);
  if (phrase.empty()) return std::to_string(status_code);
  return std::to_string(status_code) + " " + std::string(phrase);
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view canonical_reason_phrase(int status_code) {
  switch (status_code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An empty view marks an unlisted code; status_with_phrase() relies on it to leave out the
    // space.
    default:
      return {};
  }
}

}  // namespace platform
