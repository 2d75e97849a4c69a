// The Windows desktop on a real (virtual) display under wine: the main window
// with the whole application in it, its web view driven through the stand-in
// WebView2 loader, the notification-area icon and its menu, and what happens
// without a WebView2 Runtime. test.sh runs it under xvfb-run; without a display
// it skips.

#include "platform/windows/desktop.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shellapi.h>

#include "base/log.h"
#include "base/utf8.h"
#include "lib/application.h"
#include "lib/setup.h"
#include "platform/windows/gui.h"
#include "platform/windows/tray_icon.h"
#include "platform/windows/wide_text.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"
#include "testing/windows/webview2_standin.h"
#include "testing/wine.h"

namespace {

namespace standin = platform::webview2_standin;
using platform::windows::NotifyIcon;

bool has_display() {
  if (!testing_support::running_under_wine()) return true;
  return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
}

#define REQUIRE_DISPLAY() \
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)"

// Dispatches this thread's messages until `done` holds or time runs out.
bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // The loop is ending: leave that to the loop that runs it.
        PostQuitMessage(static_cast<int>(message.wParam));
        return false;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// The stand-in loader, loaded a second time to reach its controls.
class Standin {
 public:
  Standin() {
    std::wstring path = platform::wide_text::widen(TESSAL_WEBVIEW2_STANDIN);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    path_ = path;
    module_ = LoadLibraryW(path_.c_str());
  }
  ~Standin() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool loaded() const { return module_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  void reset(standin::Mode mode) { get<standin::ResetFunction>(standin::RESET)(mode); }
  std::string calls() { return text<standin::CallsFunction>(standin::CALLS); }
  std::string request(const wchar_t* uri) {
    return text<standin::RequestFunction>(standin::REQUEST, uri);
  }
  int navigation(const wchar_t* uri) {
    return get<standin::NavigationFunction>(standin::NAVIGATION)(uri);
  }
  int new_window(const wchar_t* uri) {
    return get<standin::NavigationFunction>(standin::NEW_WINDOW)(uri);
  }
  void message(const wchar_t* source, const wchar_t* text) {
    get<standin::MessageFunction>(standin::MESSAGE)(source, text);
  }
  int live_objects() { return get<standin::LiveObjectsFunction>(standin::LIVE_OBJECTS)(); }
  bool in_completion() { return get<standin::InCompletionFunction>(standin::IN_COMPLETION)() != 0; }

 private:
  template <class F>
  F get(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  template <class F, class... Args>
  std::string text(const char* name, Args... args) {
    F function = get<F>(name);
    std::string out(function(args..., nullptr, 0), '\0');
    function(args..., out.data(), out.size());
    return out;
  }

  std::filesystem::path path_;
  HMODULE module_ = nullptr;
};

struct RecordingOpener : platform::Opener {
  std::vector<std::string> opened;
  Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

struct NoAutostart : platform::Autostart {
  Result<void> enable() override { return {}; }
  Result<void> disable() override { return {}; }
  Result<bool> is_enabled() override { return false; }
};

struct FatalErrors {
  std::vector<std::string> shown;
  // Whether each was shown while a runtime's completion handler ran.
  std::vector<bool> inside_handler;
  std::function<bool()> in_completion = [] { return false; };
  platform::windows::DesktopServices services(const std::filesystem::path& loader) {
    return {.loader_path = loader,
            .show_fatal_error =
                [this](const std::string& text) {
                  shown.push_back(text);
                  inside_handler.push_back(in_completion());
                },
            .developer_tools = false};
  }
};

// The lines of `calls` that start with one of `wanted`, in order.
std::vector<std::string> calls_starting_with(const std::string& calls,
                                             const std::vector<std::string>& wanted) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < calls.size()) {
    const std::size_t end = calls.find('\n', start);
    const std::string line = calls.substr(start, end - start);
    for (const std::string& prefix : wanted) {
      if (line.rfind(prefix, 0) == 0) found.push_back(prefix);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The header line "Name: value" of a stand-in answer, or "" without it.
std::string header(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\n\n"));
  const std::size_t at = head.find("\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t end = head.find('\n', at + 1);
  return head.substr(at + name.size() + 3,
                     end == std::string::npos ? end : end - at - name.size() - 3);
}

std::string body(const std::string& answer) {
  const std::size_t at = answer.find("\n\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 2);
}

// Opens the icon's menu as a right click does and picks an item with the
// keyboard, as a user would: `keys` are pressed in the menu, then Enter.
// Returns once the menu has closed (after a few seconds at the latest).
void choose_from_tray_menu(HWND tray_window, std::vector<WPARAM> keys) {
  static std::vector<WPARAM> pending;
  static int ticks = 0;
  pending = std::move(keys);
  pending.push_back(VK_RETURN);
  ticks = 0;
  // A thread timer runs inside the menu's own message loop.
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) {
    ++ticks;
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu != nullptr && IsWindowVisible(menu) && !pending.empty()) {
      PostMessageW(menu, WM_KEYDOWN, pending.front(), 0);
      pending.erase(pending.begin());
    } else if (ticks > 100) {
      EndMenu();  // never leaves the test waiting on an open menu
    }
  });
  SendMessageW(tray_window, NotifyIcon::CALLBACK_MESSAGE, MAKEWPARAM(200, 200),
               MAKELPARAM(WM_CONTEXTMENU, NotifyIcon::ICON_ID));
  KillTimer(nullptr, timer);
}

TEST(WindowsDesktopTest, ShowsThePageThroughWebView2AndRunsTheBridgeWindowAndTray) {
  REQUIRE_DISPLAY();
  Standin loader;
  ASSERT_TRUE(loader.loaded()) << loader.path();
  loader.reset(standin::READY);
  testing_support::TempDir dir;
  FatalErrors fatal;
  auto desktop = platform::windows::make_win32_desktop(fatal.services(loader.path()));
  ASSERT_TRUE(desktop) << desktop.error().message;
  RecordingOpener opener;
  NoAutostart autostart;

  std::string page, route, script_answer, calls;
  int refused_away = -1, allowed_route = -1, new_window = -1;
  RECT client{};
  POINT smallest{};
  UINT dpi = 96;
  bool visible_after_close = true, visible_from_tray = false, focused_from_tray = false;
  bool loaded = false, replied = false;
  {
    lib::Application application(
        {.desktop = **desktop, .opener = opener, .autostart = autostart, .data_dir = [&] {
           return Result<std::filesystem::path>(dir / "data");
         }});
    (*desktop)->post([&] {
      loaded = pump_until([&] { return contains(loader.calls(), "Navigate("); });
      if (loaded) {
        page = loader.request(L"http://tessal.localhost/");
        route = loader.request(L"http://tessal.localhost/servers");
        // The page's own script, whatever the page build named it.
        const std::string html = body(page);
        const std::size_t src = html.find("src=\"/");
        if (src != std::string::npos) {
          const std::string path = html.substr(src + 5, html.find('"', src + 5) - src - 5);
          script_answer = loader.request(
              platform::wide_text::widen("http://tessal.localhost" + path + "?v=1#x").c_str());
        }
        refused_away = loader.navigation(L"https://example.org/");
        allowed_route = loader.navigation(L"http://tessal.localhost/settings");
        new_window = loader.new_window(L"https://example.org/");

        // The bridge: a host function, a command, and a message from elsewhere.
        loader.message(L"http://tessal.localhost/",
                       L"{\"id\":7,\"kind\":\"host\",\"name\":\"app.version\",\"args\":{}}");
        loader.message(L"http://tessal.localhost/servers",
                       L"{\"id\":8,\"kind\":\"invoke\",\"command\":\"list_servers\",\"args\":{}}");
        loader.message(L"https://example.org/",
                       L"{\"id\":9,\"kind\":\"host\",\"name\":\"app.version\",\"args\":{}}");
        replied = pump_until([&] {
          const std::string so_far = loader.calls();
          return contains(so_far, "\"id\":7") && contains(so_far, "\"id\":8");
        });
        (void)application.events().emit("traffic-stats", base::json::Value::object());
        pump_until([&] { return contains(loader.calls(), "ExecuteScript("); });
      }

      HWND window = FindWindowW(platform::windows::WEB_WINDOW_CLASS, L"Tessal");
      if (window != nullptr) {
        dpi = GetDpiForWindow(window);
        GetClientRect(window, &client);
        MINMAXINFO limits{};
        SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        smallest = limits.ptMinTrackSize;
        SendMessageW(window, WM_CLOSE, 0, 0);  // the title bar's close button
        visible_after_close = IsWindowVisible(window) != FALSE;
        // "Show Window", the first item of the tray's first menu.
        if (HWND tray = FindWindowW(platform::windows::TRAY_WINDOW_CLASS, nullptr)) {
          choose_from_tray_menu(tray, {VK_DOWN});
          pump_until([&] { return IsWindowVisible(window) != FALSE; }, std::chrono::seconds(5));
        }
        visible_from_tray = IsWindowVisible(window) != FALSE;
        focused_from_tray = GetForegroundWindow() == window;
      }
      calls = loader.calls();
      (*desktop)->quit(0);
    });
    testing_support::StderrCapture capture;
    const int code = application.run();
    const std::string errors = capture.text();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(contains(errors, "[tessal] Cleaned up sing-box on exit\n")) << errors;
  }

  ASSERT_TRUE(loaded) << calls;
  EXPECT_TRUE(fatal.shown.empty());
  // The environment keeps its data under the data directory; the view is set
  // up (scripts on, devtools and zoom keys off) before the page loads, and
  // the bridge script is in place before the navigation.
  EXPECT_TRUE(contains(calls, "CreateCoreWebView2EnvironmentWithOptions(data=" +
                                  base::utf8::path_text(dir / "data" / "webview") + ")"))
      << calls;
  const std::vector<std::string> order = {
      "CreateCoreWebView2EnvironmentWithOptions",
      "CreateCoreWebView2Controller(window)",
      "get_CoreWebView2",
      "get_Settings",
      "put_IsScriptEnabled(1)",
      "put_IsWebMessageEnabled(1)",
      "put_AreDevToolsEnabled(0)",
      "put_IsZoomControlEnabled(0)",
      "add_NavigationStarting",
      "add_WebMessageReceived",
      "AddWebResourceRequestedFilter(http://tessal.localhost/*, 0)",
      "add_WebResourceRequested",
      "AddScriptToExecuteOnDocumentCreated(bridge)",
      "Navigate(http://tessal.localhost/)",
  };
  EXPECT_EQ(calls_starting_with(calls, order), order) << calls;
  EXPECT_FALSE(contains(calls, "bad handler")) << calls;
  EXPECT_FALSE(contains(calls, "unexpected")) << calls;

  // The entry page from the embedded table, with its policy; a client-side
  // route gets the same page; a script comes without a policy.
  EXPECT_EQ(page.substr(0, page.find('\n')), "200 OK");
  EXPECT_EQ(header(page, "Content-Type"), "text/html");
  const std::string policy = header(page, "Content-Security-Policy");
  EXPECT_TRUE(contains(policy, "script-src 'self'")) << policy;
  EXPECT_TRUE(contains(policy, "frame-ancestors 'none'")) << policy;
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "http://tessal.localhost");
  EXPECT_TRUE(contains(body(page), "<div id=\"root\"></div>"));
  EXPECT_EQ(body(route), body(page));
  EXPECT_EQ(header(script_answer, "Content-Type"), "text/javascript") << script_answer;
  EXPECT_EQ(header(script_answer, "Content-Security-Policy"), "");
  EXPECT_EQ(loader.request(L"https://example.org/"), "");  // outside the filter

  EXPECT_EQ(refused_away, 1);
  EXPECT_EQ(allowed_route, 0);
  EXPECT_EQ(new_window, 1);

  ASSERT_TRUE(replied) << calls;
  EXPECT_TRUE(contains(calls, "PostWebMessageAsJson({\"id\":7,\"reply\":{\"ok\":\"0.2.0\"}})"))
      << calls;
  EXPECT_TRUE(contains(calls, "PostWebMessageAsJson({\"id\":8,\"reply\":{\"ok\":[]}})")) << calls;
  EXPECT_FALSE(contains(calls, "\"id\":9")) << calls;
  EXPECT_TRUE(contains(calls, "ExecuteScript(window.__TESSAL_DELIVER__")) << calls;

  // The window record, closing and the tray's "Show Window".
  EXPECT_EQ(client.right - client.left, MulDiv(900, static_cast<int>(dpi), 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(600, static_cast<int>(dpi), 96));
  RECT least{0, 0, MulDiv(800, static_cast<int>(dpi), 96), MulDiv(600, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&least, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  EXPECT_EQ(smallest.x, least.right - least.left);
  EXPECT_EQ(smallest.y, least.bottom - least.top);
  EXPECT_FALSE(visible_after_close);
  EXPECT_TRUE(visible_from_tray);
  EXPECT_TRUE(focused_from_tray);

  // Every runtime object was given back when the application ended.
  EXPECT_TRUE(contains(loader.calls(), "Close"));
  EXPECT_EQ(loader.live_objects(), 0);
}

platform::Desktop* safety_net = nullptr;

// The end of the session as Windows tells the main window: the query lets it
// go on and changes nothing, an end another program cancelled changes
// nothing, and the end itself quits as the tray's Quit does, the window
// answering only once the quit has run (here a step that needs this thread
// for a moment, which the window keeps serving meanwhile).
TEST(WindowsDesktopTest, TheSessionsEndQuitsBeforeTheWindowLetsTheSystemGoOn) {
  REQUIRE_DISPLAY();
  Standin loader;
  ASSERT_TRUE(loader.loaded()) << loader.path();
  loader.reset(standin::READY);
  testing_support::TempDir dir;
  FatalErrors fatal;
  auto desktop = platform::windows::make_win32_desktop(fatal.services(loader.path()));
  ASSERT_TRUE(desktop) << desktop.error().message;
  RecordingOpener opener;
  NoAutostart autostart;
  std::atomic<bool> given_back{false};
  lib::setup::CoreHooks hooks = lib::setup::default_hooks();
  hooks.quit.give_back_proxy = [&](const base::AppHandle&) {
    std::promise<void> served;
    std::future<void> done = served.get_future();
    (*desktop)->post([&] { served.set_value(); });
    done.wait();
    given_back = true;
  };

  LRESULT query = -1;
  bool after_query = true, after_cancelled_end = true, at_the_answer = false;
  int code = -1;
  {
    lib::Application application(
        {.desktop = **desktop,
         .opener = opener,
         .autostart = autostart,
         .hooks = hooks,
         .data_dir = [&] { return Result<std::filesystem::path>(dir / "data"); }});
    (*desktop)->post([&] {
      HWND window = FindWindowW(platform::windows::WEB_WINDOW_CLASS, L"Tessal");
      if (window == nullptr) return;
      query = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
      after_query = given_back;
      SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
      after_cancelled_end = given_back;
      SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      at_the_answer = given_back;
    });
    // A safety net: without the quit the loop would never end.
    safety_net = desktop->get();
    const UINT_PTR timer =
        SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) { safety_net->quit(-1); });
    {
      testing_support::StderrCapture quiet;
      code = application.run();
    }
    KillTimer(nullptr, timer);
  }
  EXPECT_EQ(query, TRUE);
  EXPECT_FALSE(after_query);
  EXPECT_FALSE(after_cancelled_end);
  EXPECT_TRUE(at_the_answer);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fatal.shown.empty());
}

TEST(WindowsDpiTest, WithoutThePerMonitorFunctionsTheSystemDpiServes) {
  // A module without them, as user32.dll is before Windows 10 1703.
  const platform::windows::DpiFunctions none =
      platform::windows::DpiFunctions::of(GetModuleHandleW(L"kernel32.dll"));
  EXPECT_EQ(none.set_awareness_context, nullptr);
  EXPECT_EQ(none.dpi_for_window, nullptr);
  EXPECT_EQ(none.adjust_rect_for_dpi, nullptr);
  none.make_process_aware();
  const UINT dpi = none.window_dpi(nullptr);
  EXPECT_GE(dpi, 96u);
  RECT fallback{0, 0, 900, 600};
  ASSERT_TRUE(none.adjust_rect(fallback, WS_OVERLAPPEDWINDOW, 0, dpi));
  RECT system{0, 0, 900, 600};
  ASSERT_TRUE(AdjustWindowRectEx(&system, WS_OVERLAPPEDWINDOW, FALSE, 0));
  EXPECT_TRUE(EqualRect(&fallback, &system));
  EXPECT_GT(fallback.right - fallback.left, 900);

  const platform::windows::DpiFunctions absent = platform::windows::DpiFunctions::of(nullptr);
  EXPECT_EQ(absent.dpi_for_window, nullptr);
  EXPECT_EQ(absent.window_dpi(nullptr), dpi);
}

TEST(WindowsDesktopTest, WithoutTheRuntimeItSaysSoAndEndsWithCode101) {
  REQUIRE_DISPLAY();
  Standin loader;
  ASSERT_TRUE(loader.loaded()) << loader.path();
  struct Row {
    const char* name;
    standin::Mode mode;
  };
  const Row rows[] = {
      {"the loader finds no runtime", standin::NO_RUNTIME},
      {"the environment fails later", standin::ENVIRONMENT_FAILS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    loader.reset(row.mode);
    testing_support::TempDir dir;
    FatalErrors fatal;
    fatal.in_completion = [&] { return loader.in_completion(); };
    base::log::CaptureSink log;
    auto desktop = platform::windows::make_win32_desktop(fatal.services(loader.path()));
    ASSERT_TRUE(desktop) << desktop.error().message;
    RecordingOpener opener;
    NoAutostart autostart;
    int code = -1;
    std::string errors;
    {
      lib::Application application(
          {.desktop = **desktop, .opener = opener, .autostart = autostart, .data_dir = [&] {
             return Result<std::filesystem::path>(dir / "data");
           }});
      // A safety net: the loop must end by itself.
      safety_net = desktop->get();
      const UINT_PTR timer =
          SetTimer(nullptr, 0, 20000, [](HWND, UINT, UINT_PTR, DWORD) { safety_net->quit(-1); });
      testing_support::StderrCapture capture;
      code = application.run();
      errors = capture.text();
      KillTimer(nullptr, timer);
    }
    EXPECT_EQ(code, 101) << errors;
    ASSERT_EQ(fatal.shown.size(), 1u);
    EXPECT_TRUE(contains(fatal.shown[0], "Microsoft Edge WebView2 Runtime")) << fatal.shown[0];
    EXPECT_EQ(fatal.inside_handler, std::vector<bool>{false}) << "the box waits for the loop";
    EXPECT_TRUE(log.contains(base::log::Level::Error,
                             "[webview2] The Microsoft Edge WebView2 Runtime is not installed"));
    if (row.mode == standin::NO_RUNTIME) {
      EXPECT_TRUE(contains(errors, "the Microsoft Edge WebView2 Runtime is not installed"))
          << errors;
    }
    EXPECT_EQ(loader.live_objects(), 0);
  }
}

TEST(WindowsDesktopTest, AMissingLoaderIsToldAndLogged) {
  REQUIRE_DISPLAY();
  testing_support::TempDir dir;
  FatalErrors fatal;
  base::log::CaptureSink log;
  auto desktop =
      platform::windows::make_win32_desktop(fatal.services(dir / "absent" / "WebView2Loader.dll"));
  ASSERT_FALSE(desktop);
  EXPECT_TRUE(contains(desktop.error().message, "WebView2Loader.dll")) << desktop.error().message;
  ASSERT_EQ(fatal.shown.size(), 1u);
  EXPECT_TRUE(contains(fatal.shown[0], "WebView2Loader.dll is missing")) << fatal.shown[0];
  EXPECT_TRUE(log.contains(base::log::Level::Error, "[webview2] loading "));
}

// The message box a process shows (a top-level "#32770" window of it).
HWND message_box_of(DWORD process) {
  struct Search {
    DWORD process;
    HWND found;
  } search{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* wanted = reinterpret_cast<Search*>(parameter);
        wchar_t name[16] = {};
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == wanted->process && GetClassNameW(window, name, 16) > 0 &&
            std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
          wanted->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The program itself, started with nothing beside it: no WebView2Loader.dll.
TEST(WindowsProgramTest, WithoutItsLoaderTheProgramSaysWhyAndEndsWith101) {
  REQUIRE_DISPLAY();
  // The program writes its log in the user's AppData: only the test's own
  // wine prefix may take that.
  if (!testing_support::running_under_wine()) GTEST_SKIP() << "runs only in a wine prefix";
  std::wstring program = platform::wide_text::widen(TESSAL_PROGRAM);
  for (wchar_t& c : program) {
    if (c == L'/') c = L'\\';
  }
  std::wstring command = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &child))
      << GetLastError();
  std::wstring shown;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (WaitForSingleObject(child.hProcess, 100) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < until) {
    // The user reads the box and presses OK.
    if (HWND box = message_box_of(child.dwProcessId)) {
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);
      shown = text;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(child.hProcess, &code);
  if (code == STILL_ACTIVE) TerminateProcess(child.hProcess, 1);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(code, 101u);
  EXPECT_TRUE(contains(platform::wide_text::narrow(shown.c_str()), "WebView2Loader.dll is missing"))
      << platform::wide_text::narrow(shown.c_str());
}

// One item of the tray's menu as Windows holds it.
struct MenuEntry {
  std::wstring text;
  bool separator = false;
  bool checked = false;
  bool enabled = true;
  HMENU submenu = nullptr;
};

MenuEntry entry(HMENU menu, int position) {
  wchar_t text[256] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU;
  info.dwTypeData = text;
  info.cch = 255;
  GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info);
  MenuEntry out;
  out.separator = (info.fType & MFT_SEPARATOR) != 0;
  out.text = text;
  out.checked = (info.fState & MFS_CHECKED) != 0;
  out.enabled = (info.fState & MFS_DISABLED) == 0;
  out.submenu = info.hSubMenu;
  return out;
}

class NotifyIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
    // The desktop starts COM and the DPI setting the icon lives with.
    Standin loader;
    desktop_ = platform::windows::make_win32_desktop({.loader_path = loader.path()});
    ASSERT_TRUE(desktop_) << desktop_.error().message;
  }

  static platform::RgbaImage image(std::uint8_t red) {
    platform::RgbaImage out{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      out.rgba[i] = red;
      out.rgba[i + 3] = 255;
    }
    return out;
  }

  Result<std::unique_ptr<platform::Desktop>> desktop_ = Error{"not made"};
};

TEST_F(NotifyIconTest, BuildsTheMenuFromTheModelAndRoutesAClickBack) {
  using Kind = platform::TrayMenuItem::Kind;
  std::vector<std::string> clicks;
  platform::TrayIconOptions options{
      .id = "main-tray",
      .tooltip = "Tessal",
      .image = image(40),
      .menu = {{Kind::Item, "show_window", "Show Window"}, {Kind::Item, "quit", "Quit"}},
      .on_menu_click = [&](const std::string& id) { clicks.push_back(id); }};
  auto tray = NotifyIcon::create(options);
  ASSERT_TRUE(tray) << tray.error().message;

  const platform::TrayMenu model = {
      {Kind::Item, "show_window", "Show Window"},
      {Kind::Separator},
      {Kind::Item, "current_server", "Server: R&D \xe2\x9c\x95", false},
      {Kind::Submenu,
       "",
       "Servers",
       true,
       false,
       {{Kind::Check, "srv_a", "Alpha", true, true},
        {Kind::Check, "srv_b", "Beta  \xe2\x9c\x95", false, false},
        {Kind::Check, "srv_c", "Gamma", true, false}}},
      {Kind::Check, "mode_tun", "TUN", true, true},
      {Kind::Item, "quit", "Quit"},
  };
  ASSERT_TRUE((*tray)->set_menu(model));

  HMENU menu = (*tray)->menu();
  ASSERT_EQ(GetMenuItemCount(menu), 6);
  EXPECT_EQ(entry(menu, 0).text, L"Show Window");
  EXPECT_TRUE(entry(menu, 1).separator);
  const MenuEntry server = entry(menu, 2);
  EXPECT_EQ(server.text, L"Server: R&&D \u2715");  // shown as "R&D", no mnemonic
  EXPECT_FALSE(server.enabled);
  const MenuEntry servers = entry(menu, 3);
  EXPECT_EQ(servers.text, L"Servers");
  ASSERT_NE(servers.submenu, nullptr);
  ASSERT_EQ(GetMenuItemCount(servers.submenu), 3);
  const MenuEntry alpha = entry(servers.submenu, 0), beta = entry(servers.submenu, 1);
  EXPECT_TRUE(alpha.checked && alpha.enabled);
  EXPECT_EQ(beta.text, L"Beta  \u2715");
  EXPECT_FALSE(beta.checked || beta.enabled);
  EXPECT_FALSE(entry(servers.submenu, 2).checked);
  EXPECT_TRUE(entry(menu, 4).checked);
  EXPECT_FALSE(entry(menu, 5).checked);

  // Into the submenu and onto "Gamma".
  choose_from_tray_menu((*tray)->window(), {VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_DOWN});
  // A check item of the rebuilt menu, counted from the bottom.
  ASSERT_TRUE((*tray)->set_menu(model));
  choose_from_tray_menu((*tray)->window(), {VK_UP, VK_UP});
  EXPECT_EQ(clicks, (std::vector<std::string>{"srv_c", "mode_tun"}));
}

TEST_F(NotifyIconTest, ComesBackWhenExplorerRestarts) {
  platform::TrayIconOptions options{.id = "main-tray", .tooltip = "Tessal", .image = image(10)};
  auto tray = NotifyIcon::create(options);
  ASSERT_TRUE(tray) << tray.error().message;
  ASSERT_TRUE((*tray)->set_image(image(200)));

  // What a new Explorer finds: no icon of ours...
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof(gone);
  gone.hWnd = (*tray)->window();
  gone.uID = NotifyIcon::ICON_ID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  EXPECT_FALSE((*tray)->set_image(image(90)));
  // ...until its broadcast puts it back.
  SendMessageW((*tray)->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  auto again = (*tray)->set_image(image(90));
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
