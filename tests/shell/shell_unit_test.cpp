// The shell's pure parts: the server table file, the address pick, the update answer, the
// update-check URL and the display check.
#include <stdlib.h>

#include <QByteArray>
#include <QStringList>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "log/log_capture.h"
#include "temp_dir.h"
#include "ui/IPView.h"
#include "ui/app_start.h"
#include "ui/server_table.h"
#include "ui/update_answer.h"

namespace {

using ptt::ServerRow;
using ptt::ServerTable;

// Keeps row names in order, so the whole list can be compared at once.
QStringList names(const QVector<ServerRow>& rows) {
  QStringList out;
  for (const ServerRow& row : rows) out << row.name;
  return out;
}

// A complete file in the shipped layout; `edit` replaces one piece of text first.
QByteArray servers_json(const std::map<std::string, std::string>& edits = {}) {
  // Uses the shipped layout: two editions and a debug list. Papua New Guinea and ustest have no
  // address of their own here.
  std::string text = R"({
  "default": {
    "update_host": "10.1.1.1",
    "rows": [
      {"name": "US", "address": "10.0.0.1"},
      {"name": "China", "address": "10.0.0.2"},
      {"name": "China2", "address": "10.0.0.3"},
      {"name": "Singapore", "address": "10.0.0.4", "list_url": "http://127.0.0.1:8081/list"},
      {"name": "Germany", "address": "10.0.0.5", "console_url": "http://127.0.0.1:9000/page"},
      {"name": "Papua New Guinea"}
    ]
  },
  "multi_group": {
    "update_host": "10.1.1.2",
    "update_url": "http://127.0.0.1:8088/api/getAppUpdate",
    "rows": [
      {"name": "ustest", "console_url": "http://dispatch.example"},
      {"name": "Singapore", "address": "10.0.0.4", "console_url": "http://dispatch2.example"}
    ]
  },
  "debug_rows": [
    {"name": "local test", "address": "192.168.1.10"},
    {"name": "server test", "address": "10.0.0.9"}
  ]
})";
  // Each edit replaces only the first occurrence of its text. An edit whose text is not found
  // leaves the file as it is.
  for (const auto& e : edits) {
    const size_t at = text.find(e.first);
    if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
  }
  return QByteArray::fromStdString(text);
}

// The built-in table and the parsed file must list the same row names for every edition and debug
// combination.
TEST(ServerTable, RowsPerEditionAndDebugMode) {
  struct Row {
    bool multi_group;
    bool debug;
    QStringList expected;
  };
  const QStringList kDefault = {"US", "China", "China2", "Singapore", "Germany", "Papua New Guinea"};
  const QStringList kMulti = {"ustest", "Singapore"};
  const QStringList kDebug = {"local test", "server test"};
  const Row rows[] = {{false, false, kDefault},
                      {true, false, kMulti},
                      {false, true, kDefault + kDebug},
                      {true, true, kMulti + kDebug}};
  ServerTable parsed;
  QString error;
  ASSERT_TRUE(ServerTable::parse(servers_json(), &parsed, &error)) << error.toStdString();
  // Runs every expectation against both tables.
  for (const ServerTable& table : {ServerTable::built_in(), parsed}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(row.multi_group) + "/" + std::to_string(row.debug));
      // Debug rows always come after the edition's own rows.
      EXPECT_EQ(names(table.rows(row.multi_group, row.debug)), row.expected);
    }
  }
}

TEST(ServerTable, BuiltInKeepsEverythingOnThisMachine) {
  const ServerTable table = ServerTable::built_in();
  for (bool multi : {false, true}) {
    for (const ServerRow& row : table.rows(multi, true)) {
      EXPECT_EQ(row.address, "127.0.0.1") << row.name.toStdString();
      EXPECT_TRUE(ptt::console_url(row).startsWith("http://127.0.0.1")) << row.name.toStdString();
    }
    EXPECT_EQ(ptt::update_check_url(table.edition(multi), "2.1", "quorvex"),
              "http://127.0.0.1:8088/api/getAppUpdate?appType=1&versionCode=2.1&platformName=quorvex");
  }
}

TEST(ServerTable, UrlsAreBuiltUnlessARowNamesItsOwn) {
  ServerTable t;
  QString error;
  ASSERT_TRUE(ServerTable::parse(servers_json(), &t, &error)) << error.toStdString();
  const QVector<ServerRow> d = t.default_edition.rows;
  // With no list_url, the list URL is built from the address. The console URL is built from the
  // address with port 9995.
  EXPECT_EQ(ptt::address_list_url(d[0]), "http://10.0.0.1/phpapi/cGetserverIp.php");
  EXPECT_EQ(ptt::console_url(d[0]), "http://10.0.0.1:9995/home/login/index");
  // A row that names its own list_url or console_url gets that URL unchanged.
  EXPECT_EQ(ptt::address_list_url(d[3]), "http://127.0.0.1:8081/list");
  EXPECT_EQ(ptt::console_url(d[4]), "http://127.0.0.1:9000/page");
  // Papua New Guinea is the Singapore server: its address and its list.
  EXPECT_EQ(d[5].address, "10.0.0.4");
  EXPECT_EQ(ptt::address_list_url(d[5]), "http://127.0.0.1:8081/list");
  EXPECT_EQ(ptt::console_url(d[5]), "http://10.0.0.4:9995/home/login/index");
  // ustest is the US server, with the multi-group edition's own console.
  const QVector<ServerRow> m = t.multi_group.rows;
  EXPECT_EQ(m[0].address, "10.0.0.1");
  EXPECT_EQ(ptt::console_url(m[0]), "http://dispatch.example");
  EXPECT_EQ(ptt::console_url(m[1]), "http://dispatch2.example");
  // The default edition has no update_url, so the URL is built from update_host with port 8088.
  // multi_group uses its update_url as given.
  EXPECT_EQ(ptt::update_check_url(t.default_edition, "3.0", "quorvex"),
            "http://10.1.1.1:8088/api/getAppUpdate?appType=1&versionCode=3.0&platformName=quorvex");
  EXPECT_EQ(ptt::update_check_url(t.multi_group, "3.0", "quorvex"),
            "http://127.0.0.1:8088/api/getAppUpdate?appType=1&versionCode=3.0&platformName=quorvex");
}

// Each case breaks one thing in an otherwise valid file. The parse must fail, the error must name
// the reason, and the target table must keep its built-in rows.
TEST(ServerTable, BrokenFilesAreRejectedWithTheReason) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> edits;
    const char* reason_part;
  };
  // Deleting the Germany row leaves five rows, so the count check fails. Renaming multi_group
  // leaves one edition missing and shows up as an unknown key.
  const Row rows[] = {
      {"not JSON", {{"\"default\": {", "\"default\": {,"}}, "not JSON"},
      {"renamed row", {{"\"China2\"", "\"China3\""}}, "the name must be \"China2\""},
      {"row missing", {{R"({"name": "Germany", "address": "10.0.0.5", "console_url": "http://127.0.0.1:9000/page"},)", ""}},
       "must list 6 rows"},
      {"address with a path", {{"10.0.0.2", "10.0.0.2/evil?"}}, "IPv4 address or host name"},
      {"shared address differs", {{R"({"name": "Papua New Guinea"})", R"({"name": "Papua New Guinea", "address": "10.9.9.9"})"}},
       "must use the address of \"Singapore\""},
      {"console URL of another scheme", {{"http://dispatch.example", "file:///etc/passwd"}}, "not an http(s) URL"},
      {"unknown key", {{"\"list_url\"", "\"lst_url\""}}, "unknown key \"lst_url\""},
      {"edition missing", {{"\"multi_group\"", "\"multi\""}}, "unknown key"},
      {"address not text", {{"\"10.0.0.3\"", "3"}}, "\"address\" is not text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServerTable table = ServerTable::built_in();
    QString error;
    // The table starts as the built-in one so the check below can tell whether parse wrote into
    // it.
    EXPECT_FALSE(ServerTable::parse(servers_json(row.edits), &table, &error));
    EXPECT_TRUE(error.contains(QLatin1String(row.reason_part))) << error.toStdString();
    EXPECT_EQ(table.default_edition.rows[0].address, "127.0.0.1");  // untouched
  }
}

// A missing file and a broken file each give exactly one Error line naming the path and the
// loopback fallback. A good file loads its own addresses and logs nothing.
TEST(ServerTable, MissingOrBrokenFileLogsOneErrorAndUsesTheBuiltInTable) {
  ptt::test::TempDir dir;
  ASSERT_TRUE(ptt::test::write_file(dir.file("broken.json"), "{\"default\": [}"));
  ASSERT_TRUE(ptt::test::write_file(dir.file("good.json"), servers_json().toStdString()));
  for (const char* name : {"missing.json", "broken.json"}) {
    SCOPED_TRACE(name);
    ptt::test::ScopedLogCapture log;
    const ServerTable table = ServerTable::load(QString::fromStdString(dir.file(name)));
    EXPECT_EQ(table.default_edition.rows[0].address, "127.0.0.1");
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0].level, toolkit::LogLevel::Error);
    EXPECT_NE(log->lines()[0].text.find("ServerTable: " + dir.file(name)), std::string::npos);
    EXPECT_NE(log->lines()[0].text.find("using the built-in servers on 127.0.0.1"), std::string::npos);
  }
  ptt::test::ScopedLogCapture log;
  EXPECT_EQ(ServerTable::load(QString::fromStdString(dir.file("good.json"))).default_edition.rows[0].address,
            "10.0.0.1");
  EXPECT_TRUE(log->lines().empty());
}

TEST(ServerTable, ShippedExampleLoads) {
  ptt::test::ScopedLogCapture log;
  // The path of the shipped example comes from the build as PTT_SHIPPED_SERVERS_JSON.
  const ServerTable table = ServerTable::load(QStringLiteral(PTT_SHIPPED_SERVERS_JSON));
  EXPECT_TRUE(log->lines().empty());
  EXPECT_EQ(table.default_edition.rows.size(), 6);
  EXPECT_EQ(ptt::console_url(table.multi_group.rows[0]), "http://127.0.0.1");
}

// Over 3000 seeds, every entry must be picked within 5 points of an equal share. Empty entries
// count as entries, so "a;;b" and "a;b;" each give about 33% to "".
TEST(PickAddress, EveryEntryIsPickedAboutEquallyOverSeeds) {
  struct Row {
    QString body;
    std::map<QString, int> expected_share_percent;
  };
  const Row rows[] = {
      {"10.0.0.7", {{"10.0.0.7", 100}}},
      {"a;;b", {{"a", 33}, {"", 33}, {"b", 33}}},
      {"a;b;", {{"a", 33}, {"b", 33}, {"", 33}}},
      {"", {{"", 100}}},
  };
  constexpr unsigned kSeeds = 3000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.toStdString());
    // KeepEmptyParts keeps the empty pieces, so "a;;b" gives three entries and "" gives one empty
    // entry.
    const QStringList entries = row.body.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    std::map<QString, int> seen;
    for (unsigned seed = 0; seed < kSeeds; ++seed) ++seen[ptt::pick_address(entries, seed)];
    // Equal sizes mean no value outside the expected entries was ever picked.
    ASSERT_EQ(seen.size(), row.expected_share_percent.size());
    for (const auto& e : row.expected_share_percent) {
      // Integer division, so 1000 picks of 3000 give 33.
      const int percent = static_cast<int>(seen[e.first] * 100 / kSeeds);
      EXPECT_NEAR(percent, e.second, 5) << "entry '" << e.first.toStdString() << "'";
    }
  }
}

// Only "data": null means no update. A missing data key, text that is not JSON, a top-level array,
// or data that is not an object gives kBroken. Any object gives an offer, which is forced only
// when isForce is the number 1, written 1 or 1.0.
TEST(UpdateAnswer, DataNullMissingOrAnObject) {
  using Kind = ptt::UpdateAnswer::Kind;
  struct Row {
    const char* body;
    Kind kind;
    bool force;
  };
  const Row rows[] = {
      {R"({"data":null})", Kind::kNone, false},
      {R"({"code":0})", Kind::kBroken, false},
      {R"(not json)", Kind::kBroken, false},
      {R"([{"data":{}}])", Kind::kBroken, false},
      {R"({"data":"v2"})", Kind::kBroken, false},
      {R"({"data":{}})", Kind::kOffer, false},
      {R"({"data":{"isForce":1}})", Kind::kOffer, true},
      {R"({"data":{"isForce":1.0}})", Kind::kOffer, true},
      {R"({"data":{"isForce":"1"}})", Kind::kOffer, false},
      {R"({"data":{"isForce":true}})", Kind::kOffer, false},
      {R"({"data":{"isForce":2}})", Kind::kOffer, false},
      {R"({"data":{"isForce":0}})", Kind::kOffer, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const ptt::UpdateAnswer answer = ptt::parse_update_answer(row.body);
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.force, row.force);
  }
}

// Only text values are taken, so the numeric updatePoint leaves has_update_point false.
TEST(UpdateAnswer, OnlyTextFieldsAreTaken) {
  const ptt::UpdateAnswer a = ptt::parse_update_answer(
      R"({"data":{"appUrl":"http://127.0.0.1/x","updatePoint":7,"versionCode":"3.0","sha256":"AB"}})");
  EXPECT_TRUE(a.has_app_url);
  EXPECT_EQ(a.app_url, "http://127.0.0.1/x");
  EXPECT_FALSE(a.has_update_point);
  EXPECT_TRUE(a.has_version_code);
  EXPECT_EQ(a.version_code, "3.0");
  EXPECT_TRUE(a.has_sha256);
}

// Saves DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, then unsets them, so each case starts with
// none of them set. TearDown unsets all three again and restores only those that had values.
class DisplayCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      const char* v = getenv(name);
      if (v != nullptr) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    for (const auto& s : saved_) setenv(s.first.c_str(), s.second.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(DisplayCheck, PlatformAndEnvironmentDecide) {
  struct Row {
    const char* platform_env;  // QT_QPA_PLATFORM, or nullptr
    const char* display;       // DISPLAY, or nullptr
    const char* argument;      // -platform value, or nullptr
    bool available;
  };
  // A -platform argument overrides QT_QPA_PLATFORM. A list such as "wayland;xcb" is accepted when
  // DISPLAY is set. "minimal:enable_fonts" counts as available.
  const Row rows[] = {
      {nullptr, nullptr, nullptr, false},    {nullptr, ":0", nullptr, true},
      {"xcb", nullptr, nullptr, false},      {"offscreen", nullptr, nullptr, true},
      {"wayland;xcb", ":1", nullptr, true},  {"wayland", nullptr, nullptr, false},
      {"xcb", nullptr, "offscreen", true},   {"offscreen", nullptr, "xcb", false},
      {"minimal:enable_fonts", nullptr, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.platform_env ? row.platform_env : "-") + " " + (row.display ? row.display : "-") +
                 " " + (row.argument ? row.argument : "-"));
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    if (row.platform_env != nullptr) setenv("QT_QPA_PLATFORM", row.platform_env, 1);
    if (row.display != nullptr) setenv("DISPLAY", row.display, 1);
    // Writable arrays, as main receives them, with a null entry after the last argument. With argc
    // 1 the flag and its value are not seen.
    char prog[] = "ptt-console";
    char flag[] = "-platform";
    char value[64] = {};
    char* argv[] = {prog, flag, value, nullptr};
    int argc = 1;
    if (row.argument != nullptr) {
      // Copies the value into the 64-byte buffer, bounded by its size.
      std::snprintf(value, sizeof(value), "%s", row.argument);
      argc = 3;
    }
    std::string why;
    EXPECT_EQ(ptt::display_available(argc, argv, &why), row.available);
    // A reason is given exactly when no display is available.
    EXPECT_EQ(why.empty(), row.available) << why;
  }
}

}  // namespace
