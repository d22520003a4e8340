// The control socket in-process, with a handler that echoes: who may connect,
// framing of request lines, overlong and unfinished requests, several clients
// at once, and the socket file it leaves behind.

#include "controller/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/control/control_connection.h"
#include "controller/control/control_protocol.h"
#include "controller/startup_error.h"

namespace controller {
namespace {

struct PeerCase {
  const char* label;
  // The user id, the group id and then the further groups, in that order.
  PeerCredentials peer;
  bool allowed;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.label; }

class PeerCheck : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerCheck, LetsInOnlyTheOwnUserAndGroup) {
  // The server's side is fixed as user 1000 and group 500, and the cases vary the peer around it.
  EXPECT_EQ(peer_allowed(GetParam().peer, 1000, 500), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerCheck,
    testing::Values(
        PeerCase{"OwnUser", {1000, 1000, {}}, true}, PeerCase{"OwnGroup", {1001, 500, {}}, true},
        PeerCase{"MemberOfTheGroup", {1001, 1001, {20, 500}}, true},
        PeerCase{"Stranger", {1001, 1001, {20, 27}}, false}, PeerCase{"Root", {0, 0, {0}}, false},
        PeerCase{"Unknown", {static_cast<uid_t>(-1), static_cast<gid_t>(-1), {}}, false}),
    [](const testing::TestParamInfo<PeerCase>& info) { return info.param.label; });

// The tests declare it before the server and the clients. Locals are destroyed in reverse order,
// so the directory goes last, after the server has dealt with its socket file.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place with the name it has made.
    char pattern[] = "/tmp/kivrel-control-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string At(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A client that sends raw bytes and reads reply lines.
class Client {
 public:
  explicit Client(const std::string& path) : connection_(path) {}
  bool connected() const { return connection_.connected(); }
  // ASSERT_TRUE returns from this helper only; the test that called it goes on, marked as failed.
  void Send(const std::string& bytes) { ASSERT_TRUE(connection_.SendBytes(bytes)); }
  std::optional<std::string> Line() { return connection_.ReadLine(30'000); }

 private:
  ControlConnection connection_;
};

// The prefix makes the answer to a blank line visible: it is "echo " and cannot be confused with
// no answer.
std::string echo(std::string_view line) { return "echo " + std::string(line); }

TEST(ControlServer, AnswersEachLineInOrderAndTakesRequestsInPieces) {
  TempDir dir;
  const ControlServer server(dir.At("c.sock"), echo);
  Client client(dir.At("c.sock"));
  ASSERT_TRUE(client.connected());
  // The two writes hold four lines: "one", "two" split across the writes, a blank one and "three".
  // The server has to keep "tw" until the rest arrives, and a blank line gets its own reply.
  client.Send("one\ntw");
  client.Send("o\n\nthree\n");
  EXPECT_EQ(client.Line(), "echo one");
  EXPECT_EQ(client.Line(), "echo two");
  EXPECT_EQ(client.Line(), "echo ");
  EXPECT_EQ(client.Line(), "echo three");
}

TEST(ControlServer, RefusesAnOverlongRequestAndGoesOnWithTheNext) {
  TempDir dir;
  const ControlServer server(dir.At("c.sock"), echo);
  Client client(dir.At("c.sock"));
  // No newline yet, so this and the y's that follow form one line of twice the limit. It gets a
  // single refusal, and reading resumes after its newline with "after".
  client.Send(std::string(kMaxRequestBytes, 'x'));
  client.Send(std::string(kMaxRequestBytes, 'y') + "\nafter\n");
  EXPECT_EQ(client.Line(), error_reply("request longer than 65536 bytes"));
  EXPECT_EQ(client.Line(), "echo after");
  // A line of exactly the limit, its newline not counted, is still accepted.
  client.Send(std::string(kMaxRequestBytes, 'z') + "\n");
  EXPECT_EQ(client.Line(), "echo " + std::string(kMaxRequestBytes, 'z'));
}

TEST(ControlServer, AClientGoneMidRequestDisturbsNoOther) {
  TempDir dir;
  const ControlServer server(dir.At("c.sock"), echo);
  Client steady(dir.At("c.sock"));
  {
    // Connected after the steady client and destroyed at the end of the block, with its request
    // still lacking a newline.
    Client gone(dir.At("c.sock"));
    gone.Send("{\"request\":\"sta");
  }
  steady.Send("still here\n");
  EXPECT_EQ(steady.Line(), "echo still here");
}

// What the peer sends until it closes the connection; nothing when it keeps
// the connection open for 10 s.
std::optional<std::string> until_closed(int fd) {
  std::string received;
  char chunk[256];
  pollfd watched{fd, POLLIN, 0};
  // poll also reports a hang-up as ready, and recv then returns 0, the orderly end. The 10 s start
  // again after each chunk. A failing poll or recv gives nothing too, so a reset connection is not
  // mistaken for a closed one.
  while (::poll(&watched, 1, 10'000) == 1) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) return received;
    if (got < 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

// No other client comes after it, so nothing but the end of its own
// connection can make the server close it.
TEST(ControlServer, AnswersAndClosesAClientThatHasShutItsSide) {
  TempDir dir;
  const ControlServer server(dir.At("c.sock"), echo);
  // A bare socket instead of a Client, since the test must shut the sending side while it goes on
  // reading.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir.At("c.sock");
  // The address was zeroed above, so the copied path is followed by a zero byte without copying
  // one. The path has to be shorter than sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(send_all(fd, "last\n"));
  ::shutdown(fd, SHUT_WR);
  // The end of input reaches the server together with or soon after the request, and the reply
  // must still be sent before the close.
  EXPECT_EQ(until_closed(fd), "echo last\n");
  ::close(fd);
}

// Two clients inside the handler at the same time: the first one's request
// waits until the second one's has come in.
TEST(ControlServer, ServesClientsAtTheSameTime) {
  TempDir dir;
  // The handler captures these three by reference on the server's side, so they are declared
  // before the server and outlive it.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  const ControlServer server(dir.At("c.sock"), [&](std::string_view line) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    // The count never goes down, so both handlers see 2, whichever came first, and a notification
    // sent before the other one waits is not lost. A server that ran one handler at a time would
    // leave the first waiting here.
    changed.wait(lock, [&] { return inside == 2; });
    return echo(line);
  });
  Client first(dir.At("c.sock"));
  Client second(dir.At("c.sock"));
  first.Send("first\n");
  second.Send("second\n");
  EXPECT_EQ(first.Line(), "echo first");
  EXPECT_EQ(second.Line(), "echo second");
}

// Silent clients, more than the server has places for: a new client is still
// answered, one who asked something since keeps its place, and each silent
// one is told and closed after the time limit.
TEST(ControlServer, ClosesSilentClientsAndKeepsRoomForANewOne) {
  TempDir dir;
  const std::string path = dir.At("c.sock");
  const ControlServer server(path, echo, std::chrono::milliseconds(1500));
  // Holding the connections here keeps them open from the client's side, so a close seen later is
  // the server's doing.
  std::vector<std::unique_ptr<ControlConnection>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<ControlConnection>(path));
    ASSERT_TRUE(silent.back()->connected());
  }
  Client talking(path);
  talking.Send("first\n");
  EXPECT_EQ(talking.Line(), "echo first");
  ControlConnection late(path);
  // Send is given the bare text and SendBytes the newline as well; the answer shows that this one
  // arrives as a complete line.
  ASSERT_TRUE(late.Send("late"));
  EXPECT_EQ(late.ReadLine(5000), "echo late") << "a new client found no room";
  talking.Send("again\n");
  EXPECT_EQ(talking.Line(), "echo again") << "the one who spoke last lost its place";
  int told = 0;
  for (auto& connection : silent) {
    const auto line = connection->ReadLine(5000);
    // The first line may be the notice or nothing, and the second read must find the connection
    // ended. 1500 ms appears in the notice as "1.5 s".
    told += line && line->find("no request for 1.5 s; closed") != std::string::npos;
    EXPECT_EQ(connection->ReadLine(5000), std::nullopt) << "still open";
  }
  // One notice is enough here, so clients closed with other words or none also pass.
  EXPECT_GE(told, 1) << "a client closed for its silence is told why";
}

TEST(ControlServer, MakesItsSocketForUserAndGroupOnlyAndRemovesIt) {
  TempDir dir;
  const std::string path = dir.At("c.sock");
  {
    const ControlServer server(path, echo);
    // The word struct is needed, because the function stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for user and
    // group, nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0660u);
  }
  struct stat status {};
  // The server was destroyed at the end of the block, and by then its socket file must be gone.
  EXPECT_NE(::stat(path.c_str(), &status), 0);
}

TEST(ControlServer, ReplacesAStaleSocketButNoOtherFile) {
  TempDir dir;
  const std::string path = dir.At("c.sock");
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // bind creates the socket file and close does not remove it, which leaves what a server that
    // ended abruptly would leave.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  {
    const ControlServer server(path, echo);
    Client client(path);
    client.Send("hello\n");
    EXPECT_EQ(client.Line(), "echo hello");
    try {
      // The same path, but now with a listener behind it, so the constructor must throw. Reaching
      // the next line means that it did not.
      const ControlServer second(path, echo);
      ADD_FAILURE() << "a second server took the socket of a running one";
    } catch (const StartupError& error) {
      EXPECT_NE(std::string(error.what()).find("another program listens there"), std::string::npos);
    }
  }
  ::close(::creat(path.c_str(), 0600));
  // The first server removed its socket at the end of the block above, so creat could make a plain
  // file under that name. It must be reported, not deleted.
  try {
    const ControlServer server(path, echo);
    ADD_FAILURE() << "a plain file was replaced";
  } catch (const StartupError& error) {
    EXPECT_NE(std::string(error.what()).find("exists and is not a socket"), std::string::npos);
  }
}

}  // namespace
}  // namespace controller
