#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "core/engine/sidecar.h"
#include "core/engine/sidecar_internal.h"
#include "platform/http_client.h"
#include "runtime/services.h"

namespace core::sidecar {
namespace {

using base::runtime::Task;

// With no secret the request carries no Authorization header at all, rather than a bearer value
// with nothing after it.
std::vector<platform::HttpHeader> controller_headers(const std::string& secret) {
  if (secret.empty()) return {};
  return {{"Authorization", "Bearer " + secret}};
}

}  // namespace

std::string status_text(int code) {
  const std::string_view phrase = platform::canonical_reason_phrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

std::string SidecarLock::clash_api_base() const {
  return fmt::format("http://127.0.0.1:{}", CLASH_API_PORT.load());
}

// Any HTTP answer is a success here, a 401 or 500 included; an error means that the send itself
// failed. The caller has to judge the code, which stays 0 if the send succeeds without delivering
// a head.
Result<int> controller_status(platform::HttpClient& client, std::uint16_t port,
                              std::chrono::milliseconds timeout, const std::string& secret) {
  platform::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/configs", port);
  request.headers = controller_headers(secret);
  request.timeout = timeout;
  request.proxy_mode = platform::ProxyMode::None;
  int status = 0;
  Result<void> sent = client.send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        status = head.status_code;
        return platform::BodyAction::Skip;
      },
      [](std::string_view) -> Result<void> { return {}; });
  if (!sent) return sent.error();
  return status;
}

Task<Result<void>> SidecarManager::switch_proxy(base::AppHandle app,
                                                std::shared_ptr<const SidecarLock> lock,
                                                std::string server_id,
                                                std::chrono::milliseconds timeout) {
  const base::Services& services = app.services();
  Result<std::unique_ptr<platform::HttpClient>> made = services.make_http_client();
  if (!made) co_return Error{"Failed to build HTTP client: " + made.error().message};
  std::shared_ptr<platform::HttpClient> client = std::move(*made);

  platform::HttpRequest request;
  request.method = "PUT";
  request.url = lock->clash_api_base() + "/proxies/proxy-out";
  request.headers = controller_headers(lock->CLASH_API_SECRET.get());
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = base::json::to_compact(base::json::Value{{"name", server_id}});
  request.timeout = timeout;
  request.proxy_mode = platform::ProxyMode::None;

  struct Answer {
    int status = 0;
    std::string body;
    Result<void> sent;
  };
  // The lambda refers to locals in this coroutine's frame, so the frame must outlast the blocking
  // call.
  Answer answer = co_await services.runtime().run_blocking([&client, &request] {
    Answer out;
    out.sent = client->send(
        request,
        [&out](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
          out.status = head.status_code;
          // A 2xx reply needs no body; any other is read, because its text goes into the error
          // message.
          if (head.status_code >= 200 && head.status_code <= 299) {
            return platform::BodyAction::Skip;
          }
          return platform::BodyAction::Read;
        },
        [&out](std::string_view chunk) -> Result<void> {
          out.body.append(chunk);
          return {};
        });
    return out;
  });
  // Status 0 means that no response head came. The send error gives the reason if there is one.
  if (answer.status == 0) {
    co_return Error{"PUT /proxies request failed: " +
                    (answer.sent ? std::string("no response") : answer.sent.error().message)};
  }
  // The status is judged before `sent`, so a 2xx head counts as switched even if the send failed
  // afterwards.
  if (answer.status >= 200 && answer.status <= 299) co_return Result<void>{};
  // A body that could not be read whole counts as empty; the engine ends its
  // JSON replies with a line end, which the message leaves out.
  const std::string body = answer.sent ? base::utf8::to_lossy(answer.body) : std::string();
  co_return Error{fmt::format("PUT /proxies returned {}: {}", status_text(answer.status),
                              base::unicode::trim_white_space(body))};
}

}  // namespace core::sidecar
