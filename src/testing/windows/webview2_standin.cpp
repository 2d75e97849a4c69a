// Test-only: the stand-in WebView2 loader DLL (see webview2_standin.h). It is
// built only with the tests and never installed beside the program.

#include "testing/windows/webview2_standin.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows/com.h"
#include "platform/windows/webview2.h"
#include "platform/windows/wide_text.h"

using namespace platform::webview2;
using platform::wide_text::narrow;
using platform::windows::ComPtr;

namespace {

// Holds one line per recorded call, in the order the calls came in. Reading the log leaves it as
// it is; only tessal_standin_reset empties it.
std::vector<std::string> calls;
// Completions waiting for the message loop, oldest first. later() adds at the back and each timer
// tick takes at most one from the front.
std::deque<std::function<void()>> pending;
// Goes up in the Fake constructor and down in its destructor. A reset leaves it alone, so an
// object still held from an earlier test stays in the count.
std::atomic<int> live_objects{0};
// Completion handlers running now (inside a later() task).
int handlers_running = 0;
// Set by tessal_standin_reset and read on each environment request. A request does not use it up,
// so it applies to every later request until the next reset.
int mode = platform::webview2_standin::READY;

void record(std::string call) { calls.push_back(std::move(call)); }

// Runs `work` from the thread's message loop, as the runtime completes its
// asynchronous calls.
void later(std::function<void()> work) {
  // Each task gets a timer of its own, but a timer is not tied to its task: whichever fires first
  // runs the front of the queue, so completions keep the order in which they were queued.
  pending.push_back(std::move(work));
  // With no window, SetTimer picks a fresh timer id and DispatchMessage calls the callback. A
  // timer callback is a plain function pointer, so the lambda can capture nothing and the work has
  // to travel through the queue.
  SetTimer(nullptr, 0, 1, [](HWND, UINT, UINT_PTR timer, DWORD) {
    // Windows timers repeat until killed. Killing this one before the work runs also keeps it from
    // firing again if the work pumps messages itself.
    KillTimer(nullptr, timer);
    // A reset empties the queue without killing the timers already set, so a tick can find nothing
    // to do.
    if (pending.empty()) return;
    // The task leaves the queue before it runs, so a handler may queue more work or pump messages
    // without the same task being run twice.
    auto work = std::move(pending.front());
    pending.pop_front();
    // A counter rather than a flag, because a handler that pumps messages can let a second task
    // run inside the first: the count goes 1, 2, 1, 0 and stays above zero until the outer one
    // ends.
    ++handlers_running;
    work();
    --handlers_running;
  });
}

// WebView2 hands strings to the caller, who frees them with CoTaskMemFree, so the copy must come
// from CoTaskMemAlloc. The size includes the terminator: L"GET" takes 4 characters, 8 bytes.
// Returns null when the allocation fails.
LPWSTR copy_text(const std::wstring& text) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// The result is the full length even when less was copied: a 10-byte text with a capacity of 4
// copies 4 bytes and returns 10. A null `out` copies nothing and only measures.
std::size_t copy_out(const std::string& text, char* out, std::size_t capacity) {
  if (out != nullptr) std::memcpy(out, text.data(), std::min(capacity, text.size()));
  return text.size();
}

// A handler that does not answer QueryInterface for its own interface is a
// fault the real runtime may trip over.
void check_handler(IUnknown* handler, const IID& iid, const char* name) {
  // Problems are only written to the call log; nothing is returned, so the calling method carries
  // on and a test sees the fault as a line in the log.
  if (handler == nullptr) {
    record(std::string("null handler: ") + name);
    return;
  }
  IUnknown* same = nullptr;
  if (FAILED(handler->QueryInterface(iid, reinterpret_cast<void**>(&same))) || same == nullptr) {
    record(std::string("bad handler: ") + name);
    return;
  }
  // A successful QueryInterface added a reference; this gives it back, so the check leaves the
  // handler's count unchanged.
  same->Release();
}

// Common base of the fakes. Counting here, rather than in each class, makes
// tessal_standin_live_objects cover them all, including the short-lived event arguments.
template <class Interface>
class Fake : public platform::windows::ComObject<Interface> {
 public:
  explicit Fake(const IID& iid) : platform::windows::ComObject<Interface>(iid) { ++live_objects; }
  ~Fake() override { --live_objects; }
};

// Overrides an interface method the fakes do not support, which is needed because a class with a
// pure virtual method left over cannot be created. A call leaves "unexpected <method>" in the log,
// returns E_NOTIMPL and does not write to the out parameters.
#define NOT_USED(method, ...)                              \
  HRESULT STDMETHODCALLTYPE method(__VA_ARGS__) override { \
    record("unexpected " #method);                         \
    return E_NOTIMPL;                                      \
  }

// BOOL is an int, so any nonzero value, not just TRUE, is logged as 1.
std::string on_off(BOOL value) { return value ? "1" : "0"; }

// Stores no values: a setting written here becomes a log line and changes nothing in how the other
// fakes behave.
class FakeSettings : public Fake<ICoreWebView2Settings> {
 public:
  FakeSettings() : Fake(IID_ICoreWebView2Settings) {}
  NOT_USED(get_IsScriptEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override {
    return put("IsScriptEnabled", v);
  }
  NOT_USED(get_IsWebMessageEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    return put("IsWebMessageEnabled", v);
  }
  NOT_USED(get_AreDefaultScriptDialogsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override {
    return put("AreDefaultScriptDialogsEnabled", v);
  }
  NOT_USED(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    return put("IsStatusBarEnabled", v);
  }
  NOT_USED(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    return put("AreDevToolsEnabled", v);
  }
  NOT_USED(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("AreDefaultContextMenusEnabled", v);
  }
  NOT_USED(get_AreHostObjectsAllowed, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    return put("AreHostObjectsAllowed", v);
  }
  NOT_USED(get_IsZoomControlEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override {
    return put("IsZoomControlEnabled", v);
  }
  NOT_USED(get_IsBuiltInErrorPageEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override {
    return put("IsBuiltInErrorPageEnabled", v);
  }

 private:
  // For example, put("IsZoomControlEnabled", FALSE) logs "put_IsZoomControlEnabled(0)".
  static HRESULT put(const char* name, BOOL value) {
    record(std::string("put_") + name + "(" + on_off(value) + ")");
    return S_OK;
  }
};

// Keeps the response as finished text in public members, so FakeView::request can read it directly
// while the COM getters stay unsupported.
class FakeResponse : public Fake<ICoreWebView2WebResourceResponse> {
 public:
  FakeResponse(std::string head, std::string body)
      : Fake(IID_ICoreWebView2WebResourceResponse), head(std::move(head)), body(std::move(body)) {}
  NOT_USED(get_Content, IStream**)
  NOT_USED(put_Content, IStream*)
  NOT_USED(get_Headers, ICoreWebView2HttpResponseHeaders**)
  NOT_USED(get_StatusCode, int*)
  NOT_USED(put_StatusCode, int)
  NOT_USED(get_ReasonPhrase, LPWSTR*)
  NOT_USED(put_ReasonPhrase, LPCWSTR)

  std::string head;
  std::string body;
};

class FakeRequest : public Fake<ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::wstring uri)
      : Fake(IID_ICoreWebView2WebResourceRequest), uri_(std::move(uri)) {}
  // Each call allocates a new copy, which then belongs to the caller.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copy_text(uri_);
    return S_OK;
  }
  NOT_USED(put_Uri, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = copy_text(L"GET");
    return S_OK;
  }
  NOT_USED(put_Method, LPCWSTR)
  NOT_USED(get_Content, IStream**)
  NOT_USED(put_Content, IStream*)
  NOT_USED(get_Headers, ICoreWebView2HttpRequestHeaders**)

 private:
  std::wstring uri_;
};

// Carries one request to the handlers and brings their response back. It owns a reference to the
// request and, once one is set, to the response.
class FakeRequestArgs : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeRequestArgs(std::wstring uri)
      : Fake(IID_ICoreWebView2WebResourceRequestedEventArgs), request_(new FakeRequest(uri)) {}
  ~FakeRequestArgs() override {
    request_->Release();
    if (response != nullptr) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    // The caller receives a reference of its own and releases it; the one held in request_ lasts
    // until the destructor.
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  NOT_USED(get_Response, ICoreWebView2WebResourceResponse**)
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // The new value is referenced before the old one is released, so setting the same response
    // twice cannot destroy it in between. When several responses are set, the last one stays.
    if (value != nullptr) value->AddRef();
    if (response != nullptr) response->Release();
    // The cast is unchecked, so the value must be a response made by
    // FakeEnvironment::CreateWebResourceResponse. Null is allowed and clears the response.
    response = static_cast<FakeResponse*>(value);
    return S_OK;
  }
  NOT_USED(GetDeferral, ICoreWebView2Deferral**)
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  }

  FakeResponse* response = nullptr;

 private:
  FakeRequest* request_;
};

// One object is passed to all navigation handlers in turn, so a later handler can read through
// get_Cancel what an earlier one set, and the last write decides.
class FakeNavigationArgs : public Fake<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigationArgs(std::wstring uri)
      : Fake(IID_ICoreWebView2NavigationStartingEventArgs), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copy_text(uri_);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_IsRedirected, BOOL*)
  NOT_USED(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  NOT_USED(get_NavigationId, UINT64*)

  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
};

// Shared by all handlers of one event, like the navigation arguments: `handled` keeps the last
// value written and starts as FALSE.
class FakeNewWindowArgs : public Fake<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit FakeNewWindowArgs(std::wstring uri)
      : Fake(IID_ICoreWebView2NewWindowRequestedEventArgs), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copy_text(uri_);
    return S_OK;
  }
  NOT_USED(put_NewWindow, ICoreWebView2*)
  NOT_USED(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(GetDeferral, ICoreWebView2Deferral**)
  NOT_USED(get_WindowFeatures, ICoreWebView2WindowFeatures**)

  BOOL handled = FALSE;

 private:
  std::wstring uri_;
};

// Represents a message the page posted as a string, so TryGetWebMessageAsString succeeds for
// whatever text the test supplies, including an empty one.
class FakeMessageArgs : public Fake<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessageArgs(std::wstring source, std::wstring text)
      : Fake(IID_ICoreWebView2WebMessageReceivedEventArgs),
        source_(std::move(source)),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = copy_text(source_);
    return S_OK;
  }
  NOT_USED(get_WebMessageAsJson, LPWSTR*)
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = copy_text(text_);
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring text_;
};

class FakeView;
// How the exports reach the view. It holds no reference, so it does not keep the view alive; the
// view's constructor sets it and its destructor clears it.
FakeView* current_view = nullptr;

// The add_ methods store the desktop's handlers, and request, navigation, new_window and message
// later call them in the order of registration. Those four run directly inside the test's call,
// not through later(), so they do not count as a completion.
class FakeView : public Fake<ICoreWebView2> {
 public:
  FakeView() : Fake(IID_ICoreWebView2) { current_view = this; }
  ~FakeView() override {
    // If view B was created after view A, destroying A must leave B current. Destroying B sets the
    // pointer to null even if A still exists.
    if (current_view == this) current_view = nullptr;
    settings_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    record("get_Settings");
    settings_->AddRef();
    *settings = settings_;
    return S_OK;
  }
  NOT_USED(get_Source, LPWSTR*)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Only logged: no page loads and the NavigationStarting handlers do not run. A test raises
    // that event itself with tessal_standin_navigation.
    record("Navigate(" + narrow(uri) + ")");
    return S_OK;
  }
  NOT_USED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    record("add_NavigationStarting");
    check_handler(handler, IID_ICoreWebView2NavigationStartingEventHandler, "NavigationStarting");
    navigation_.push_back(ComPtr<ICoreWebView2NavigationStartingEventHandler>::share(handler));
    // The token is a fixed number per event, not per registration, so two handlers of the same
    // event get the same one. The matching remove_ method is unsupported.
    token->value = 1;
    return S_OK;
  }
  NOT_USED(remove_NavigationStarting, EventRegistrationToken)
  NOT_USED(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_ContentLoading, EventRegistrationToken)
  NOT_USED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_SourceChanged, EventRegistrationToken)
  NOT_USED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_HistoryChanged, EventRegistrationToken)
  NOT_USED(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_NavigationCompleted, EventRegistrationToken)
  NOT_USED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationStarting, EventRegistrationToken)
  NOT_USED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationCompleted, EventRegistrationToken)
  NOT_USED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_ScriptDialogOpening, EventRegistrationToken)
  NOT_USED(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_PermissionRequested, EventRegistrationToken)
  NOT_USED(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_ProcessFailed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    const std::string text = narrow(script);
    // The log shows the kind of script instead of its text: one that mentions window.__TESSAL__ is
    // logged as "bridge", anything else as "other".
    record("AddScriptToExecuteOnDocumentCreated(" +
           std::string(text.find("window.__TESSAL__") != std::string::npos ? "bridge" : "other") +
           ")");
    check_handler(handler, IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                  "AddScriptToExecuteOnDocumentCreated");
    auto held =
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
    // The lambda carries the handler pointer along until the message loop runs the task, after
    // this method has returned. Each script gets the same id.
    later([held] { held->Invoke(S_OK, L"script-1"); });
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    record("ExecuteScript(" + narrow(script) + ")");
    // The handler is optional here. Without one, the call is logged and no completion is queued.
    if (handler != nullptr) {
      auto held = ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
      // The script is never run, so the result is the JSON text "null" whatever the script says.
      later([held] { held->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  NOT_USED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
           ICoreWebView2CapturePreviewCompletedHandler*)
  NOT_USED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    record("PostWebMessageAsJson(" + narrow(json) + ")");
    return S_OK;
  }
  NOT_USED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    record("add_WebMessageReceived");
    check_handler(handler, IID_ICoreWebView2WebMessageReceivedEventHandler, "WebMessageReceived");
    messages_.push_back(ComPtr<ICoreWebView2WebMessageReceivedEventHandler>::share(handler));
    token->value = 2;
    return S_OK;
  }
  NOT_USED(remove_WebMessageReceived, EventRegistrationToken)
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
           ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    record("add_NewWindowRequested");
    check_handler(handler, IID_ICoreWebView2NewWindowRequestedEventHandler, "NewWindowRequested");
    new_windows_.push_back(ComPtr<ICoreWebView2NewWindowRequestedEventHandler>::share(handler));
    token->value = 3;
    return S_OK;
  }
  NOT_USED(remove_NewWindowRequested, EventRegistrationToken)
  NOT_USED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_DocumentTitleChanged, EventRegistrationToken)
  NOT_USED(get_DocumentTitle, LPWSTR*)
  NOT_USED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
  NOT_USED(OpenDevToolsWindow)
  NOT_USED(add_ContainsFullScreenElementChanged,
           ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  NOT_USED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    record("add_WebResourceRequested");
    check_handler(handler, IID_ICoreWebView2WebResourceRequestedEventHandler,
                  "WebResourceRequested");
    resources_.push_back(ComPtr<ICoreWebView2WebResourceRequestedEventHandler>::share(handler));
    token->value = 4;
    return S_OK;
  }
  NOT_USED(remove_WebResourceRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    record("AddWebResourceRequestedFilter(" + narrow(uri) + ", " + std::to_string(context) + ")");
    // The address is copied, so the caller's string may go away. The resource context is logged
    // but plays no part when request() matches addresses.
    filters_.emplace_back(uri);
    return S_OK;
  }
  NOT_USED(RemoveWebResourceRequestedFilter, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
  NOT_USED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_WindowCloseRequested, EventRegistrationToken)

  // What the runtime does for a request of the page: only addresses a filter
  // matches ("*" at the end of a filter matches any rest) reach the handlers.
  std::string request(const std::wstring& uri) {
    bool filtered = false;
    for (const std::wstring& filter : filters_) {
      const bool wildcard = !filter.empty() && filter.back() == L'*';
      const std::wstring stem = wildcard ? filter.substr(0, filter.size() - 1) : filter;
      if (wildcard ? uri.rfind(stem, 0) == 0 : uri == filter) filtered = true;
    }
    // An empty result means no filter matched; a request that reached the handlers and got no
    // response reads "unanswered" instead.
    if (!filtered) return {};
    auto* args = new FakeRequestArgs(uri);
    for (const auto& handler : resources_) handler->Invoke(this, args);
    std::string answer = args->response != nullptr
                             ? args->response->head + "\n\n" + args->response->body
                             : std::string("unanswered");
    // Must come after the answer is built, since destroying the arguments releases the response
    // the text is read from.
    args->Release();
    return answer;
  }

  // Raises only the starting event and reports the decision; no load follows. The flag is read
  // before the release, which may destroy the arguments.
  int navigation(const std::wstring& uri) {
    auto* args = new FakeNavigationArgs(uri);
    for (const auto& handler : navigation_) handler->Invoke(this, args);
    const int cancelled = args->cancel ? 1 : 0;
    args->Release();
    return cancelled;
  }

  int new_window(const std::wstring& uri) {
    auto* args = new FakeNewWindowArgs(uri);
    for (const auto& handler : new_windows_) handler->Invoke(this, args);
    const int handled = args->handled ? 1 : 0;
    args->Release();
    return handled;
  }

  // Delivers the message whatever was written to IsWebMessageEnabled, as the settings are only
  // logged.
  void message(const std::wstring& source, const std::wstring& text) {
    auto* args = new FakeMessageArgs(source, text);
    for (const auto& handler : messages_) handler->Invoke(this, args);
    args->Release();
  }

 private:
  // Created with the view and released in its destructor; every get_Settings call returns this
  // same object.
  FakeSettings* settings_ = new FakeSettings();
  std::vector<ComPtr<ICoreWebView2NavigationStartingEventHandler>> navigation_;
  std::vector<ComPtr<ICoreWebView2NewWindowRequestedEventHandler>> new_windows_;
  std::vector<ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> messages_;
  std::vector<ComPtr<ICoreWebView2WebResourceRequestedEventHandler>> resources_;
  std::vector<std::wstring> filters_;
};

// Creates its view along with itself and holds one reference to it. A caller that took its own
// through get_CoreWebView2 can keep the view alive after the controller is gone.
class FakeController : public Fake<ICoreWebView2Controller> {
 public:
  FakeController() : Fake(IID_ICoreWebView2Controller) {}
  ~FakeController() override { view_->Release(); }

  NOT_USED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record("put_IsVisible(" + on_off(visible) + ")");
    return S_OK;
  }
  NOT_USED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Logs the size, not the position: left 10, top 20, right 810, bottom 620 gives
    // "put_Bounds(800x600)".
    record("put_Bounds(" + std::to_string(bounds.right - bounds.left) + "x" +
           std::to_string(bounds.bottom - bounds.top) + ")");
    return S_OK;
  }
  NOT_USED(get_ZoomFactor, double*)
  NOT_USED(put_ZoomFactor, double)
  NOT_USED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_ZoomFactorChanged, EventRegistrationToken)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    record("MoveFocus");
    return S_OK;
  }
  NOT_USED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_MoveFocusRequested, EventRegistrationToken)
  NOT_USED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_GotFocus, EventRegistrationToken)
  NOT_USED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_LostFocus, EventRegistrationToken)
  NOT_USED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_AcceleratorKeyPressed, EventRegistrationToken)
  NOT_USED(get_ParentWindow, HWND*)
  NOT_USED(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Only logged: the view and its handlers stay until their references are released, so the
    // exports can still reach them after Close.
    record("Close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    record("get_CoreWebView2");
    view_->AddRef();
    *view = view_;
    return S_OK;
  }

 private:
  FakeView* view_ = new FakeView();
};

class FakeEnvironment : public Fake<ICoreWebView2Environment> {
 public:
  FakeEnvironment() : Fake(IID_ICoreWebView2Environment) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The log tells whether the parent was a live window at the time of the call, not which one.
    record(std::string("CreateCoreWebView2Controller(") + (IsWindow(parent) ? "window" : "none") +
           ")");
    check_handler(handler, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                  "CreateCoreWebView2Controller");
    auto held = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    later([held] {
      // Made inside the task, so the controller and its view do not exist, or count as live, until
      // the message loop delivers the completion.
      auto* controller = new FakeController();
      held->Invoke(S_OK, controller);
      // Drops the creating reference. A handler that wants to keep the controller must add its own
      // during Invoke; otherwise the controller is destroyed here.
      controller->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    std::string body;
    if (content != nullptr) {
      char buffer[4096];
      ULONG read = 0;
      // At the end of a stream Read may still report success, so it is the zero byte count that
      // ends the loop. Reading starts at the stream's current position, and a null stream gives an
      // empty body.
      while (SUCCEEDED(content->Read(buffer, sizeof(buffer), &read)) && read > 0) {
        body.append(buffer, read);
      }
    }
    std::string head = std::to_string(status) + " " + narrow(reason);
    std::string lines = narrow(headers);
    // Turns header line ends into plain newlines. With status 200, reason "OK" and headers "A:
    // 1\r\nB: 2", the head becomes "200 OK\nA: 1\nB: 2"; with no headers it is just "200 OK".
    for (std::size_t at; (at = lines.find("\r\n")) != std::string::npos;)
      lines.replace(at, 2, "\n");
    if (!lines.empty()) head += "\n" + lines;
    *response = new FakeResponse(std::move(head), std::move(body));
    return S_OK;
  }
  NOT_USED(get_BrowserVersionString, LPWSTR*)
  NOT_USED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_NewBrowserVersionAvailable, EventRegistrationToken)
};

}  // namespace

extern "C" {

// Entry point for the desktop and start of the chain: the environment it delivers creates the
// controller, which owns the view, and the first two each arrive through a queued completion.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record("CreateCoreWebView2EnvironmentWithOptions(" +
         std::string(browser_folder == nullptr ? "" : "browser folder, ") +
         "data=" + narrow(user_data_folder) + (options != nullptr ? ", options" : "") + ")");
  // The returned NO_RUNTIME is an HRESULT, not the Mode value compared beside it, which is visible
  // only with its namespace. The attempt is already logged, and the handler is neither checked nor
  // called.
  if (mode == platform::webview2_standin::NO_RUNTIME) return NO_RUNTIME;
  check_handler(handler, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                "CreateCoreWebView2EnvironmentWithOptions");
  auto held = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  // Decided when the request is made and captured by value, so the completion does not look at
  // `mode` again.
  const bool fails = mode == platform::webview2_standin::ENVIRONMENT_FAILS;
  later([held, fails] {
    if (fails) {
      held->Invoke(NO_RUNTIME, nullptr);
      return;
    }
    auto* environment = new FakeEnvironment();
    held->Invoke(S_OK, environment);
    environment->Release();
  });
  return S_OK;
}

// Call before each scenario. Dropping the queue means completions still waiting are never
// delivered. The current view, its handlers and the live object count are not touched.
__declspec(dllexport) void tessal_standin_reset(int next_mode) {
  mode = next_mode;
  calls.clear();
  pending.clear();
}

// Each call is followed by a newline, the last one included, so an empty result means nothing was
// recorded.
__declspec(dllexport) std::size_t tessal_standin_calls(char* out, std::size_t capacity) {
  std::string text;
  for (const std::string& call : calls) text += call + "\n";
  return copy_out(text, out, capacity);
}

// Every call runs the handlers anew, so measuring with a null `out` and then calling again raises
// the request twice. Returns 0 without a view, the same as when no filter matches.
__declspec(dllexport) std::size_t
    tessal_standin_request(const wchar_t* uri, char* out, std::size_t capacity) {
  if (current_view == nullptr) return 0;
  return copy_out(current_view->request(uri), out, capacity);
}

// Returns -1 when no view exists, so a test can tell that apart from 0, a navigation that was let
// through.
__declspec(dllexport) int tessal_standin_navigation(const wchar_t* uri) {
  return current_view == nullptr ? -1 : current_view->navigation(uri);
}

__declspec(dllexport) int tessal_standin_new_window(const wchar_t* uri) {
  return current_view == nullptr ? -1 : current_view->new_window(uri);
}

// Without a view the message is dropped and nothing tells the caller; check for a view first if
// delivery matters.
__declspec(dllexport) void tessal_standin_message(const wchar_t* source, const wchar_t* text) {
  if (current_view != nullptr) current_view->message(source, text);
}

__declspec(dllexport) int tessal_standin_live_objects() { return live_objects; }

// Covers only work started by later(). Handlers run through the request, navigation, new window
// and message exports report 0, unless the export is itself called during a completion.
__declspec(dllexport) int tessal_standin_in_completion() { return handlers_running > 0 ? 1 : 0; }

}  // extern "C"
