// The bridge's pure parts: script texts with their number kinds, the escaping of text, the
// talk-state and SOS sequences, the download-list split and the group folder name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QTextCodec>

#include "ptt/ptt_server.h"

namespace ptt {
namespace {

using namespace page_script;

std::string s(const QString& q) { return q.toStdString(); }
std::vector<std::string> v(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& q : list) out.push_back(q.toStdString());
  return out;
}

TEST(PageScript, FormatsWriteSignedAndUnsignedValuesAsTheirKind) {
  EXPECT_EQ(s(multi_logined()), "multiLogined()");
  EXPECT_EQ(s(again_group("g5", 5)), "againGroup('g5',5)");
  EXPECT_EQ(s(again_group("big", 4000000000u)), "againGroup('big',4000000000)");
  EXPECT_EQ(s(user_status(4000000000u, 2, 0xffffffffu)), "usingroupStaus(4000000000,2,-1)");
  EXPECT_EQ(s(client_to_pc(4000000000u)), "client2PC(4000000000)");
  EXPECT_EQ(s(download_done(true)), "js_download_file_done(1)");
  EXPECT_EQ(s(download_done(false)), "js_download_file_done(0)");
}

struct TalkRow {
  bool multi_group;
  uint32_t id, uid, status;
  std::vector<std::string> scripts;
};

TEST(PageScript, TalkStateFollowsTheEditionAndTheId) {
  const TalkRow rows[] = {
      {true, 5, 1001, 1, {"receive_vioce(5,1001)", "uschatStaus(1001,1,1)"}},
      {true, 5, 1001, 0, {"receive_vioce_stop(5)", "uschatStaus(1001,1,0)"}},
      {true, 0, 1001, 1, {"uschatStaus(1001,1,1)"}},
      {false, 5, 1001, 1, {"uschatStaus(1001,1,1)"}},
      {false, 5, 1001, 0, {"uschatStaus(1001,1,0)"}},
      // Ids signed where the page expects signed, unsigned where it expects unsigned.
      {true, 0xfffffffeu, 4000000000u, 0xffffffffu,
       {"receive_vioce(-2,4000000000)", "uschatStaus(4000000000,1,-1)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scripts.front());
    EXPECT_EQ(v(talk_state(row.multi_group, row.id, row.uid, row.status)), row.scripts);
  }
}

TEST(PageScript, SosIsThreeScriptsInOrder) {
  EXPECT_EQ(v(sos(5, 66, 3, 4)),
            (std::vector<std::string>{"sosrecv(0,5,66,3,4)", "Open_SOS(0,5,66,3,4)", "sosCall(66)"}));
  EXPECT_EQ(v(sos(0xffffffffu, 4000000000u, 0x80000000u, 7)),
            (std::vector<std::string>{"sosrecv(0,-1,4000000000,-2147483648,7)",
                                      "Open_SOS(0,-1,4000000000,-2147483648,7)",
                                      "sosCall(4000000000)"}));
}

struct EscapeRow {
  const char* name;
  QString text;
  const char* escaped;
};

// Every text goes in as string content: nothing in it can end the string or the script.
TEST(PageScript, TextIsEscapedAsStringContent) {
  const EscapeRow rows[] = {
      {"plain", QStringLiteral("g5 调度"), "g5 调度"},
      {"single quote", QStringLiteral("it's"), "it\\'s"},
      {"double quote", QStringLiteral("say \"hi\""), "say \\\"hi\\\""},
      {"backslash", QStringLiteral("a\\b"), "a\\\\b"},
      {"backslash before quote", QStringLiteral("\\'"), "\\\\\\'"},
      {"line breaks", QStringLiteral("a\nb\rc"), "a\\nb\\rc"},
      {"separators", QString(QChar(0x2028)) + QChar(0x2029), "\\u2028\\u2029"},
      {"markup", QStringLiteral("</script><!--"), "\\x3C/script>\\x3C!--"},
      {"controls", QString(QChar(0)) + QChar(0x1f) + QChar(0x7f) + QChar('\t'),
       "\\x00\\x1f\\x7f\\x09"},
      {"placeholders", QStringLiteral("%1 %2"), "%1 %2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s(js_string_content(row.text)), row.escaped);
  }
}

TEST(PageScript, GroupNameCannotLeaveItsStringOrTakeTheIdsPlace) {
  EXPECT_EQ(s(again_group("x');alert(1);('", 7)), "againGroup('x\\');alert(1);(\\'',7)");
  EXPECT_EQ(s(again_group("%2%1", 7)), "againGroup('%2%1',7)");
  // Bytes that are not UTF-8 still give one complete script.
  EXPECT_EQ(s(again_group(std::string("a\xff'", 3), 7)), "againGroup('a\xef\xbf\xbd\\'',7)");
}

TEST(DownloadList, SplitKeepsEmptyPiecesAndTheLastOne) {
  using L = std::vector<std::string>;
  EXPECT_EQ(split_list("a;b", ';'), (L{"a", "b"}));
  EXPECT_EQ(split_list("a;b;", ';'), (L{"a", "b", ""}));
  EXPECT_EQ(split_list("", ';'), (L{""}));
  EXPECT_EQ(split_list(";;", ';'), (L{"", "", ""}));
  EXPECT_EQ(split_list("http://h/a?x=1", ';'), (L{"http://h/a?x=1"}));
}

TEST(DownloadList, GroupFolderNameIsTheLocaleBytes) {
  // The tests run in a UTF-8 locale or in C; both keep ASCII, UTF-8 keeps everything.
  EXPECT_EQ(group_folder_name(QStringLiteral("group 5")), "group 5");
  if (QTextCodec::codecForLocale()->name() == "UTF-8") {
    EXPECT_EQ(group_folder_name(QStringLiteral("调度组")), "调度组");
  }
}

}  // namespace
}  // namespace ptt
