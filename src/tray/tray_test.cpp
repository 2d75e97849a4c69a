/*
 * Tests the tray from three sides. The menu tests call build_menu directly and compare the result
 * as lines of text, so order, ticks and disabled entries show at a glance. The image test reads
 * single pixels of the finished images. The TrayTest fixture sets up a tray on a fake desktop and
 * sends JSON through the refresh command, which covers the reading of the records, rebuild_menu
 * and its image rule, while clicks on the fake tray cover the event routing and the single quit.
 */
#include "tray/tray.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/command_names.h"
#include "testing/command_fixture.h"
#include "testing/control_escapes.h"
#include "tray/images.h"

namespace tray {
namespace {

// One line per entry: kind, id, label, then "on" (checked), "off" (disabled);
// a submenu's entries follow it, indented.
void render(const platform::TrayMenu& menu, std::vector<std::string>& lines, int depth = 0) {
  for (const platform::TrayMenuItem& item : menu) {
    std::string line(depth * 2, ' ');
    switch (item.kind) {
      case platform::TrayMenuItem::Kind::Separator:
        lines.push_back(line + "---");
        // Continues the loop over the items, not the switch, so a separator gets no label, no
        // marks and no children.
        continue;
      case platform::TrayMenuItem::Kind::Submenu:
        line += "menu";
        break;
      case platform::TrayMenuItem::Kind::Check:
        line += "check " + item.id;
        break;
      case platform::TrayMenuItem::Kind::Item:
        line += "item " + item.id;
        break;
    }
    line += " '" + item.label + "'";
    if (item.checked) line += " on";
    if (!item.enabled) line += " off";
    lines.push_back(line);
    // Called for plain and check items too; their lists of children are empty, so nothing is
    // added.
    render(item.children, lines, depth + 1);
  }
}

std::vector<std::string> render(const platform::TrayMenu& menu) {
  std::vector<std::string> lines;
  render(menu, lines);
  return lines;
}

// The values follow the declaration order of TrayI18n. "Rules" stands there twice: the ninth is
// the title of the rules submenu, the fourteenth the label of the routing item.
TrayI18n english() {
  return {"Show Window",  "Connect", "Disconnect", "Server", "Servers", "Mode",
          "Routing Mode", "Presets", "Rules",      "Quit",   "TUN",     "Proxy",
          "Global",       "Rules",   "Direct",     "None"};
}

// The same sixteen labels as english(), under the names that TrayI18n::json_fields gives them.
// Neighbouring raw strings are joined into one text.
constexpr const char* I18N_OBJECT =
    R"({"showWindow":"Show Window","connect":"Connect","disconnect":"Disconnect",)"
    R"("server":"Server","servers":"Servers","mode":"Mode","routingMode":"Routing Mode",)"
    R"("presets":"Presets","rules":"Rules","quit":"Quit","tun":"TUN","proxy":"Proxy",)"
    R"("global":"Global","rulesLabel":"Rules","direct":"Direct","noServer":"None"})";
// Fifteen of the sixteen keys; noServer is left out to provoke the error about a missing field.
constexpr const char* I18N_WITHOUT_NO_SERVER =
    R"({"showWindow":"Show Window","connect":"Connect","disconnect":"Disconnect",)"
    R"("server":"Server","servers":"Servers","mode":"Mode","routingMode":"Routing Mode",)"
    R"("presets":"Presets","rules":"Rules","quit":"Quit","tun":"TUN","proxy":"Proxy",)"
    R"("global":"Global","rulesLabel":"Rules","direct":"Direct"})";
// The array form has no keys, so the position decides: the order has to stay that of TrayI18n's
// fields.
constexpr const char* I18N_ARRAY =
    R"(["Show Window","Connect","Disconnect","Server","Servers","Mode","Routing Mode",)"
    R"("Presets","Rules","Quit","TUN","Proxy","Global","Rules","Direct","None"])";

TEST(TrayMenuTest, FullMenuInItsOrder) {
  TrayMenuData data;
  data.connected = true;
  // Deliberately unlike the selected favourite, Berlin: the current_server line takes its text
  // from server_name alone and doesn't look at the selection.
  data.server_name = "Tokyo";
  data.selected_server_id = "b";
  // Berlin is selected and unavailable, so it is ticked and disabled at once. Cairo's status
  // differs from the exact word by its capital letter and leaves the entry enabled.
  data.favorites = {{"a", "Amsterdam", "available"},
                    {"b", "Berlin", "unavailable"},
                    {"c", "Cairo", "Unavailable"}};
  data.tun_mode = true;
  data.routing_mode = "rules";
  data.presets = {{"block-ads", "Block ads", true}, {"bypass-lan", "Bypass LAN", false}};
  // Two rules with one id both appear, each with its own tick; build_menu doesn't merge
  // duplicates.
  data.rules = {{"r1", "Office", false}, {"r1", "Office", true}};
  data.i18n = english();
  // The whole list is compared, so an extra, missing or misplaced entry fails as well as a wrong
  // label.
  EXPECT_EQ(render(build_menu(data)), (std::vector<std::string>{
                                          "item show_window 'Show Window'",
                                          "---",
                                          "item connect_disconnect 'Disconnect'",
                                          "item current_server 'Server: Tokyo' off",
                                          "menu 'Servers'",
                                          "  check srv_a 'Amsterdam'",
                                          "  check srv_b 'Berlin  \u2715' on off",
                                          "  check srv_c 'Cairo'",
                                          "---",
                                          "menu 'Mode'",
                                          "  check mode_tun 'TUN' on",
                                          "  check mode_proxy 'Proxy'",
                                          "menu 'Routing Mode'",
                                          "  check routing_global 'Global'",
                                          "  check routing_rules 'Rules' on",
                                          "  check routing_direct 'Direct'",
                                          "menu 'Presets'",
                                          "  check preset_block-ads 'Block ads' on",
                                          "  check preset_bypass-lan 'Bypass LAN'",
                                          "menu 'Rules'",
                                          "  check rule_r1 'Office'",
                                          "  check rule_r1 'Office' on",
                                          "---",
                                          "item quit 'Quit'",
                                      }));
}

// Each row changes one thing in a common description and names the lines that must then appear.
// Lines it doesn't name are not checked, which keeps a row to the point it is about.
TEST(TrayMenuTest, EdgesOfTheDescription) {
  struct Row {
    const char* name;
    std::function<void(TrayMenuData&)> change;
    std::vector<std::string> expected;  // the lines that must be present
  };
  const Row rows[] = {
      {"no server name",
       [](TrayMenuData& d) { d.server_name.reset(); },
       {"item current_server 'Server: None' off"}},
      {"empty server name",
       [](TrayMenuData& d) { d.server_name = ""; },
       {"item current_server 'Server: ' off"}},
      {"no selection",
       [](TrayMenuData& d) { d.selected_server_id.reset(); },
       {"  check srv_a 'A'", "  check srv_b 'B  \u2715' off"}},
      {"selection that is no favourite",
       [](TrayMenuData& d) { d.selected_server_id = "z"; },
       {"  check srv_a 'A'", "  check srv_b 'B  \u2715' off"}},
      {"global mode disables presets and rules",
       [](TrayMenuData& d) { d.routing_mode = "global"; },
       {"  check routing_global 'Global' on", "menu 'Presets'", "  check preset_p 'P' on off",
        "menu 'Rules'", "  check rule_r 'R' off"}},
      {"direct mode",
       [](TrayMenuData& d) { d.routing_mode = "direct"; },
       {"  check routing_direct 'Direct' on", "  check preset_p 'P' on off"}},
      {"unknown mode checks no routing item",
       [](TrayMenuData& d) { d.routing_mode = "Rules"; },
       {"  check routing_global 'Global'", "  check routing_rules 'Rules'",
        "  check routing_direct 'Direct'", "  check preset_p 'P' on off"}},
      {"proxy mode",
       [](TrayMenuData& d) { d.tun_mode = false; },
       {"  check mode_tun 'TUN'", "  check mode_proxy 'Proxy' on"}},
      {"disconnected",
       [](TrayMenuData& d) { d.connected = false; },
       {"item connect_disconnect 'Connect'"}},
      {"empty lists give placeholders",
       [](TrayMenuData& d) {
         // With all three lists empty, the servers' placeholder takes the translated no_server
         // label, the other two an em dash.
         d.favorites.clear();
         d.presets.clear();
         d.rules.clear();
       },
       {"menu 'Servers'", "  item srv_empty 'None' off", "menu 'Presets'",
        "  item preset_empty '\u2014' off", "menu 'Rules'", "  item rule_empty '\u2014' off"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so the rows are independent and may be reordered, unlike the steps
    // of the sync test.
    TrayMenuData data;
    data.connected = true;
    data.server_name = "A";
    // The unavailable favourite is the selected one, so the rows about the selection can show its
    // tick going away while it stays disabled.
    data.selected_server_id = "b";
    data.favorites = {{"a", "A", "available"}, {"b", "B", "unavailable"}};
    data.tun_mode = true;
    data.routing_mode = "rules";
    data.presets = {{"p", "P", true}};
    data.rules = {{"r", "R", false}};
    data.i18n = english();
    row.change(data);
    const std::vector<std::string> lines = render(build_menu(data));
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    for (const std::string& line : row.expected) {
      // The line breaks on both sides force a match of a whole line: "  check srv_a 'A'" is not
      // found in a line that goes on with " on". The very first line has no break before it, so a
      // row can't ask for show_window this way.
      EXPECT_NE(joined.find("\n" + line + "\n"), std::string::npos) << line << "\n" << joined;
    }
  }
}

// A label is one line of the menu, whatever the page sends as a name.
TEST(TrayMenuTest, NamesAreWrittenOutOnOneLine) {
  const std::vector<testing_support::ControlEscape> rows = testing_support::control_escapes();
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(rows.empty());
  for (const testing_support::ControlEscape& row : rows) {
    SCOPED_TRACE(row.written);
    TrayMenuData data;
    data.server_name = row.text;
    data.favorites = {{"a", row.text, "available"}, {"b", row.text, "unavailable"}};
    data.routing_mode = "rules";
    data.presets = {{"p", row.text, true}};
    data.rules = {{"r", row.text, false}};
    data.i18n = english();
    const platform::TrayMenu menu = build_menu(data);
    // The positions are those of build_menu: 3 is current_server, 4 the servers, 8 the presets and
    // 9 the rules.
    EXPECT_EQ(menu[3].label, "Server: " + row.written);
    EXPECT_EQ(menu[4].children[0].label, row.written);
    // The mark is added before the label is escaped, so this also shows that the escaping leaves
    // the mark and its two spaces as they are.
    EXPECT_EQ(menu[4].children[1].label, row.written + "  \u2715");
    EXPECT_EQ(menu[8].children[0].label, row.written);
    EXPECT_EQ(menu[9].children[0].label, row.written);
  }
}

TEST(TrayImagesTest, ThreeMarksOfTheSameShapeInTheirColours) {
  struct Row {
    TrayColour colour;
    std::array<int, 3> square;
    std::array<int, 3> mark;
  };
  // The grey mark is a point on a gradient. Row 18 has its centre at y = 18.5, so the share of the
  // lower colour is (18.5 - 8) / 12 = 0.875, and 177 - 17 * 0.875 = 162.125 is stored as 162. The
  // other two use one colour from top to bottom.
  const Row rows[] = {{TrayColour::Grey, {16, 16, 16}, {162, 162, 162}},
                      {TrayColour::Green, {9, 16, 23}, {89, 231, 162}},
                      {TrayColour::Red, {44, 14, 34}, {231, 69, 142}}};
  auto pixel = [](const platform::RgbaImage& image, int row, int column) {
    // Four bytes a pixel, row by row: row 18, column 15 starts at (18 * 32 + 15) * 4 = 2364.
    const std::uint8_t* at = &image.rgba[(row * 32 + column) * 4];
    return std::array<int, 4>{at[0], at[1], at[2], at[3]};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.colour));
    const platform::RgbaImage& image = tray_image(row.colour);
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    // 32 * 32 * 4 bytes. These three checks end the test on failure, so the pixel reads below stay
    // inside the buffer.
    ASSERT_EQ(image.rgba.size(), 4096u);
    // The centre of a corner pixel lies about 2.6 pixels outside the rounded edge, and the fade
    // reaches zero one pixel outside it.
    for (auto [y, x] : {std::pair{0, 0}, {0, 31}, {31, 0}, {31, 31}}) {
      EXPECT_EQ(pixel(image, y, x)[3], 0) << "corners fade to transparent";
    }
    // The point of the large chevron, and the square below it.
    EXPECT_EQ(pixel(image, 18, 15),
              (std::array<int, 4>{row.mark[0], row.mark[1], row.mark[2], 255}));
    // Far enough from the top left corner that the green image's glow has faded out: the distance
    // is about 27.5 and the glow ends at 20. The plain square colour is therefore expected in all
    // three.
    EXPECT_EQ(pixel(image, 28, 16),
              (std::array<int, 4>{row.square[0], row.square[1], row.square[2], 255}));
  }
  EXPECT_EQ(window_icon().rgba.size(), 4096u);
}

// Runs the tray against the fake desktop that the base fixture provides. Tests reach the code as
// the program does, by the refresh command or by a click on the fake tray, and read the outcome
// from the fakes.
class TrayTest : public lib::CommandFixture {
 protected:
  void SetUp() override {
    // The quit function just counts, so a test can click quit and carry on.
    ASSERT_TRUE(setup_tray(app_, [this] { ++quits_; }));
    // The fake exists only once setup_tray has created the icon, so the pointer can't be fetched
    // earlier. The test doesn't own it.
    tray_ = desktop_.tray();
    platform::WindowOptions options;
    auto window = desktop_.create_window(std::move(options));
    // show_main_window finds its window by name among those added to the application; without this
    // one a click on Show Window would do nothing.
    app_.add_window("main", std::move(*window));
  }

  // Both parameters are pasted in as raw JSON, so a test can also pass a value of the wrong type,
  // such as a quoted "true" or null for the labels. serverName and selectedServerId are left out,
  // which reads as absent.
  static std::string data(const std::string& connected = "false",
                          const std::string& i18n = I18N_OBJECT) {
    return R"({"data":{"connected":)" + connected +
           R"(,"favorites":[],"tunMode":false,"routingMode":"global","presets":[],"rules":[],)"
           R"("i18n":)" +
           i18n + "}}";
  }

  // Takes the whole command arguments as JSON text. The reply is the command's JSON result, or the
  // error with the message the page would get.
  Result<std::string> refresh(const std::string& args) {
    return call(lib::command_names::REFRESH_TRAY_MENU, args);
  }

  // Compares the pixels, so it doesn't matter whether the tray holds the image itself or a copy.
  bool image_is(TrayColour colour) const { return tray_->image().rgba == tray_image(colour).rgba; }

  testing_support::FakeTray* tray_ = nullptr;
  int quits_ = 0;
};

TEST_F(TrayTest, StartsWithTheEnglishPairAndTheGreyImage) {
  EXPECT_EQ(tray_->id(), "main-tray");
  EXPECT_EQ(tray_->tooltip(), "Tessal");
  EXPECT_TRUE(image_is(TrayColour::Grey));
  // The complete menu: before the first description there is nothing but this pair and the
  // separator.
  EXPECT_EQ(render(tray_->menu()), (std::vector<std::string>{"item show_window 'Show Window'",
                                                             "---", "item quit 'Quit'"}));
}

// Sends descriptions in each accepted form and in many broken ones through the command. Accepted
// rows must replace the menu exactly once, refused ones must name the faulty value and leave the
// menu alone.
TEST_F(TrayTest, RecordsReadInObjectArrayAndMixedForms) {
  // Carries a key that FavServer doesn't have, to show that unknown keys are passed over inside a
  // list's records too.
  const std::string favorite = R"({"id":"a","name":"A","status":"available","favorite":true})";
  const std::string prefix = "invalid argument `data` of command `refresh_tray_menu`: ";
  struct Row {
    const char* name;
    std::string args;
    const char* error;  // null: accepted
  };
  // Too few and too many values are told apart: eight of nine reports the number the record needs,
  // ten reports that fewer were expected. The same pair of messages appears for the nested
  // records. A routing mode of "x" is accepted, since the text isn't checked while reading.
  const Row rows[] = {
      {"object", data(), nullptr},
      {"optional keys null",
       R"({"data":{"connected":false,"serverName":null,)"
       R"("selectedServerId":null,"favorites":[],"tunMode":false,)"
       R"("routingMode":"x","presets":[],"rules":[],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       nullptr},
      {"extra keys at every level",
       R"({"data":{"connected":false,"favorites":[)" + favorite +
           R"(],"tunMode":false,"routingMode":"rules","presets":[],"rules":[],"extra":[1],)"
           R"("i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       nullptr},
      {"array of nine with an array inside",
       R"({"data":[true,null,"a",[["a","A","available"]],true,"rules",[["p","P",true]],)"
       R"([{"id":"r","name":"R","enabled":true}],)" +
           std::string(I18N_ARRAY) + "]}",
       nullptr},
      {"object holding an array", data("false", I18N_ARRAY), nullptr},
      {"eight values", R"({"data":[true,null,null,[],true,"rules",[],[]]})",
       "invalid length 8, expected struct TrayMenuData with 9 elements"},
      {"ten values",
       R"({"data":[true,null,null,[],true,"rules",[],[],)" + std::string(I18N_ARRAY) + ",1]}",
       "invalid length 10, expected fewer elements in array"},
      {"labels without noServer", data("false", I18N_WITHOUT_NO_SERVER),
       "missing field `noServer`"},
      {"fifteen labels",
       data("false", R"(["a","b","c","d","e","f","g","h","i","j","k","l",)"
                     R"("m","n","o"])"),
       "invalid length 15, expected struct TrayI18n with 16 elements"},
      {"connected as text", data("\"true\""), "invalid type: string \"true\", expected a boolean"},
      {"tun mode as number",
       R"({"data":{"connected":false,"favorites":[],"tunMode":1,"routingMode":"g",)"
       R"("presets":[],"rules":[],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       "invalid type: integer `1`, expected a boolean"},
      {"favourite of two values",
       R"({"data":{"connected":false,"favorites":[["a","A"]],"tunMode":false,)"
       R"("routingMode":"g","presets":[],"rules":[],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       "invalid length 2, expected struct FavServer with 3 elements"},
      {"preset of four values",
       R"({"data":{"connected":false,"favorites":[],"tunMode":false,"routingMode":"g",)"
       R"("presets":[["p","P",true,1]],"rules":[],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       "invalid length 4, expected fewer elements in array"},
      {"rule as text",
       R"({"data":{"connected":false,"favorites":[],"tunMode":false,"routingMode":"g",)"
       R"("presets":[],"rules":["r"],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       "invalid type: string \"r\", expected struct RuleState"},
      {"null list",
       R"({"data":{"connected":false,"favorites":null,"tunMode":false,)"
       R"("routingMode":"g","presets":[],"rules":[],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       "invalid type: null, expected a sequence"},
      {"null labels", data("false", "null"), "invalid type: null, expected struct TrayI18n"},
      {"server name as number",
       R"({"data":{"connected":false,"serverName":5,"favorites":[],"tunMode":false,)"
       R"("routingMode":"g","presets":[],"rules":[],"i18n":)" +
           std::string(I18N_OBJECT) + "}}",
       "invalid type: integer `5`, expected a string"},
      {"not a record", R"({"data":"menu"})",
       "invalid type: string \"menu\", expected struct TrayMenuData"},
      {"missing", R"({})", "command refresh_tray_menu is missing the required key data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one tray, so its count is read before each call and the difference is what
    // matters.
    const int menus = tray_->menu_changes();
    Result<std::string> reply = refresh(row.args);
    if (row.error == nullptr) {
      ASSERT_TRUE(reply) << reply.error().message;
      // The command has no result of its own, which the page receives as JSON null.
      EXPECT_EQ(*reply, "null");
      EXPECT_EQ(tray_->menu_changes(), menus + 1);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, prefix + row.error);
      EXPECT_EQ(tray_->menu_changes(), menus) << "a refused description changes nothing";
    }
  }
}

TEST_F(TrayTest, ImageChangesOnlyWhenConnectedFlips) {
  ASSERT_TRUE(refresh(data("false")));
  // The description says not connected, as does the initial last_connected, so set_image isn't
  // called. The grey image given at creation doesn't count as a change.
  EXPECT_EQ(tray_->image_changes(), 0);
  // Twelve entries at the top, and in the submenus one server placeholder, two modes, three
  // routing items and one placeholder each for presets and rules: 12 + 8 = 20.
  EXPECT_EQ(render(tray_->menu()).size(), 20u);

  ASSERT_TRUE(refresh(data("true")));
  EXPECT_EQ(tray_->image_changes(), 1);
  EXPECT_TRUE(image_is(TrayColour::Green));
  // The same value a second time: the menu is replaced again but the image is left as it is.
  ASSERT_TRUE(refresh(data("true")));
  EXPECT_EQ(tray_->image_changes(), 1);

  // Red from the upstream watcher stays until connected flips.
  ASSERT_TRUE(tray_->set_image(tray_image(TrayColour::Red)));
  // If rebuild_menu set the image on every call, this refresh would paint over the red.
  ASSERT_TRUE(refresh(data("true")));
  EXPECT_TRUE(image_is(TrayColour::Red));
  // The flip sets grey without asking which image is shown at the moment.
  ASSERT_TRUE(refresh(data("false")));
  EXPECT_TRUE(image_is(TrayColour::Grey));
}

// The upstream can be announced down between Connected and the page's menu
// for it: the menu's flip to connected keeps the red, and a later "ok" is
// what turns it green.
TEST_F(TrayTest, ConnectedMenuAfterAnUpstreamDownStaysRed) {
  auto state = app_.handle().state<TrayState>();
  ASSERT_TRUE(state);
  (*state)->upstream_down = true;
  // The flip to connected is the moment when upstream_down is read, so the flag has to be set
  // before this call.
  ASSERT_TRUE(refresh(data("true")));
  EXPECT_TRUE(image_is(TrayColour::Red));
  // Not connected wins over the upstream: the flag is still true here, yet the image is grey.
  ASSERT_TRUE(refresh(data("false")));
  EXPECT_TRUE(image_is(TrayColour::Grey));
  (*state)->upstream_down = false;
  // A new flip with the flag cleared. Clearing it doesn't touch the image by itself; the refresh
  // does.
  ASSERT_TRUE(refresh(data("true")));
  EXPECT_TRUE(image_is(TrayColour::Green));
}

// Follows the order inside rebuild_menu: image, then last_connected, then menu. An error at the
// image must stop before the other two, so that the next refresh with the same data makes a full
// attempt.
TEST_F(TrayTest, FailedImageLeavesTheMenuAndIsTriedAgain) {
  tray_->fail_images("pixbuf refused");
  const int menus = tray_->menu_changes();
  Result<std::string> failed = refresh(data("true"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "pixbuf refused");
  EXPECT_EQ(tray_->menu_changes(), menus);
  // Still the three lines of the initial menu, so the refused description hasn't come through in
  // part.
  EXPECT_EQ(render(tray_->menu()).size(), 3u);

  tray_->fail_images("");
  // The data is the same as in the failed call. It reaches green because last_connected had stayed
  // false.
  ASSERT_TRUE(refresh(data("true")));
  EXPECT_TRUE(image_is(TrayColour::Green));

  tray_->fail_menus("menu refused");
  // The value of connected hasn't changed since the last refresh, so no image is set and the error
  // comes from the menu alone.
  EXPECT_EQ(refresh(data("true")).error().message, "menu refused");
}

TEST_F(TrayTest, RebuildWithoutTheIconFails) {
  // A second application to which no tray has been added. The icon is looked up first, so the call
  // ends there and the empty description is never used.
  host::App bare(desktop_, events_, test_app_.handle());
  TrayMenuData data;
  EXPECT_EQ(rebuild_menu(bare, data).error().message, "Tray icon not found");
}

TEST_F(TrayTest, ClicksOtherThanShowAndQuitGoToThePage) {
  testing_support::FakeWindow* window = desktop_.window();
  // Hidden first, so that its being visible at the end can be put down to the click on Show
  // Window.
  window->hide();
  // The ids include one with a space and an empty one, which must arrive as they are. The items
  // after quit are clicked as well: the handler goes on sending them while a quit is under way.
  for (const char* id :
       {"srv_a b", "connect_disconnect", "", "show_window", "quit", "quit", "mode_tun"}) {
    tray_->click(id);
  }
  std::vector<std::string> actions;
  for (const auto& event : test_app_.events()) {
    EXPECT_EQ(event.name, "tray-action");
    actions.push_back(event.payload.get<std::string>());
  }
  // The order of the clicks is kept, and show_window and both quits are missing because the
  // handler deals with them itself.
  EXPECT_EQ(actions, (std::vector<std::string>{"srv_a b", "connect_disconnect", "", "mode_tun"}));
  EXPECT_TRUE(window->is_visible());
  // One click on Show Window gives the focus once; no other click may take it.
  EXPECT_EQ(window->focus_count(), 1);
  EXPECT_EQ(quits_, 1) << "quit runs once however often it is clicked";
}

}  // namespace
}  // namespace tray
