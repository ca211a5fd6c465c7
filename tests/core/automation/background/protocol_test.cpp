// The control protocol's framing and messages, read from a socket pair the
// test writes into, and the socket folder and endpoint checks on folders of
// the test's own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/automation/background/background_internal.h"
#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/unix_socket.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::background {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

// The message read from `bytes` sent whole and followed by end of file, or
// the error.
template <class Message>
std::string read_sent(const std::string& bytes, std::string (*describe)(const Message&)) {
  // One thread does both the sending and the reading, so the bytes have to fit in the socket's
  // buffer. The largest message here is 8193 bytes.
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  util::UniqueFd reader(ends[0]);
  util::UniqueFd writer(ends[1]);
  EXPECT_TRUE(util::unix_socket::send_all(writer.get(), bytes));
  // Closing the writer gives the reader an end of file, so a line without its newline ends in an
  // error instead of waiting for more.
  writer.reset();
  auto message = read_message<Message>(reader.get());
  return message ? describe(*message) : "error: " + message.error().full_message();
}

// Turning the message back into its line lets a case compare plain text. Keys that were ignored on
// reading are gone from it, which is how the cases see that they were dropped.
std::string describe_request(const Request& request) { return request_line(request); }
std::string describe_reply(const Reply& reply) { return reply_line(reply); }

// A status request padded with an ignored key to `size` bytes, newline
// included.
std::string padded_status(std::size_t size) {
  // The head has 26 bytes and the tail 3, so a size of 8192 takes 8163 fillers. A size below 29
  // would wrap around, as the subtraction is unsigned.
  const std::string head = R"({"action":"status","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each request is sent whole, read back and compared as a line or as an error text. The error
// texts are part of what is checked, down to the order of the expected names.
TEST(ControlMessages, RequestFramingAndReading) {
  struct Case {
    std::string sent;
    std::string read;
  };
  // A line may have 8192 bytes with its newline; one more is refused. Too long, unended and empty
  // input share one message, while a framed line that cannot be understood gets the parser's. The
  // two actions differ in strictness: status drops extra keys, even an owner, but stop refuses a
  // key it does not know and insists on its owner.
  const Case cases[] = {
      {"{\"action\":\"status\"}\n", R"({"action":"status"})"},
      {padded_status(8192), R"({"action":"status"})"},
      {padded_status(8193), "error: Invalid scheduler control message"},
      {"{\"action\":\"status\"}", "error: Invalid scheduler control message"},
      {"", "error: Invalid scheduler control message"},
      // A bare newline is framed well; it is no JSON.
      {"\n", "error: parse error at line 2, column 1: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal"},
      // One line per connection: what follows the newline is never read.
      {"{\"action\":\"status\"}\n{\"action\":", R"({"action":"status"})"},
      {"{\"action\":\"st\xff\"}\n", "error: stream did not contain valid UTF-8"},
      {"{\"action\":\"stop\",\"owner\":\"o-1\"}\n", R"({"action":"stop","owner":"o-1"})"},
      {"{\"action\":\"stop\",\"owner\":\"o-1\",\"force\":true}\n",
       "error: unknown field `force`, expected `action` or `owner`"},
      {"{\"action\":\"stop\"}\n", "error: missing field `owner`"},
      {"{\"action\":\"status\",\"owner\":\"o-1\",\"x\":1}\n", R"({"action":"status"})"},
      {"{\"action\":\"restart\"}\n", "error: unknown variant `restart`, expected `status` or `stop`"},
      {"{\"action\":\"status\",\"action\":\"stop\"}\n", "error: duplicate field `action`"},
      {"[\"status\"]\n", "error: invalid type: sequence, expected internally tagged enum Request"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so that a failing padded case does not print thousands of fillers.
    EXPECT_EQ(read_sent<Request>(c.sent, describe_request), c.read) << c.sent.substr(0, 80);
  }
}

TEST(ControlMessages, ReplyReadingTakesMissingKeysAsNullAndRefusesOthers) {
  struct Case {
    std::string sent;
    std::string read;
  };
  const std::string status = R"({"running":true,"message":"m","owner":"o"})";
  // A missing key and an explicit null read the same, so "{}" is a valid reply with both set to
  // null. An error inside the status record is prefixed with the field it was found in, as in
  // "field `status`: missing field `owner`".
  const Case cases[] = {
      {"{\"status\":" + status + ",\"error\":null}\n", "{\"status\":" + status + ",\"error\":null}"},
      {"{\"error\":\"Scheduler owner changed; refresh before stopping it\"}\n",
       R"({"status":null,"error":"Scheduler owner changed; refresh before stopping it"})"},
      {"{}\n", R"({"status":null,"error":null})"},
      // The status record ignores keys it does not know; the reply does not.
      {R"({"status":{"running":false,"message":"m","owner":"","pid":1}})"
       "\n",
       R"({"status":{"running":false,"message":"m","owner":""},"error":null})"},
      {"{\"status\":null,\"error\":null,\"pid\":1}\n", "error: unknown field `pid`, expected `status` or `error`"},
      {"{\"error\":\"a\",\"error\":\"b\"}\n", "error: duplicate field `error`"},
      {R"({"status":{"running":true,"message":"m"}})"
       "\n",
       "error: field `status`: missing field `owner`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_sent<Reply>(c.sent, describe_reply), c.read) << c.sent;
}

TEST(ControlMessages, LinesAreCompactWithKeysInOrder) {
  // A default Request asks for the status, and its line carries no owner key at all.
  EXPECT_EQ(request_line(Request{}), R"({"action":"status"})");
  EXPECT_EQ(request_line(Request{Request::Action::Stop, "o-1"}), R"({"action":"stop","owner":"o-1"})");
  // The ellipsis goes out as its UTF-8 bytes and not as an escape. No newline is part of the line,
  // so the sender has to add the one that the reader requires.
  EXPECT_EQ(reply_line(Reply{SchedulerStatus{true, "Starting automation runner\u2026", "o-1"}, std::nullopt}),
            "{\"status\":{\"running\":true,\"message\":\"Starting automation runner\u2026\",\"owner\":\"o-1\"},"
            "\"error\":null}");
  // In a reply the absent half is written as null and not left out, unlike the owner of a request.
  EXPECT_EQ(reply_line(Reply{std::nullopt, "Invalid scheduler control message"}),
            R"({"status":null,"error":"Invalid scheduler control message"})");
}

// Reduces the result to a word for the table; the path itself is checked in the next test.
std::string folder_outcome(const fs::path& folder, const fs::path& store) {
  auto path = socket_path_in(folder, store);
  return path ? "ok" : path.error().message();
}

// What serves is a real folder with mode 0700 exactly, or none at all, which is then created. The
// store folder exists throughout, so the outcome depends on the socket folder alone.
TEST(SocketFolder, OnlyAPrivateFolderOfThisUserServes) {
  TempDir temp;
  const fs::path store = temp / "store";
  fs::create_directories(store);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string outcome;
  };
  // Having too few rights is refused just as having too many: mode 0500 fails like 0744. The
  // sticky case has the usual 0700 plus one special bit and still fails, so the special bits take
  // part in the comparison. Modes are set in a separate step because the umask could alter those
  // given at creation.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "ok"},
      {"private", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms::owner_all); }, "ok"},
      {"readable by others",
       [](const fs::path& p) {
         fs::create_directory(p);
         // This makes mode 0744. Others could read the folder but not enter it, and that is
         // already too much.
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
       },
       std::string(kPrivateFolder)},
      {"owner cannot write",
       [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec); },
       std::string(kPrivateFolder)},
      {"sticky", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 01700); }, std::string(kPrivateFolder)},
      {"link to a private folder",
       [&](const fs::path& p) {
         fs::create_directory(temp / "real");
         fs::permissions(temp / "real", fs::perms::owner_all);
         // The target would pass on its own, so the refusal shows that the link itself is looked
         // at and not followed.
         fs::create_directory_symlink(temp / "real", p);
       },
       std::string(kPrivateFolder)},
      {"regular file", [](const fs::path& p) { corvandel::testing::write_file(p, "", 0700); }, std::string(kPrivateFolder)},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A new name for each case, so no case meets the folder of the one before. The number also
    // matters after the loop: "sockets-0" is the folder of the "missing" case, which must stay
    // first in the table.
    const fs::path folder = temp / ("sockets-" + std::to_string(index++));
    c.make(folder);
    EXPECT_EQ(folder_outcome(folder, store), c.outcome) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((temp / "sockets-0").c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, so 0700 means that
  // nothing else is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a missing folder is made private";
}

TEST(SocketFolder, OneSocketPerCanonicalStoreFolder) {
  TempDir temp;
  const fs::path folder = temp / "sockets";
  fs::create_directories(temp / "store");
  fs::create_directory_symlink(temp / "store", temp / "link");
  // The name is derived from the resolved path. Hashing the path as given would yield two sockets
  // for one store, depending on whether it was reached through the link.
  const fs::path canonical = fs::canonical(temp / "store");
  // The first 32 of the 64 hex digits plus ".sock" make a name of 37 characters however long the
  // store's path is, which matters because socket paths are limited in length.
  const fs::path expected = folder / (util::sha256_hex(canonical.native()).substr(0, 32) + ".sock");
  EXPECT_EQ(socket_path_in(folder, temp / "store").value(), expected);
  // Asked through the link, the store gets the same socket, so both ways of naming it reach one
  // scheduler.
  EXPECT_EQ(socket_path_in(folder, temp / "link").value(), expected);
  fs::create_directories(temp / "other");
  EXPECT_NE(socket_path_in(folder, temp / "other").value(), expected);
  // The effective user id is part of the name, so users sharing /tmp get separate folders.
  EXPECT_EQ(socket_directory(), fs::path("/tmp/corvandel-schedulers-" + std::to_string(::geteuid())));
}

TEST(SocketEndpoint, OnlyAPrivateSocketOfThisUserIsAsked) {
  TempDir temp;
  const fs::path socket = temp / "s.sock";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string outcome;
  };
  // Declared outside the cases because a listener made by one has to stay open until the request
  // is done. Assigning the next one closes the one before.
  util::UniqueFd listener;
  // The first case passes on the system's own error, while the others have something at the path
  // and get the fixed refusal.
  const Case cases[] = {
      {"nothing there", [] {}, "No such file or directory"},
      {"regular file", [&] { corvandel::testing::write_file(socket, "", 0600); }, std::string(kNotPrivateSocket)},
      {"socket open to the group",
       [&] {
         listener = util::unix_socket::listen_at(socket).value();
         ::chmod(socket.c_str(), 0660);
       },
       std::string(kNotPrivateSocket)},
      {"link to a private socket",
       [&] {
         // The socket behind the link has mode 0600 and would do by itself; it is refused for
         // being reached through a link.
         listener = util::unix_socket::listen_at(temp / "real.sock").value();
         ::chmod((temp / "real.sock").c_str(), 0600);
         fs::create_symlink(temp / "real.sock", socket);
       },
       std::string(kNotPrivateSocket)},
  };
  for (const Case& c : cases) {
    // Clears what the last case left, since listening needs a free path. Removing a symbolic link
    // leaves its target, so the second path is removed as well; a path that does not exist is no
    // error.
    fs::remove(socket);
    fs::remove(temp / "real.sock");
    c.make();
    auto answer = request_at(socket, std::nullopt);
    // Stops the test on an unexpected answer, as the next line reads the error.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.outcome) << c.name;
  }
}

TEST(SocketEndpoint, PathsOver103BytesAreRefusedBeforeConnecting) {
  TempDir temp;
  // The longest path that is accepted and the first that is not.
  for (std::size_t length : {103u, 104u}) {
    // Joining an empty name adds the closing separator, so the fillers appended next become the
    // file name and do not lengthen the folder's name.
    fs::path socket = temp.path() / "";
    // Needs a temporary folder whose path is shorter than 103 bytes, as this unsigned subtraction
    // would wrap otherwise.
    socket += std::string(length - socket.native().size(), 's');
    ASSERT_EQ(socket.native().size(), length);
    // A listener is set up at both lengths, so the refusal at 104 comes from the client's own
    // check and not from a socket that is absent.
    util::UniqueFd listener = util::unix_socket::listen_at(socket).value();
    ::chmod(socket.c_str(), 0600);
    // Nobody accepts: a path short enough to use is connected to and the
    // listener then keeps the client waiting for its reply.
    auto answer = request_at(socket, std::nullopt);
    ASSERT_FALSE(answer);
    if (length == 104) {
      EXPECT_EQ(answer.error().message(), "Scheduler socket path is too long");
    } else {
      // At 103 the request still fails, for want of a reply. Only the reason is checked: it must
      // not be the length.
      EXPECT_NE(answer.error().message(), "Scheduler socket path is too long");
    }
  }
}

}  // namespace
}  // namespace corvandel::automations::background
