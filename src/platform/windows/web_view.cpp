/*
 * Runs the desktop on Win32: a message loop with a task queue, a main window that hosts a WebView2
 * page, and the tray icon. Win32Desktop::start prepares COM, a message-only window and the
 * WebView2 loader, and has to succeed before a window is created. WebViewHost then starts up
 * through a chain of completions: environment, controller, settings and handlers, start script,
 * navigation. Afterwards page requests and messages arrive in its handlers, and PageOrigin
 * translates their addresses. The two classes share a DesktopContext, through which a late
 * start-up failure reaches the user and ends the loop.
 */
#include "platform/web_view.h"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <objbase.h>
#include <shlwapi.h>

#include "base/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/com.h"
#include "platform/windows/desktop.h"
#include "platform/windows/gui.h"
#include "platform/windows/tray_icon.h"
#include "platform/windows/webview2.h"
#include "platform/windows/wide_text.h"

#ifndef TESSAL_DEVELOPER_TOOLS
// Unless the build defines it otherwise, the developer tools are off in default_desktop_services.
#define TESSAL_DEVELOPER_TOOLS 0
#endif

namespace platform::windows {
namespace {

using namespace platform::webview2;
using wide_text::narrow;
using wide_text::widen;

constexpr std::string_view LOG_TARGET = "tessal_lib::platform::web_view";
constexpr wchar_t LOOP_WINDOW_CLASS[] = L"TessalDesktopLoop";
// These three private messages go to the loop window, where Win32Desktop::procedure handles them
// on the loop's thread.
constexpr UINT RUN_TASKS = WM_APP + 1;
constexpr UINT END_LOOP = WM_APP + 2;
constexpr UINT TELL_USER = WM_APP + 3;
// The exit code of a program whose framework could not be built.
constexpr int FRAMEWORK_FAILED = 101;

constexpr char NO_RUNTIME_MESSAGE[] =
    "This program needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
    "computer.\n\nInstall the WebView2 Runtime from Microsoft, then start the program again.";

// A completion or event handler whose Invoke runs `body`. An exception never
// crosses into the runtime: it becomes E_FAIL.
template <class Interface, class... Args>
class Callback final : public ComObject<Interface> {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> body)
      : ComObject<Interface>(iid), body_(std::move(body)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return body_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  std::function<HRESULT(Args...)> body_;
};

// Reads the argument types off an interface's Invoke, so callback() needs just the interface and a
// lambda. An Invoke(HRESULT, LPCWSTR), for example, gives Callback<Interface, HRESULT, LPCWSTR>.
template <class Method>
struct CallbackOf;
template <class Interface, class... Args>
struct CallbackOf<HRESULT (Interface::*)(Args...)> {
  using type = Callback<Interface, Args...>;
};

template <class Interface, class Body>
ComPtr<Interface> callback(const IID& iid, Body body) {
  using Type = typename CallbackOf<decltype(&Interface::Invoke)>::type;
  return ComPtr<Interface>::take(new Type(iid, std::move(body)));
}

// A text the runtime allocated (CoTaskMemAlloc), as UTF-8; freed here.
std::string take_text(LPWSTR text) {
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

bool has_origin(std::string_view address, std::string_view origin) {
  if (origin.empty() || address.substr(0, origin.size()) != origin) return false;
  return address.size() == origin.size() ||
         std::string_view("/?#").find(address[origin.size()]) != std::string_view::npos;
}

// "scheme://host[:port]" of an absolute address; empty for anything else.
std::string origin_of(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const std::size_t host_end = address.find_first_of("/?#", scheme_end + 3);
  if (host_end == scheme_end + 3) return {};
  return std::string(address.substr(0, host_end));
}

// WebView2 serves no custom scheme of its own: a page of the caller's origin
// "<scheme>://<host>" is shown from the plain http origin
// "http://<scheme>.<host>" (a ".localhost" name never leaves the machine),
// answered through the resource filter. The caller sees only its own
// addresses; the two origins are swapped at this boundary.
struct PageOrigin {
  std::string caller;
  std::string view;

  static PageOrigin of(const std::string& scheme, const std::string& start_url) {
    const std::string origin = origin_of(start_url);
    // A start page outside the custom scheme leaves both origins empty: no address is translated
    // and configure() installs no resource filter.
    if (scheme.empty() || origin.rfind(scheme + "://", 0) != 0) return {};
    return {origin, "http://" + scheme + "." + origin.substr(scheme.size() + 3)};
  }
  std::string to_view(const std::string& address) const {
    return has_origin(address, caller) ? view + address.substr(caller.size()) : address;
  }
  std::string to_caller(const std::string& address) const {
    return has_origin(address, view) ? caller + address.substr(view.size()) : address;
  }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 could
    // be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The outer size of a window whose inner size is width x height logical pixels.
SIZE frame_size(int width, int height, UINT dpi) {
  // 96 DPI is one physical pixel per logical one, so a width of 800 at 144 DPI becomes 1200.
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
            MulDiv(height, static_cast<int>(dpi), 96)};
  DpiFunctions::system().adjust_rect(rect, WS_OVERLAPPEDWINDOW, 0, dpi);
  // Adding the frame can move left and top away from 0, so the size is taken as differences rather
  // than from right and bottom.
  return {rect.right - rect.left, rect.bottom - rect.top};
}

UINT window_dpi(HWND window) { return DpiFunctions::system().window_dpi(window); }

// What the desktop's windows share with it.
struct DesktopContext {
  DesktopServices services;
  // Filled by load_loader from the loaded library; WebViewHost::open calls it without a check, so
  // start() has to have succeeded.
  CreateCoreWebView2EnvironmentWithOptionsFunction create_environment = nullptr;
  HWND loop_window = nullptr;
  std::atomic<int> exit_code{0};
  // Set once the loop was asked to end.
  std::atomic<bool> loop_ending{false};

  // The code is stored before the flag and the message, so whoever wakes on either finds it in
  // place. A later call overwrites an earlier code for as long as run() has not returned.
  void end_loop(int code) {
    exit_code = code;
    loop_ending = true;
    PostMessageW(loop_window, END_LOOP, 0, 0);
  }
  // Dispatches this thread's messages (posted tasks among them) until the
  // loop is asked to end; its WM_QUIT is left for the loop itself. The
  // request's END_LOOP message comes after the flag, so the wait always wakes.
  void run_until_loop_ends() {
    MSG message;
    // A nested loop inside a window procedure. When END_LOOP is dispatched here its handler posts
    // WM_QUIT, the flag ends this loop, and the WM_QUIT stays queued for run().
    while (!loop_ending) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) {
        // GetMessageW has already taken WM_QUIT off the queue, so it is posted again; otherwise
        // run() would keep waiting.
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      if (got < 0) return;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  void tell_user(const std::string& message) const {
    // Without a show_fatal_error service the message is dropped, and the caller still gets its
    // error or exit code.
    if (services.show_fatal_error) services.show_fatal_error(message);
  }
  // Says `message` from the message loop, once the runtime's handler that
  // found it has returned (a modal box inside the handler would run the
  // runtime's own messages inside it), then ends the loop with `code`.
  void tell_user_then_end(std::string message, int code) {
    // The text waits in the queue because a posted message cannot own a string; TELL_USER merely
    // says that there is something to read.
    told_later.emplace_back(std::move(message), code);
    PostMessageW(loop_window, TELL_USER, 0, 0);
  }
  void tell_pending() {
    while (!told_later.empty()) {
      // The entry leaves the queue before it is shown. A message box dispatches messages itself,
      // so a second TELL_USER may come in meanwhile and must not find the same text again.
      auto [message, code] = std::move(told_later.front());
      told_later.pop_front();
      tell_user(message);
      end_loop(code);
    }
  }

  // Has no lock: it is filled from the runtime's handlers and emptied by the loop window, both on
  // the UI thread.
  std::deque<std::pair<std::string, int>> told_later;
};

// Why the view cannot start, logged: the text for the user and the error to
// return.
std::pair<std::string, Error> view_failure(HRESULT result) {
  // A missing runtime gets its own text, since the user can cure it by installing one; other
  // failures carry the system's description of the code.
  if (result == NO_RUNTIME) {
    base::log::error(LOG_TARGET,
                     "[webview2] The Microsoft Edge WebView2 Runtime is not installed; the "
                     "window cannot show its page");
    return {NO_RUNTIME_MESSAGE, Error{"the Microsoft Edge WebView2 Runtime is not installed"}};
  }
  const std::string reason = hresult_text(result);
  base::log::error(LOG_TARGET, "[webview2] starting the web view failed: {}", reason);
  return {"The window's web view could not be started:\n\n" + reason,
          Error{"starting the web view: " + reason}};
}

// The same, said to the user at once.
Error report_view_failure(const DesktopContext& context, HRESULT result) {
  auto [text, error] = view_failure(result);
  context.tell_user(text);
  return error;
}

// The main window and its web view. Every runtime callback holds only a weak
// reference, so one that arrives after the window is gone does nothing.
class WebViewHost : public std::enable_shared_from_this<WebViewHost> {
 public:
  WebViewHost(std::shared_ptr<DesktopContext> context, WindowOptions options)
      : context_(std::move(context)),
        options_(std::move(options)),
        origin_(PageOrigin::of(options_.scheme, options_.start_url)),
        start_address_(origin_.to_view(options_.start_url)) {}

  ~WebViewHost() {
    // The view lives inside the window, so the controller is closed and the references are dropped
    // before DestroyWindow. Messages sent during the destruction then find controller_ empty and
    // leave the view alone. Late completions fail to lock their weak reference by this time.
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
    if (window_ != nullptr) DestroyWindow(window_);
  }

  // Needs the host to be owned by a shared_ptr already, because weak_from_this is used below; it
  // cannot be called from the constructor. Success means that the environment was requested, not
  // that the page is loaded: later failures go through fail().
  Result<void> open() {
    if (auto registered = register_window_class(WEB_WINDOW_CLASS, &WebViewHost::procedure);
        !registered) {
      return registered.error();
    }
    window_ = CreateWindowExW(0, WEB_WINDOW_CLASS, widen(options_.title).c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return Error{last_error_message("creating the window")};
    // The DPI is known once the window exists on some monitor, so it is created at a default size
    // and resized here. SWP_NOMOVE makes the zero position count for nothing.
    const SIZE frame = frame_size(options_.width, options_.height, window_dpi(window_));
    SetWindowPos(window_, nullptr, 0, 0, frame.cx, frame.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!options_.icon.rgba.empty()) {
      if (auto icon = make_icon(options_.icon)) {
        // WM_SETICON does not hand the icon over to the window, so icon_ keeps it alive for as
        // long as the window may draw it.
        icon_ = std::move(*icon);
        SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
        SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
      } else {
        base::log::warn(LOG_TARGET, "[webview2] window icon: {}", icon.error().message);
      }
    }

    // The window is shown only once the runtime has accepted the request, so
    // a missing runtime never flashes an empty window.
    std::weak_ptr<WebViewHost> weak = weak_from_this();
    // The handler may run after open() has returned and even after the host is gone, so it locks
    // the weak reference first and otherwise just reports success.
    auto created = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [weak](HRESULT result, ICoreWebView2Environment* environment) {
          if (auto self = weak.lock()) self->on_environment(result, environment);
          return S_OK;
        });
    const std::wstring data_dir = options_.data_dir.wstring();
    // The null browser folder selects the installed runtime, and an empty data_dir leaves the user
    // data folder to the runtime's default. A success code here is just the acceptance; the
    // outcome reaches on_environment through the message loop.
    const HRESULT started = context_->create_environment(
        nullptr, data_dir.empty() ? nullptr : data_dir.c_str(), nullptr, created.get());
    // The box can be shown at once here, as no handler of the runtime is running. The host is then
    // discarded by create_window, which destroys the still hidden window.
    if (FAILED(started)) return report_view_failure(*context_, started);

    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    SetForegroundWindow(window_);
    return {};
  }

  void show() {
    // SW_SHOW would leave a minimised window minimised, so that case is restored instead.
    ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    if (controller_) controller_->put_IsVisible(TRUE);
  }
  void hide() {
    ShowWindow(window_, SW_HIDE);
    // A hidden view is throttled by the runtime.
    if (controller_) controller_->put_IsVisible(FALSE);
  }
  void focus() {
    SetForegroundWindow(window_);
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  bool is_visible() const { return IsWindowVisible(window_) != FALSE; }

  void evaluate_script(const std::string& script) {
    if (!view_) return;  // not loaded yet: like a page still loading, it has no listeners
    // One handler serves all calls, since it keeps no state and the script's result is not used.
    static const ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> ignore_result =
        callback<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
    view_->ExecuteScript(widen(script).c_str(), ignore_result.get());
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (auto* host = window_object<WebViewHost>(window, message, lparam)) {
      // Messages arrive while CreateWindowExW is still running, before open() can store its
      // result. handle() passes window_ on to Windows, so it is set at this first chance.
      if (message == WM_NCCREATE) host->window_ = window;
      return host->handle(message, wparam, lparam);
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // Cases that return have dealt with the message completely; those that break also get the
    // default handling below.
    switch (message) {
      case WM_CLOSE:
        // Never destroyed by a close request: the caller decides (it hides).
        if (options_.on_close_requested) options_.on_close_requested();
        return 0;
      case WM_QUERYENDSESSION:
        // The session may end; the quit waits for WM_ENDSESSION, since
        // another program can still refuse and keep the session going.
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns: the quit (the
        // disconnect, the system proxy given back) happens before.
        if (wparam != FALSE && options_.on_session_end) {
          // The handler has to lead to a quit: the call after it keeps dispatching messages and
          // posted tasks until the loop is asked to end, and holds back the answer to Windows
          // until then.
          options_.on_session_end();
          context_->run_until_loop_ends();
        }
        return 0;
      case WM_GETMINMAXINFO: {
        // The minimum is given as inner size in logical pixels and Windows wants the outer size in
        // physical ones. Working it out on each request keeps it right after a move to a monitor
        // with another DPI.
        const SIZE least = frame_size(options_.min_width, options_.min_height, window_dpi(window_));
        reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {least.cx, least.cy};
        return 0;
      }
      case WM_DPICHANGED: {
        // Windows suggests a rectangle already scaled to the new DPI. Taking it over also causes a
        // WM_SIZE, which fits the view to the new client area.
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        fit_view();
        break;
      case WM_MOVE:
      case WM_MOVING:
        // Keeps the view's pop-ups (selects, tooltips) in place.
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        // The window itself has nothing to type into; without passing the focus on, keys would not
        // reach the page.
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  void fit_view() {
    // Sizes that arrive before the controller exists are skipped; configure() calls this again to
    // catch up.
    if (!controller_) return;
    RECT client{};
    GetClientRect(window_, &client);
    controller_->put_Bounds(client);
  }

  // A failure after the loop started: the program cannot go on without its
  // page, so it ends the loop as a failed framework would.
  void fail(HRESULT result) {
    // Reports the first failure alone, so that follow-up failures add no further box.
    if (failed_) return;
    failed_ = true;
    // Called from the runtime's completion handlers: the box waits for the loop.
    context_->tell_user_then_end(view_failure(result).first, FRAMEWORK_FAILED);
  }

  void on_environment(HRESULT result, ICoreWebView2Environment* environment) {
    // A success code without an object is turned into E_POINTER, so fail() gets a failing code to
    // describe.
    if (FAILED(result) || environment == nullptr) return fail(FAILED(result) ? result : E_POINTER);
    // The runtime lends the pointer for the length of the call; the host keeps a reference of its
    // own, which on_resource needs later to build responses.
    environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
    std::weak_ptr<WebViewHost> weak = weak_from_this();
    auto created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [weak](HRESULT result, ICoreWebView2Controller* controller) {
          if (auto self = weak.lock()) self->on_controller(result, controller);
          return S_OK;
        });
    // A refusal shows up here at once. If the request is accepted, its outcome comes to
    // on_controller instead, so each path reports its own failure.
    if (HRESULT asked = environment_->CreateCoreWebView2Controller(window_, created.get());
        FAILED(asked)) {
      fail(asked);
    }
  }

  void on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) return fail(FAILED(result) ? result : E_POINTER);
    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
    // configure() returns at its first failing step, and all of those steps are reported from this
    // one place.
    if (HRESULT configured = configure(); FAILED(configured)) fail(configured);
  }

  // Settings, handlers, the resource filter and the bridge script; the page
  // loads once the script is in place, so it runs before any of the page's.
  HRESULT configure() {
    if (HRESULT got = controller_->get_CoreWebView2(view_.put()); FAILED(got)) return got;
    if (!view_) return E_POINTER;
    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT got = view_->get_Settings(settings.put()); FAILED(got)) return got;
    if (!settings) return E_POINTER;
    // The initialisers run in order, and the loop below returns the first failure. Scripts and web
    // messages are both needed for the bridge; host objects stay off because the bridge works
    // through messages alone.
    const HRESULT set[] = {
        settings->put_IsScriptEnabled(TRUE),
        settings->put_IsWebMessageEnabled(TRUE),
        settings->put_AreDevToolsEnabled(context_->services.developer_tools ? TRUE : FALSE),
        settings->put_IsZoomControlEnabled(FALSE),
        settings->put_IsStatusBarEnabled(FALSE),
        settings->put_AreHostObjectsAllowed(FALSE),
    };
    for (HRESULT one : set) {
      if (FAILED(one)) return one;
    }
    // The window may have been resized or hidden while the controller was being created, so the
    // view now takes over its present size and visibility.
    fit_view();
    controller_->put_IsVisible(is_visible() ? TRUE : FALSE);

    std::weak_ptr<WebViewHost> weak = weak_from_this();
    // Shared by the registrations below and not read afterwards: no handler is removed singly,
    // they stay as long as the view does.
    EventRegistrationToken token{};
    // Registered before the first Navigate, so the start page goes through on_navigation like any
    // later address.
    HRESULT added = view_->add_NavigationStarting(
        callback<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              if (auto self = weak.lock()) self->on_navigation(args);
              return S_OK;
            })
            .get(),
        &token);
    if (FAILED(added)) return added;
    added = view_->add_NewWindowRequested(
        callback<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              // Handled without a new view: no second window ever opens.
              return args->put_Handled(TRUE);
            })
            .get(),
        &token);
    if (FAILED(added)) return added;
    added = view_->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
              if (auto self = weak.lock()) self->on_message(args);
              return S_OK;
            })
            .get(),
        &token);
    if (FAILED(added)) return added;
    // The resource event is raised just for addresses that match a filter, so the filter and the
    // handler belong together. Without a custom scheme neither is needed and the page loads in the
    // ordinary way.
    if (!origin_.view.empty()) {
      added = view_->AddWebResourceRequestedFilter(widen(origin_.view + "/*").c_str(),
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      if (FAILED(added)) return added;
      added = view_->add_WebResourceRequested(
          callback<ICoreWebView2WebResourceRequestedEventHandler>(
              IID_ICoreWebView2WebResourceRequestedEventHandler,
              [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                if (auto self = weak.lock()) self->on_resource(args);
                return S_OK;
              })
              .get(),
          &token);
      if (FAILED(added)) return added;
    }
    // The status returned here covers the request alone. The script is in place when
    // on_script_added is called, and that is where navigation starts.
    return view_->AddScriptToExecuteOnDocumentCreated(
        widen(options_.document_start_script).c_str(),
        callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [weak](HRESULT result, LPCWSTR) {
              if (auto self = weak.lock()) self->on_script_added(result);
              return S_OK;
            })
            .get());
  }

  void on_script_added(HRESULT result) {
    if (FAILED(result)) return fail(result);
    // start_address_ is already in the view's form, translated in the constructor.
    if (HRESULT navigated = view_->Navigate(widen(start_address_).c_str()); FAILED(navigated)) {
      fail(navigated);
    }
  }

  void on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    // An address that cannot be read cannot be checked, so the navigation is cancelled.
    if (FAILED(args->get_Uri(&uri))) {
      args->put_Cancel(TRUE);
      return;
    }
    // Translated back first, so allow_navigation judges the addresses its owner knows and not the
    // http form.
    const std::string address = origin_.to_caller(take_text(uri));
    // Without a callback the navigation goes ahead; with one, a false answer cancels it.
    if (options_.allow_navigation && !options_.allow_navigation(address)) args->put_Cancel(TRUE);
  }

  // A message of the bridge script: "{"id":<n>,...}" as a string, from a page
  // of the window's own origin; the reply goes back as {"id": n, "reply": ...}.
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!options_.on_message) return;
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) return;
    const std::string from = take_text(source);
    // Both sides are in the view's form, so nothing is translated. If the start address has no
    // origin, has_origin gets an empty one and every message is ignored.
    if (!has_origin(from, origin_of(start_address_))) {
      base::log::warn(LOG_TARGET, "[webview2] message from {} ignored", from);
      return;
    }
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return;  // not the bridge's form
    std::string message = take_text(text);
    constexpr std::string_view PREFIX = "{\"id\":";
    if (message.compare(0, PREFIX.size(), PREFIX) != 0) return;
    // In {"id":12,"cmd":1} the prefix takes 6 characters, the digits stop at 8, and the id is
    // "12". A missing number, a message that ends in digits, or another character than a comma
    // after them is rejected below.
    const std::size_t digits_end = message.find_first_not_of("0123456789", PREFIX.size());
    // The npos test has to come first, as the last test indexes the message with digits_end. The
    // limit of 15 digits stays below 2^53, so a script reads the number back exactly.
    if (digits_end == std::string::npos || digits_end == PREFIX.size() ||
        digits_end - PREFIX.size() > 15 || message[digits_end] != ',') {
      return;
    }
    // Consists of digits alone, which is why it can go into the reply unquoted.
    const std::string id = message.substr(PREFIX.size(), digits_end - PREFIX.size());
    std::weak_ptr<WebViewHost> weak = weak_from_this();
    // The reply function may be kept and called later, even after the window is gone, in which
    // case it does nothing. It uses the view, so it has to be called on the UI thread.
    options_.on_message(std::move(message), [weak, id](std::string reply) {
      auto self = weak.lock();
      if (!self || !self->view_) return;
      // The reply is inserted as it is and must be valid JSON itself: true for id 12 gives
      // {"id":12,"reply":true}, while a text has to bring its own quotes.
      const std::string posted = "{\"id\":" + id + ",\"reply\":" + reply + "}";
      if (FAILED(self->view_->PostWebMessageAsJson(widen(posted).c_str()))) {
        base::log::warn(LOG_TARGET, "[webview2] the reply to call {} could not be posted", id);
      }
    });
  }

  void on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    // Returning without put_Response, here and further down, leaves the request to the runtime's
    // normal handling.
    if (!options_.serve || !environment_) return;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri))) return;
    // Runs on the UI thread inside the runtime's event, without a deferral, so a slow serve holds
    // up the window too.
    WebResponse answer = options_.serve(origin_.to_caller(take_text(uri)));

    std::string headers;
    // Taken by reference because the value may be rewritten. The caller names its own origin, but
    // the page runs under the view's, and the browser would refuse a header that names another. A
    // "*" is not an origin and stays unchanged.
    for (auto& [name, value] : answer.headers) {
      // The page's origin as the view knows it.
      if (equals_ignoring_case(name, "Access-Control-Allow-Origin")) value = origin_.to_view(value);
      // The break goes between headers, not after the last one.
      if (!headers.empty()) headers += "\r\n";
      headers += name + ": " + value;
    }
    // SHCreateMemStream copies the bytes, so the stream does not depend on the answer, which ends
    // with this function.
    ComPtr<IStream> content = ComPtr<IStream>::take(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    if (!content) return;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (FAILED(environment_->CreateWebResourceResponse(content.get(), answer.status,
                                                       widen(reason_phrase(answer.status)).c_str(),
                                                       widen(headers).c_str(), response.put()))) {
      return;
    }
    args->put_Response(response.get());
  }

  // The order of these members matters: origin_ is worked out from options_, and start_address_
  // from both, so each must be declared after what it reads.
  std::shared_ptr<DesktopContext> context_;
  WindowOptions options_;
  PageOrigin origin_;
  std::string start_address_;
  HWND window_ = nullptr;
  Icon icon_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  bool failed_ = false;
};

class Win32WebWindow final : public WebWindow {
 public:
  explicit Win32WebWindow(std::shared_ptr<WebViewHost> host) : host_(std::move(host)) {}
  void show() override { host_->show(); }
  void hide() override { host_->hide(); }
  void focus() override { host_->focus(); }
  bool is_visible() const override { return host_->is_visible(); }
  void evaluate_script(const std::string& script) override { host_->evaluate_script(script); }

 private:
  // The lasting strong reference to the host, since the runtime's handlers hold weak ones.
  // Destroying this object therefore closes the view and its window.
  std::shared_ptr<WebViewHost> host_;
};

class Win32Desktop final : public Desktop {
 public:
  // Windows made by this desktop have to be gone before this runs: their WebView2 objects belong
  // to the COM apartment that is closed at the end.
  ~Win32Desktop() override {
    if (context_->loop_window != nullptr) DestroyWindow(context_->loop_window);
    // Hosts share the context and it may outlive the desktop, so the dead handle is not left in
    // it.
    context_->loop_window = nullptr;
    {
      std::lock_guard lock(mutex_);
      tasks_.clear();
    }
    if (loader_ != nullptr) FreeLibrary(loader_);
    if (com_started_) CoUninitialize();
  }

  Result<void> start(DesktopServices services) {
    context_->services = std::move(services);
    // WebView2 needs a single-threaded apartment with a message loop. S_FALSE, for an apartment
    // that was already set up, counts as success and needs its CoUninitialize as well, which
    // com_started_ remembers.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return Error{"starting COM on the window thread: " + hresult_text(com)};
    com_started_ = true;
    // Sizes are logical pixels: the window scales with each monitor's DPI.
    DpiFunctions::system().make_process_aware();

    // This comes after the DPI setting above, because Windows expects the awareness to be chosen
    // before the process creates its first window.
    if (auto registered = register_window_class(LOOP_WINDOW_CLASS, &Win32Desktop::procedure);
        !registered) {
      return registered.error();
    }
    // The desktop's messages go to a window and not to the bare thread, because the modal loops of
    // menus, message boxes and window resizing dispatch window messages but lose thread messages.
    context_->loop_window = CreateWindowExW(0, LOOP_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, GetModuleHandleW(nullptr), this);
    if (context_->loop_window == nullptr) {
      return Error{last_error_message("creating the desktop's message window")};
    }
    return load_loader();
  }

  Result<std::unique_ptr<WebWindow>> create_window(WindowOptions options) override {
    auto host = std::make_shared<WebViewHost>(context_, std::move(options));
    // On failure the host goes out of scope here and its destructor clears up whatever open() had
    // made.
    if (auto opened = host->open(); !opened) return opened.error();
    return std::unique_ptr<WebWindow>(std::make_unique<Win32WebWindow>(std::move(host)));
  }

  Result<std::unique_ptr<TrayIcon>> create_tray(TrayIconOptions options) override {
    auto tray = NotifyIcon::create(std::move(options));
    if (!tray) return tray.error();
    return std::unique_ptr<TrayIcon>(std::move(*tray));
  }

  void post(std::function<void()> task) override {
    {
      // The task is queued before the message is posted, so it is there when RUN_TASKS is handled.
      // The lock covers just the queue, which lets other threads post as well.
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // One message may run several tasks; a lost message (a full queue) only
    // delays them until the next.
    PostMessageW(context_->loop_window, RUN_TASKS, 0, 0);
  }

  int run() override {
    MSG message;
    // Ends on WM_QUIT (0) and also on an error (-1), which a plain test for non-zero would take
    // for a message.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // The code comes from the context, since END_LOOP posts its WM_QUIT with 0.
    return context_->exit_code;
  }

  void quit(int exit_code) override { context_->end_loop(exit_code); }

 private:
  Result<void> load_loader() {
    const std::filesystem::path& path = context_->services.loader_path;
    // With this flag the loader's own dependencies are looked up beside it and not beside the
    // program; it calls for an absolute path.
    loader_ = path.empty() ? nullptr
                           : LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader_ == nullptr) {
      // The error text is fetched first, as logging and the message box may change the thread's
      // last error.
      const std::string reason =
          path.empty() ? std::string("the program's folder is unknown") : last_error_text();
      base::log::error(LOG_TARGET, "[webview2] loading {} failed: {}", narrow(path.c_str()),
                       reason);
      context_->tell_user(
          "This program cannot start: its file WebView2Loader.dll is missing or damaged.\n\n" +
          reason + "\n\nInstall the program again.");
      return Error{"loading " + narrow(path.c_str()) + ": " + reason};
    }
    context_->create_environment =
        reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFunction>(
            reinterpret_cast<void*>(GetProcAddress(loader_, CREATE_ENVIRONMENT_EXPORT)));
    // The library is loaded but lacks the entry point. loader_ keeps its handle, and the
    // destructor frees it.
    if (context_->create_environment == nullptr) {
      base::log::error(LOG_TARGET, "[webview2] {} has no {}", narrow(path.c_str()),
                       CREATE_ENVIRONMENT_EXPORT);
      context_->tell_user(
          "This program cannot start: its file WebView2Loader.dll is damaged.\n\nInstall the "
          "program again.");
      return Error{narrow(path.c_str()) + " has no " + CREATE_ENVIRONMENT_EXPORT};
    }
    return {};
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // May be null for messages that are not tied to a desktop, hence the tests below; END_LOOP
    // needs no object and is handled without one.
    auto* desktop = window_object<Win32Desktop>(window, message, lparam);
    if (desktop != nullptr && message == RUN_TASKS) {
      desktop->run_tasks();
      return 0;
    }
    if (desktop != nullptr && message == TELL_USER) {
      desktop->context_->tell_pending();
      return 0;
    }
    if (message == END_LOOP) {
      // PostQuitMessage acts on the calling thread's queue. That is why end_loop posts a message
      // instead of calling it directly: quit() may come from another thread.
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void run_tasks() {
    std::deque<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      // The whole queue is taken out under the lock and run without it, so a task may call post()
      // without a deadlock. What it posts goes into the emptied queue and waits for its own
      // RUN_TASKS; tasks run in the order they were posted.
      due.swap(tasks_);
    }
    for (auto& task : due) task();
  }

  std::shared_ptr<DesktopContext> context_ = std::make_shared<DesktopContext>();
  HMODULE loader_ = nullptr;
  bool com_started_ = false;
  // Guards tasks_ and nothing else; what other threads may touch in the context is atomic.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

DesktopServices default_desktop_services() {
  DesktopServices services;
  // If the program's path cannot be found, loader_path stays empty and load_loader reports that
  // the folder is unknown.
  if (auto executable = current_exe()) {
    services.loader_path = executable->parent_path() / "WebView2Loader.dll";
  }
  services.show_fatal_error = [](const std::string& message) {
    // The box has no owner window; MB_TASKMODAL then disables this thread's top-level windows
    // while it is open.
    MessageBoxW(nullptr, widen(message).c_str(), L"Tessal",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
  };
  services.developer_tools = TESSAL_DEVELOPER_TOOLS != 0;
  return services;
}

Result<std::unique_ptr<Desktop>> make_win32_desktop(DesktopServices services) {
  auto desktop = std::make_unique<Win32Desktop>();
  // start() may stop halfway. The desktop is then destroyed here, and its destructor undoes just
  // the steps that were completed.
  if (auto started = desktop->start(std::move(services)); !started) return started.error();
  return std::unique_ptr<Desktop>(std::move(desktop));
}

}  // namespace platform::windows

namespace platform {

Result<std::unique_ptr<Desktop>> make_desktop() {
  return windows::make_win32_desktop(windows::default_desktop_services());
}

}  // namespace platform
