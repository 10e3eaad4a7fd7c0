// The worker process as a front end sees it: start-up errors, the port it listens on and how the
// front end learns and checks it, the request protocol on the wire, line limits, time-outs, the
// token's removal from the environment, and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "integration/worker_harness.hpp"

namespace tovir::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string envelope(const std::string& token, const std::string& command) {
  return "{\"auth\":\"" + token + "\",\"command\":" + command + "}";
}

struct StartupCase {
  std::vector<std::string> args;
  std::optional<std::string> token;
  std::string expected_stderr;
};

TEST(WorkerStartup, ErrorsEndWithOneLineAndStatusOne) {
  TempDir dir;
  const std::string vault = dir.path().string();
  const std::string good(64, 'x');
  const StartupCase cases[] = {
      {{}, good, "Error: \"missing local port\"\n"},
      {{"8080"}, good, "Error: \"missing local vault directory\"\n"},
      {{""}, good, "Error: cannot parse integer from empty string\n"},
      {{"65536", vault}, good, "Error: number too large to fit in target type\n"},
      {{"99999999999999999999", vault}, good, "Error: number too large to fit in target type\n"},
      {{"-1", vault}, good, "Error: invalid digit found in string\n"},
      {{"80a", vault}, good, "Error: invalid digit found in string\n"},
      {{" 8080", vault}, good, "Error: invalid digit found in string\n"},
      {{"+", vault}, good, "Error: invalid digit found in string\n"},
      {{"0", vault}, std::nullopt, "Error: environment variable not found\n"},
      {{"0", vault}, std::string("\xff") + std::string(63, 'a'),
       "Error: environment variable was not valid unicode\n"},
      {{"0", vault}, std::string(63, 'a'), "Error: \"invalid local capability\"\n"},
      {{"0", vault}, std::string(65, 'a'), "Error: \"invalid local capability\"\n"},
      {{"0", vault}, std::string(), "Error: \"invalid local capability\"\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    // Wine hands a Windows program its environment as UTF-16 decoded from the Linux bytes,
    // replacing what is not UTF-8: the worker never sees the malformed value. (Not Unicode on
    // Windows means an unpaired surrogate; the platform unit tests cover it there.)
    if (worker_runs_under_wine() && c.token && !c.token->empty() && (*c.token)[0] == '\xff') {
      continue;
    }
    const Exit exit = run_worker_to_exit(c.args, c.token);
    EXPECT_EQ(exit.status, 1) << label;
    EXPECT_EQ(exit.stderr_text, c.expected_stderr) << label;
    EXPECT_EQ(exit.stdout_text, "") << label;
  }
}

TEST(WorkerStartup, PortInUseIsAnOperatingSystemError) {
  TempDir dir;
  Worker first(dir.path());
  const Exit exit =
      run_worker_to_exit({std::to_string(first.port()), dir.path().string()}, make_token());
  EXPECT_EQ(exit.status, 1);
  EXPECT_TRUE(exit.stderr_text.starts_with("Error: ")) << exit.stderr_text;
  EXPECT_EQ(std::count(exit.stderr_text.begin(), exit.stderr_text.end(), '\n'), 1);
}

TEST(WorkerStartup, InvalidUtf8ArgumentStopsAbnormally) {
  if (worker_runs_under_wine()) {
    // Wine decodes a Linux argument into the UTF-16 command line and replaces malformed bytes;
    // Windows ends the process with an exit code, not a signal. The Windows unit tests give the
    // worker's command line an unpaired surrogate instead.
    GTEST_SKIP() << "a Linux process fact";
  }
  TempDir dir;
  const Exit exit = run_worker_to_exit({"80\xff", dir.path().string()}, make_token());
  EXPECT_NE(exit.signal, 0);
}

TEST(WorkerStartup, PlusSignedPortListens) {
  TempDir dir;
  const std::string token = make_token();
  // Started by hand with "+<port>" on a port that was free a moment ago: should another program
  // take it first, the worker cannot bind and ends at once, and the test tries another port.
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    Exit exit;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      exit = run_worker_to_exit({"+" + std::to_string(port), dir.path().string()}, token, 60000);
      ended = true;
    });
    std::string reply;
    while (reply.empty() && !ended) {
      std::this_thread::sleep_for(10ms);
      reply = send_raw(port, envelope(token, R"({"op":"ping"})") + "\n", false, 1000);
      if (reply == "<connect failed>") reply.clear();
    }
    if (!reply.empty()) send_raw(port, envelope(token, R"({"op":"shutdown"})") + "\n");
    runner.join();
    if (reply.empty() && exit.status == 1) {
      last_error = exit.stderr_text;  // the port was taken, as the error line says
      continue;
    }
    EXPECT_EQ(reply, "{\"ok\":true,\"value\":{\"ready\":true}}\n");
    EXPECT_EQ(exit.status, 0) << exit.stderr_text;
    EXPECT_EQ(exit.stdout_text, "");  // a port given to it is not announced
    return;
  }
  FAIL() << "no free port could be bound in five attempts: " << last_error;
}

TEST(WorkerStartup, PortZeroListensOnAChosenPortAndAnnouncesItInOneLine) {
  TempDir dir;
  const std::string token = make_token();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = spawn(worker_command(), {"0", dir.path().string()}, token, -1, out[1]);
  ::close(out[1]);
  std::string line;
  const std::uint16_t port = read_announced_port(out[0], 30000, &line);
  ASSERT_NE(port, 0) << line;
  const std::string end = worker_runs_under_wine() ? "\r\n" : "\n";
  EXPECT_EQ(line, "{\"port\":" + std::to_string(port) + "}" + end);
  // The line comes once the port listens: the first request needs no retry.
  EXPECT_EQ(send_raw(port, envelope(token, R"({"op":"ping"})") + "\n"),
            "{\"ok\":true,\"value\":{\"ready\":true}}\n");
  EXPECT_EQ(send_raw(port, envelope(token, R"({"op":"shutdown"})") + "\n"),
            "{\"ok\":true,\"value\":{\"stopped\":true}}\n");
  EXPECT_EQ(reap(pid, 10000).status, 0);
  // Nothing else was written.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  char more[64];
  EXPECT_LE(::read(out[0], more, sizeof more), 0);
  ::close(out[0]);
}

// What a front end that starts the worker on a port of its choosing checks before it sends the
// token (docs/protocol.md, section 1), done the Linux way: the worker it started still runs, and
// the socket listening on 127.0.0.1:port is one of that process's open files (an entry of
// /proc/net/tcp in state LISTEN, owned by the front end's user, whose inode is among
// /proc/<pid>/fd).
bool listening_socket_belongs_to(std::uint16_t port, pid_t pid) {
  // Still running: it has not ended (looked at without reaping it, which would let its process
  // id be reused).
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != 0) {
    return false;
  }
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string row;
  std::getline(table, row);  // the heading
  std::string inode;
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (address == local && state == "0A" && uid == std::to_string(::geteuid())) inode = node;
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec).string() == socket) return true;
  }
  return false;
}

TEST(WorkerStartup, AFrontEndCanTellTheWorkerFromAProgramHoldingItsPort) {
  if (worker_runs_under_wine()) GTEST_SKIP() << "Linux's view of a Linux worker's sockets";
  // The worker on its port passes the check...
  TempDir dir;
  Worker worker(dir.path());
  EXPECT_TRUE(listening_socket_belongs_to(worker.port(), worker.pid()));

  // ...and a worker started on a port another program holds does not: it ends with the
  // system's error, and the socket on the port is the other program's.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::_exit(1);
    }
    const std::uint16_t bound = ntohs(addr.sin_port);
    if (::write(report[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
    while (true) ::pause();  // until killed
  }
  ::close(report[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(report[0]);
  const pid_t pid = spawn(worker_command(), {std::to_string(port), dir.path().string() + "2"},
                          make_token());
  EXPECT_FALSE(listening_socket_belongs_to(port, pid));
  EXPECT_EQ(reap(pid, 10000).status, 1);
  EXPECT_FALSE(listening_socket_belongs_to(port, pid));
  EXPECT_TRUE(listening_socket_belongs_to(port, impostor));
  kill_now(impostor);
}

class WorkerProtocol : public ::testing::Test {
 protected:
  TempDir dir_;
  Worker worker_{dir_.path()};
  std::string line(const std::string& command) { return envelope(worker_.token(), command); }
};

TEST_F(WorkerProtocol, FixedRepliesByteForByte) {
  EXPECT_EQ(worker_.request_line(line(R"({"op":"ping"})")), R"({"ok":true,"value":{"ready":true}})");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"lock"})")), R"({"ok":true,"value":{"locked":true}})");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"status"})")),
            R"x({"error":"Operation(\"vault locked\")","ok":false})x");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"ping","extra":[1,{"x":null}]})")),
            R"({"ok":true,"value":{"ready":true}})");
  EXPECT_EQ(worker_.request_line(line(R"(["ping"])")), R"({"ok":true,"value":{"ready":true}})");
  EXPECT_EQ(worker_.request_line("[\"" + worker_.token() + "\",[\"lock\"]]"),
            R"({"ok":true,"value":{"locked":true}})");
  // Which lines are refused, and which commands may be wrapped, is decided in-process
  // (request_line_test); one of each here shows the loop answers with it.
  std::string wrong = worker_.token();
  wrong[10] ^= 1;
  EXPECT_EQ(worker_.request_line(envelope(wrong, R"({"op":"ping"})")),
            R"({"error":"local_authentication_required","ok":false})");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"conversation","peer":"bob","command":{"op":"lock"}})")),
            R"({"error":"InvalidMessage","ok":false})");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"shutdown"})")),
            R"({"ok":true,"value":{"stopped":true}})");
  EXPECT_EQ(worker_.wait_exit(), 0);
}

TEST_F(WorkerProtocol, LineLimitIncludesTheLineFeed) {
  // A ping padded with white space to exactly 131072 bytes, line feed included, is served.
  const std::string base = line(R"({"op":"ping"})");
  const std::string exact = base + std::string(131072 - 1 - base.size(), ' ') + "\n";
  ASSERT_EQ(exact.size(), 131072u);
  EXPECT_EQ(send_raw(worker_.port(), exact), "{\"ok\":true,\"value\":{\"ready\":true}}\n");
  const std::string over = base + std::string(131073 - 1 - base.size(), ' ') + "\n";
  EXPECT_EQ(send_raw(worker_.port(), over), "");
  EXPECT_EQ(send_raw(worker_.port(), std::string(300000, ' ')), "");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"ping"})")), R"({"ok":true,"value":{"ready":true}})");
}

TEST_F(WorkerProtocol, OnlyTheFirstLineIsAnswered) {
  const std::string two = line(R"({"op":"ping"})") + "\n" + line(R"({"op":"shutdown"})") + "\n";
  EXPECT_EQ(send_raw(worker_.port(), two), "{\"ok\":true,\"value\":{\"ready\":true}}\n");
  EXPECT_TRUE(worker_.running());
}

TEST_F(WorkerProtocol, UnterminatedOrEmptyInputGetsNoReply) {
  EXPECT_EQ(send_raw(worker_.port(), line(R"({"op":"ping"})"), /*half_close=*/true), "");
  EXPECT_EQ(send_raw(worker_.port(), "", /*half_close=*/true), "");
  EXPECT_EQ(worker_.request_line(line(R"({"op":"ping"})")), R"({"ok":true,"value":{"ready":true}})");
}

TEST_F(WorkerProtocol, SilentAndTricklingClientsAreDroppedAfterThreeSeconds) {
  const auto start = std::chrono::steady_clock::now();
  std::string silent_reply = "x";
  // The client waits far longer than the worker's 3 s, so that only the worker can end the
  // exchange early; the upper bound leaves room for a loaded machine.
  std::thread silent([&] { silent_reply = send_raw(worker_.port(), "", false, 30000); });
  silent.join();
  const auto silent_time = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent_reply, "");
  EXPECT_GE(silent_time, 2900ms);
  EXPECT_LT(silent_time, 15s);

  // A client that sends one byte every 200 ms never completes a line; the whole request is
  // bounded by the receive time-out, not each read (a time-out per read would keep it open until
  // the client gives up after 20 s).
  const int fd_port = worker_.port();
  const auto trickle_start = std::chrono::steady_clock::now();
  std::string trickle_reply = "x";
  {
    const std::string text = line(R"({"op":"ping"})");
    // send_raw() sends everything at once, so trickle by hand through a raw socket.
    int fd = -1;
    {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(fd_port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    bool closed = false;
    for (std::size_t i = 0; i < text.size() && !closed; ++i) {
      if (::send(fd, &text[i], 1, MSG_NOSIGNAL) != 1) closed = true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) closed = true;
      }
      if (std::chrono::steady_clock::now() - trickle_start > 20s) break;
    }
    ::close(fd);
    trickle_reply = closed ? "" : "still open";
  }
  const auto trickle_time = std::chrono::steady_clock::now() - trickle_start;
  EXPECT_EQ(trickle_reply, "");
  EXPECT_LT(trickle_time, 15s);
  EXPECT_EQ(worker_.request_line(line(R"({"op":"ping"})")), R"({"ok":true,"value":{"ready":true}})");
}

TEST_F(WorkerProtocol, TokenIsGoneFromTheEnvironment) {
  if (worker_runs_under_wine()) {
    // /proc shows the Linux environment wine started with, not the Windows process's own block;
    // the Windows unit tests check that block and the C runtime's copies.
    GTEST_SKIP() << "a Linux process fact";
  }
  std::ifstream in("/proc/" + std::to_string(worker_.pid()) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string env = ss.str();
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.find(worker_.token()), std::string::npos);
  EXPECT_EQ(env.find("TOVIR_CORE_TOKEN"), std::string::npos);  // its name is wiped as well
  EXPECT_EQ(env.find(worker_.token().substr(8, 40)), std::string::npos);
}

TEST(WorkerStartup, EveryCopyOfTheTokenVariableIsGoneFromTheEnvironment) {
  if (worker_runs_under_wine()) GTEST_SKIP() << "a Linux process fact";
  // Started with the variable given twice: the first one is the token.
  TempDir dir;
  const std::string token = make_token('a');
  const std::string second = make_token('b');
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = spawn(worker_command(), {"0", dir.path().string()}, token, -1, out[1],
                          {"TOVIR_CORE_TOKEN=" + second});
  ::close(out[1]);
  const std::uint16_t port = read_announced_port(out[0], 30000);
  ::close(out[0]);
  ASSERT_NE(port, 0);
  EXPECT_EQ(send_raw(port, envelope(token, R"({"op":"ping"})") + "\n"),
            "{\"ok\":true,\"value\":{\"ready\":true}}\n");
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string env = ss.str();
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.find("TOVIR_CORE_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find(token.substr(8, 40)), std::string::npos);
  EXPECT_EQ(env.find(second.substr(8, 40)), std::string::npos);
  send_raw(port, envelope(token, R"({"op":"shutdown"})") + "\n");
  EXPECT_EQ(reap(pid, 10000).status, 0);
}

TEST(WorkerShutdown, ExitsZeroFreesThePortAndARestartRebindsAtOnce) {
  TempDir dir;
  auto first = std::make_unique<Worker>(dir.path());
  const std::uint16_t port = first->port();
  const std::string token = first->token();
  EXPECT_EQ(first->request_line(envelope(token, R"({"op":"shutdown"})")),
            R"({"ok":true,"value":{"stopped":true}})");
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_EQ(send_raw(port, "x\n"), "<connect failed>");

  // The same port at once (the previous connection may still be in TIME_WAIT).
  Exit exit;
  std::thread runner([&] {
    exit = run_worker_to_exit({std::to_string(port), dir.path().string()}, token, 10000);
  });
  std::string reply;
  for (int i = 0; i < 400 && (reply.empty() || reply == "<connect failed>"); ++i) {
    std::this_thread::sleep_for(10ms);
    reply = send_raw(port, envelope(token, R"({"op":"ping"})") + "\n", false, 1000);
  }
  EXPECT_EQ(reply, "{\"ok\":true,\"value\":{\"ready\":true}}\n");
  send_raw(port, envelope(token, R"({"op":"shutdown"})") + "\n");
  runner.join();
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.stderr_text, "");
  EXPECT_EQ(exit.stdout_text, "");
}

}  // namespace
}  // namespace tovir::testing
