// The headless console: its line protocol, and the real program driven through stdin/stdout
// against the scripted signalling server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_command.h"
#include "signalling/peer_messages.h"
#include "server_script.h"
#include "signalling/signalling_peer.h"
#include "temp_dir.h"

namespace ptt {
namespace test {
namespace {

using cli::Command;

struct ParseRow {
  const char* line;
  bool ok;
  const char* error;  // expected error when !ok ("" for a skipped blank line)
};
// Rows that must pass show that tabs and extra spaces are trimmed, signed ids are accepted, and
// semicolon lists and several words are taken as arguments. Rows that must fail show that command
// names are case-sensitive and that argument counts are exact. Ids must fit 32 bits on both sides,
// trailing letters are refused, and octets over 255 are refused. Blank lines fail with an empty
// error, so a caller can drop them silently.
const ParseRow kParseRows[] = {
    {"init 127.0.0.1 1001 5", true, ""},
    {"  join\t5  ", true, ""},
    {"speak 0", true, ""},
    {"call -1", true, ""},  // the page's signed pattern
    {"tempcall 11;12;13", true, ""},
    {"download a.silk;b.silk x.mp3;y.mp3 g1", true, ""},
    {"quit", true, ""},
    {"", false, ""},
    {"   ", false, ""},
    {"bogus 1", false, "unknown command: bogus"},
    {"JOIN 5", false, "unknown command: JOIN"},
    {"join", false, "join: expects 1 argument"},
    {"join 5 6", false, "join: expects 1 argument"},
    {"stop now", false, "stop: expects 0 arguments"},
    {"join five", false, "join: not a 32-bit id: five"},
    {"join 4294967296", false, "join: not a 32-bit id: 4294967296"},
    {"join -2147483649", false, "join: not a 32-bit id: -2147483649"},
    {"join 5x", false, "join: not a 32-bit id: 5x"},
    {"init 127.0.0.1 1001", false, "init: expects 3 arguments"},
    {"init not-an-ip 1001 5", false, "init: not an IPv4 address: not-an-ip"},
    {"init 127.0.0.256 1001 5", false, "init: not an IPv4 address: 127.0.0.256"},
};

// Every row is checked for both the return value and the error text. Success rows expect "", so
// parse_command must leave the error untouched when it accepts a line. Afterwards the stored value
// of a signed id is checked: "call -1" is kept as 0xffffffff, the text wrapped into the unsigned
// 32-bit range.
TEST(PttCliProtocol, ParsesCommandsAndRejectsMalformedOnes) {
  for (const auto& row : kParseRows) {
    SCOPED_TRACE(row.line);
    Command cmd;
    std::string error;
    EXPECT_EQ(cli::parse_command(row.line, &cmd, &error), row.ok);
    EXPECT_EQ(error, row.error);
  }
  Command cmd;
  std::string error;
  ASSERT_TRUE(cli::parse_command("call -1", &cmd, &error));
  EXPECT_EQ(cmd.numbers, (std::vector<uint32_t>{0xffffffffu}));
  // A 70000-digit id is refused for its length before any number check, since the error is "line
  // too long" rather than "not a 32-bit id".
  EXPECT_FALSE(cli::parse_command("join " + std::string(70000, '1'), &cmd, &error));
  EXPECT_EQ(error, "line too long");
}

// One LineReader case: the pieces go to feed in order, then finish is called, and the resulting
// lines are compared in order.
struct ReaderRow {
  const char* name;
  std::vector<std::string> pieces;     // fed one after the other, then the end of input
  std::vector<std::string> expected;   // the lines, "!" for a too-long report
};

// With a limit of 8, eight bytes and a newline is still one line. A ninth byte reports "!" at
// once, and everything up to the next newline is dropped, even across pieces ("zzz"). Three
// unended pieces of eight give a single "!", not three. Lines split across pieces are joined
// ("can" + "speak"), an empty line between two newlines is kept, and finish emits the unterminated
// "quit".
TEST(PttCliProtocol, LineReaderHoldsAtMostOneLineOfTheLimit) {
  const std::string eight(8, 'x');
  const ReaderRow rows[] = {
      {"lines across pieces", {"join 5\ncan", "speak\n", "\nquit"}, {"join 5", "canspeak", "", "quit"}},
      {"exactly the limit", {eight + "\n"}, {eight}},
      {"one over, reported at once and skipped to its newline",
       {eight + "y", "zzz", "\nnext\n"}, {"!", "next"}},
      {"over the limit inside one piece", {"a\n" + eight + eight + "\nb\n"}, {"a", "!", "b"}},
      {"over the limit and never ended", {eight, eight, eight}, {"!"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh reader for each row, so a partial line from one row cannot leak into the next.
    cli::LineReader reader(8);
    std::vector<cli::LineReader::Line> lines;
    for (const auto& piece : row.pieces) reader.feed(piece.data(), piece.size(), &lines);
    reader.finish(&lines);
    std::vector<std::string> got;
    // The text of a too-long line is not checked; it is mapped to "!".
    for (const auto& line : lines) got.push_back(line.too_long ? "!" : line.text);
    EXPECT_EQ(got, row.expected);
  }
}

TEST(PttCliProtocol, JsonStringsAreEscapedAndValidUtf8) {
  const std::pair<std::string, std::string> rows[] = {
      {"g5", "\"g5\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"\xe7\xbb\x84", "\"\xe7\xbb\x84\""},            // a CJK character passes through
      {"a\xff" "b", "\"a\\ufffdb\""},                   // stray byte
      {"\xe7\xbb", "\"\\ufffd\\ufffd\""},               // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},               // overlong form
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},    // surrogate
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    EXPECT_EQ(cli::json_string(row.first), row.second);
  }
}

// ---------------------------------------------------------------------------------------------
// The program end to end

class Console {
 public:
  // Copies the program into dir beside a ptt_conf.json and starts it.
  Console(const std::string& dir, const std::string& edition, uint16_t port) {
    const std::string exe = dir + "/pttcli";
    {
      // The streams sit in their own block so the copy is flushed and closed before chmod and
      // execl. Executing a file that is still open for writing can fail with ETXTBSY.
      std::ifstream in(PTTCLI_PATH, std::ios::binary);
      std::ofstream out(exe, std::ios::binary);
      out << in.rdbuf();
    }
    ::chmod(exe.c_str(), 0755);
    // The edition argument becomes version_name; the tests pass "default" or "multi_group". The
    // other fields are fixed.
    std::ofstream(dir + "/ptt_conf.json")
        << "{\"version_code\":\"2.1\",\"version_name\":\"" << edition
        << "\",\"last_server_idx\":0,\"debug_mode\":0,\"enable_log\":0}";
    // in_pipe carries the test's writes to the child's stdin, and out_pipe carries the child's
    // stdout back to the test.
    int in_pipe[2];
    int out_pipe[2];
    // On a pipe failure pid_, in_ and out_ stay -1, so running() is false and the test stops at
    // its ASSERT_TRUE(console.running()).
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return;
    const std::string port_text = std::to_string(port);
    // The child's stderr goes to a file in dir, which keeps diagnostics off the stdout that the
    // test parses line by line.
    const std::string err_path = dir + "/stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      // If this file cannot be opened, the child keeps the test's own stderr.
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      // The real media library runs without sound devices here.
      ::setenv("POC_AUDIO_IN", "null", 1);
      ::setenv("POC_AUDIO_OUT", "null", 1);
      ::execl(exe.c_str(), exe.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Only the write end of stdin and the read end of stdout stay in the parent. Closing the other
    // ends means the child sees end of input once in_ is closed, and reads of out_ return 0 once
    // the child has closed its stdout.
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }

  // stdin is closed first so a program that is still running can see end of input. If wait_exit
  // never reaped it, it is killed and waited for, so no zombie is left behind.
  ~Console() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // False when a pipe or the fork failed in the constructor.
  bool running() const { return pid_ > 0 && in_ >= 0 && out_ >= 0; }

  void send(const std::string& line) { send_raw(line + "\n"); }
  // A single write, asserted to have written everything. A write larger than the pipe's buffer
  // blocks until the program reads, so this depends on the program consuming its input as it
  // arrives.
  void send_raw(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads lines until an unclaimed line equal to `want` has been read, and claims it (true), or
  // the deadline passes (false). Events may interleave with answers, so order is not checked.
  bool expect(const std::string& want, int64_t ms = 5000) {
    // The deadline is fixed once, so repeated reads cannot stretch the total wait past ms.
    const auto deadline = std::chrono::steady_clock::now() + test_timeout(ms);
    while (true) {
      // All lines read so far are scanned, not only new ones, so a line read during an earlier
      // expect can satisfy a later one. Claiming stops one line from matching twice; the two
      // separate "done hangup" answers therefore need two lines.
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!claimed_[i] && lines_[i] == want) {
          claimed_[i] = true;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // Also gives up when _read_some fails: the poll timed out or failed, or stdout reached its
      // end.
      if (left <= 0 || !_read_some(static_cast<int>(left))) return false;
    }
  }

  // Closes stdin after quit and collects the exit status.
  int wait_exit() {
    ::close(in_);
    // Marked closed so the destructor does not close the descriptor a second time.
    in_ = -1;
    // stdout is drained until its end or a quiet spell, so the program is never blocked on a full
    // pipe while waitpid waits for it.
    while (_read_some(static_cast<int>(test_timeout(5000).count()))) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    // A death by signal also gives -1, so an expected 0 only passes on a normal exit with status
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // One poll and at most one read of 4096 bytes per call. Complete lines move into lines_, each
  // with an unclaimed flag. A tail without a newline waits in partial_: reading {"a":1}\n{"b and
  // then ":2}\n yields two lines.
  bool _read_some(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      claimed_.push_back(false);
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  // Parallel to lines_ by index; true once an expect has matched that line.
  std::vector<bool> claimed_;
};

TEST(PttCliProgram, ScriptedSessionAgainstTheServer) {
  SignallingPeer peer;
  ASSERT_TRUE(peer.ok());
  // Group 7's name holds a quote and a backslash, so the enter_group_result for join 7 checks the
  // escaping of event fields.
  ServerScript::install(peer, {{5, "g5"}, {7, "q\"\\x"}});
  TempDir dir;
  Console console(dir.path(), "default", peer.port());
  ASSERT_TRUE(console.running());

  console.send("bogus");
  EXPECT_TRUE(console.expect("{\"error\":\"unknown command: bogus\"}"));
  console.send("join five");
  EXPECT_TRUE(console.expect("{\"error\":\"join: not a 32-bit id: five\"}"));
  console.send("speak 5");  // nothing entered yet
  // A refused speak answers with two lines: the result with ok false, then done.
  EXPECT_TRUE(console.expect("{\"result\":\"speak\",\"ok\":false}"));
  EXPECT_TRUE(console.expect("{\"done\":\"speak\"}"));

  console.send("init 127.0.0.1 1001 5");
  EXPECT_TRUE(console.expect("{\"done\":\"init\"}"));
  EXPECT_TRUE(console.expect("{\"event\":\"enter_group_result\",\"group_name\":\"g5\",\"group_id\":5}"));
  EXPECT_TRUE(console.expect("{\"event\":\"speaker_status\",\"id\":5,\"uid\":0,\"status\":0}"));

  console.send("speak 5");
  // Talking as uid 1001 shows as speaker_status 1 on group 5, and stop brings it back to 0.
  EXPECT_TRUE(console.expect("{\"event\":\"speaker_status\",\"id\":5,\"uid\":1001,\"status\":1}"));
  EXPECT_TRUE(console.expect("{\"result\":\"speak\",\"ok\":true}"));
  console.send("canspeak");
  EXPECT_TRUE(console.expect("{\"result\":\"canspeak\",\"ok\":true}"));
  console.send("stop");
  EXPECT_TRUE(console.expect("{\"event\":\"speaker_status\",\"id\":5,\"uid\":1001,\"status\":0}"));
  EXPECT_TRUE(console.expect("{\"done\":\"stop\"}"));

  // A message pushed by the server without a request. The time 4000000000 is above 2^31, so the
  // event must print it unsigned.
  ASSERT_TRUE(peer.push(2082, 0, peer_msg::sos_recv(66, "n", 3, 4, 4000000000u)));
  EXPECT_TRUE(console.expect("{\"event\":\"sos\",\"time\":4000000000,\"send_uin\":66,\"lat\":3,\"lon\":4}"));
  console.send("stopplay");
  EXPECT_TRUE(console.expect("{\"done\":\"stopplay\"}"));

  console.send("call 77");
  EXPECT_TRUE(console.expect("{\"done\":\"call\"}"));
  // The call has connected once the console reports itself busy talking.
  bool connected = false;
  // Up to 100 tries of 50 ms each, about five seconds in all, for the call to connect.
  for (int i = 0; i < 100 && !connected; ++i) {
    console.send("canspeak");
    connected = console.expect("{\"result\":\"canspeak\",\"ok\":true}", 50);
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(peer.push(1030, 0, peer_msg::notify_user_status(77, 2, 41)));
  EXPECT_TRUE(console.expect("{\"event\":\"user_status\",\"id\":77,\"kind\":2,\"status\":2}"));
  console.send("hangup");
  EXPECT_TRUE(console.expect("{\"done\":\"hangup\"}"));

  ASSERT_TRUE(peer.push(1026, 0, peer_msg::user_called_notify(88, "127.0.0.1", 20088)));
  EXPECT_TRUE(console.expect("{\"event\":\"user_called\",\"uin\":88}"));
  console.send("hangup");
  EXPECT_TRUE(console.expect("{\"done\":\"hangup\"}", 8000));

  console.send("join 7");
  EXPECT_TRUE(console.expect(
      "{\"event\":\"enter_group_result\",\"group_name\":\"q\\\"\\\\x\",\"group_id\":7}"));
  // The temp call's list of called ids must reach the server as one 1856 request, with the
  // caller's own uid first: "1001;11;12".
  console.send("tempcall 11;12");
  EXPECT_TRUE(console.expect("{\"done\":\"tempcall\"}"));
  // The request may still be in flight when done is printed, so the test waits for the server to
  // have received it.
  ASSERT_TRUE(peer.wait_for_count(1856, 1, test_timeout(4000)));
  EXPECT_EQ(ServerScript::temp_call_lists(peer.received()), (std::vector<std::string>{"1001;11;12"}));
  console.send("tempclose");
  EXPECT_TRUE(console.expect("{\"done\":\"tempclose\"}"));
  // Nothing listens on port 1: the play downloads nothing and plays nothing, the batch fails;
  // both answer with the reason.
  console.send("play http://127.0.0.1:1/x.silk");
  EXPECT_TRUE(console.expect(
      "{\"error\":\"PttEngine: play_url_file, url:http://127.0.0.1:1/x.silk download failed, "
      "err_msg:Couldn't connect to server\"}"));
  // One url against two names fails the size check. The console gives both a download_done event
  // with ok false and an error line with the engine's message.
  console.send("download http://127.0.0.1:1/a.silk a.mp3;b.mp3 g1");
  EXPECT_TRUE(console.expect("{\"event\":\"download_done\",\"ok\":false}"));
  EXPECT_TRUE(console.expect(
      "{\"error\":\"PttEngine: download_file_and_trans, url size != name size\"}"));
  console.send("logout");
  EXPECT_TRUE(console.expect("{\"done\":\"logout\"}"));
  console.send("quit");
  EXPECT_TRUE(console.expect("{\"done\":\"quit\"}"));
  EXPECT_EQ(console.wait_exit(), 0);

  // Nothing but JSON objects on stdout.
  for (const auto& line : console.lines()) {
    // Every stdout line must be a non-empty JSON object, so any log or prompt written to stdout
    // fails the test.
    SCOPED_TRACE(line);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
}

// Engine operations that fail answer with the reason, not "done"; commands that need the
// signalling session are refused until an init has connected.
TEST(PttCliProgram, FailedOperationsAnswerWithTheReason) {
  SignallingPeer peer;
  ASSERT_TRUE(peer.ok());
  ServerScript::install(peer, {{5, "g5"}});
  TempDir dir;
  Console console(dir.path(), "default", peer.port());
  ASSERT_TRUE(console.running());

  // Commands that need the signalling session are refused before any init.
  console.send("call 77");
  EXPECT_TRUE(console.expect("{\"error\":\"call: not connected, init first\"}"));
  console.send("init not-an-ip 1001 5");
  EXPECT_TRUE(console.expect("{\"error\":\"init: not an IPv4 address: not-an-ip\"}"));

  // A server that keeps the starting key: the connect gives up after its three attempts.
  peer.set_ping_reply(1, "0");
  console.send("init 127.0.0.1 1001 5");
  EXPECT_TRUE(
      console.expect("{\"error\":\"ApiClient: connect failed, session key not set\"}", 10000));
  // After a failed init the console still counts as not connected.
  console.send("join 5");
  EXPECT_TRUE(console.expect("{\"error\":\"join: not connected, init first\"}"));

  peer.set_ping_reply(1, "peer-key");
  // With group 0 in the init no enter_group_result is awaited; the group is entered through join
  // 5, which answers done.
  console.send("init 127.0.0.1 1001 0");
  EXPECT_TRUE(console.expect("{\"done\":\"init\"}"));
  console.send("join 5");
  EXPECT_TRUE(console.expect("{\"done\":\"join\"}"));
  EXPECT_TRUE(console.expect("{\"event\":\"enter_group_result\",\"group_name\":\"g5\",\"group_id\":5}"));
  console.send("quit");
  EXPECT_EQ(console.wait_exit(), 0);
}

// A line without end is refused as soon as it outgrows the limit, without waiting for its
// newline (the whole line is never held), and the next line is read as usual.
TEST(PttCliProgram, OverLongLineIsRefusedBeforeItEnds) {
  SignallingPeer peer;
  TempDir dir;
  Console console(dir.path(), "default", peer.port());
  ASSERT_TRUE(console.running());
  // Eight writes of 1 MiB, 8 MiB in all without a newline. The error is expected before the
  // newline is ever sent.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) console.send_raw(chunk);
  EXPECT_TRUE(console.expect("{\"error\":\"line too long\"}"));
  // The newline ends the dropped line, and canspeak is then read as usual. It answers ok false
  // because no init has been done.
  console.send_raw("\ncanspeak\n");
  EXPECT_TRUE(console.expect("{\"result\":\"canspeak\",\"ok\":false}"));
  // No quit is sent; closing stdin alone must end the program with status 0.
  EXPECT_EQ(console.wait_exit(), 0);
}

// The multi_group edition must also end with status 0 at end of input.
TEST(PttCliProgram, EndOfInputEndsTheProgram) {
  SignallingPeer peer;
  TempDir dir;
  Console console(dir.path(), "multi_group", peer.port());
  ASSERT_TRUE(console.running());
  console.send("canspeak");
  EXPECT_TRUE(console.expect("{\"result\":\"canspeak\",\"ok\":false}"));
  EXPECT_EQ(console.wait_exit(), 0);
}

// Runs exe with args and stdin_text while its standard error is a pipe nobody reads any more.
// Returns the exit status, or 128 + the signal that ended it.
int run_with_closed_stderr(const std::string& exe, std::vector<std::string> args,
                           const std::string& stdin_text) {
  int in_pipe[2];
  int err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(err_pipe) != 0) return -1;
  ::close(err_pipe[0]);
  // The read end of err_pipe was closed before the fork, so no process holds it. Every write the
  // child makes to stderr fails with EPIPE or raises SIGPIPE.
  const pid_t pid = ::fork();
  // The disposition is set to default in the child because an ignored SIGPIPE would stay ignored
  // across exec.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    ::setenv("POC_AUDIO_IN", "null", 1);
    ::setenv("POC_AUDIO_OUT", "null", 1);
    ::dup2(in_pipe[0], 0);
    ::dup2(err_pipe[1], 2);
    // stdout goes to /dev/null so the child never blocks on output that nobody reads.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    ::close(in_pipe[1]);
    // args is taken by value, so &a[0] gives the writable char pointers that execv's argv needs.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  if (!stdin_text.empty()) {
    if (::write(in_pipe[1], stdin_text.data(), stdin_text.size()) < 0) {
      // the program may already be gone; its status tells
    }
  }
  ::close(in_pipe[1]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A death by SIGPIPE (13 on Linux) shows as 141, which differs from every expected status below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each tool must end with its usual status although stderr is dead: pttcli 0 after canspeak and
// end of input, both converters 1, and the relay 2 for an unknown option.
TEST(Tools, ClosedStandardErrorDoesNotEndThem) {
  SignallingPeer peer;
  TempDir dir;
  const std::string pttcli = dir.file("pttcli");
  {
    std::ifstream in(PTTCLI_PATH, std::ios::binary);
    std::ofstream out(pttcli, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(pttcli.c_str(), 0755);
  struct Row {
    std::string exe;
    std::vector<std::string> args;
    std::string stdin_text;
    int status;
  };
  // Never created, so both converters are given an input that does not exist.
  const std::string missing = dir.file("missing.silk");
  const Row rows[] = {
      {pttcli, {"--port", std::to_string(peer.port())}, "canspeak\n", 0},
      {SILK2PCM_PATH, {missing, dir.file("out.pcm")}, "", 1},
      {SILK2MP3_PATH, {missing, dir.file("out.mp3")}, "", 1},
      {POC_RELAY_PATH, {"--no-such-option"}, "", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exe);
    EXPECT_EQ(run_with_closed_stderr(row.exe, row.args, row.stdin_text), row.status);
  }
}

}  // namespace
}  // namespace test
}  // namespace ptt
