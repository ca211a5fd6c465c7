/*
 * Runs the pairing and device stores in temporary home folders and checks both the results and
 * what is left on disk. A generated token goes back to the caller while sdk_pairing.json keeps
 * only its SHA-256 hash, until the token is cancelled or a later generate drops it as expired.
 * Paired devices live in sdk_devices.json, where they are listed and revoked. Each store has a
 * lock file beside it, named after the store plus .lock. Home folder and time are passed in, so
 * expiry can be tested to the second, and a refused call must leave the store as it was.
 */
#include "core/remote/sdk/pairing_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "tests/support/test_support.h"

namespace corvandel::sdk::pairing {
namespace {

using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// The current time in seconds for all calls that need one; nothing here waits for a real clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// A refusal also returns an empty list, which one case below expects as its proper result. The
// EXPECT_TRUE is what tells the two apart.
std::vector<std::string> label_list(const std::vector<std::string>& flags) {
  auto scopes = DeviceScopes::from_flags(flags);
  EXPECT_TRUE(scopes) << scopes.error().message();
  return scopes ? scopes->labels() : std::vector<std::string>{};
}

TEST(DeviceScopes, FromFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> labels;
  };
  // No flags at all grant all three scopes, but flags that hold only commas and blanks grant none.
  // Otherwise pieces are split at commas, trimmed and matched without regard to case or the phone:
  // prefix. Repeats are dropped and the first mention sets the order: "Write, read" plus
  // "phone:read" gives write, then read.
  const Case cases[] = {
      {{}, {"phone:read", "phone:write", "phone:approve"}},
      {{"Write, read", "phone:read"}, {"phone:write", "phone:read"}},
      {{"read,,  ,"}, {"phone:read"}},
      {{" PHONE:Approve "}, {"phone:approve"}},
      {{",", " "}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(label_list(c.flags), c.labels);
}

TEST(DeviceScopes, UnknownPieceIsQuotedAsWritten) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // The message shows the piece before trimming, with its blanks, and escapes the quote inside it.
  // One bad piece refuses the whole list, even after a good one such as read.
  const Case cases[] = {
      {{"admin"}, "unknown scope \"admin\"; expected phone:read, phone:write or phone:approve"},
      {{"read, ad\"min "}, "unknown scope \" ad\\\"min \"; expected phone:read, phone:write or phone:approve"},
      {{"phone:"}, "unknown scope \"phone:\"; expected phone:read, phone:write or phone:approve"},
  };
  for (const Case& c : cases) {
    auto scopes = DeviceScopes::from_flags(c.flags);
    ASSERT_FALSE(scopes);
    EXPECT_EQ(scopes.error().message(), c.message);
  }
}

TEST(GeneratePairing, TokenShapeDigestAndStoreBytes) {
  TempDir home;
  auto token = generate_pairing_at(home.path(), "  Pixel  ", {"write"}, kNow);
  ASSERT_TRUE(token) << token.error().message();
  // 43 characters is the length of 32 bytes in unpadded base64, and the loop allows only the
  // URL-safe alphabet. The cast is needed because isalnum is undefined for negative char values.
  ASSERT_EQ(token->size(), 43u);
  for (char c : *token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *token;
  const std::string store = home / "sdk_pairing.json";
  // The full text is compared, so indentation, key order and the lack of a final newline are all
  // fixed. The name is stored trimmed, and expires_at is kNow plus 300 seconds.
  EXPECT_EQ(read_file(store), "[\n  {\n    \"token_hash\": \"" + util::sha256_hex(*token) +
                                  "\",\n    \"name\": \"Pixel\",\n    \"scopes\": [\n      \"phone:write\"\n    ],\n"
                                  "    \"created_at\": 1700000000,\n    \"expires_at\": 1700000300\n  }\n]");
  EXPECT_EQ(corvandel::testing::mode_of(store), 0600u);
  EXPECT_TRUE(std::filesystem::exists(home / "sdk_pairing.json.lock"));
  // The token itself must not appear in the file in any field, only its hash.
  EXPECT_EQ(read_file(store).find(*token), std::string::npos);

  auto second = generate_pairing_at(home.path(), "Pixel", {}, kNow);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
}

TEST(GeneratePairing, RefusedNamesTouchNothing) {
  const std::string name_message = "device name must be 1–120 bytes without control characters";
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string message;
  };
  // Names are checked as given, before trimming: a leading tab is refused as a control character,
  // and a blank plus 120 letters counts as 121 bytes. C2 85 is the UTF-8 form of the control
  // character U+0085, and FF is no valid UTF-8. The last row has a good name but a bad scope,
  // which must not create a store either.
  const Case cases[] = {
      {"", {}, name_message},
      {"    ", {}, name_message},
      {"\tPixel", {}, name_message},
      {"Pi\x7Fxel", {}, name_message},
      {"Pi\xC2\x85xel", {}, name_message},
      {"Pi\xFFxel", {}, name_message},
      {std::string(121, 'a'), {}, name_message},
      {" " + std::string(120, 'a'), {}, name_message},
      {"Pixel", {"admin"}, "unknown scope \"admin\"; expected phone:read, phone:write or phone:approve"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so a store written by one case can't be blamed on the next.
    TempDir home;
    auto token = generate_pairing_at(home.path(), c.name, c.flags, kNow);
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(home / "sdk_pairing.json"));
  }
  TempDir home;
  // 120 bytes is the longest name accepted.
  EXPECT_TRUE(generate_pairing_at(home.path(), std::string(120, 'a'), {}, kNow));
}

// All records share one made-up hash and differ only by name, from "Phone 0" upwards. Tests choose
// expires_at to place them before or after kNow.
std::vector<PendingPairing> open_tokens(std::size_t count, std::uint64_t expires_at) {
  std::vector<PendingPairing> list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back({std::string(64, 'a'), "Phone " + std::to_string(i), {"phone:read"}, kNow - 10, expires_at});
  }
  return list;
}

TEST(GeneratePairing, AtMostThirtyTwoOpenTokens) {
  TempDir home;
  const auto store = home / "sdk_pairing.json";
  // With one second left these 32 records still count as open, so the limit is reached.
  ASSERT_TRUE(write_pairings(store, open_tokens(32, kNow + 1)));
  const std::string before = read_file(store);
  auto refused = generate_pairing_at(home.path(), "Pixel", {}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many open pairing tokens; wait five minutes and try again");
  EXPECT_EQ(read_file(store), before);

  // One record expiring this very second counts as expired and is dropped.
  auto list = open_tokens(31, kNow + 1);
  // 31 live records and one expired make 32 in the file. The expired one is dropped before the
  // limit is applied, which leaves room for the new token and brings the total back to 32.
  list.insert(list.begin(), open_tokens(1, kNow).front());
  ASSERT_TRUE(write_pairings(store, list));
  auto token = generate_pairing_at(home.path(), "Pixel", {}, kNow);
  ASSERT_TRUE(token) << token.error().message();
  auto after = read_pairings(store);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 32u);
  // The new record is appended, so it is found by its hash at the end.
  EXPECT_EQ(after->back().token_hash, util::sha256_hex(*token));
  EXPECT_EQ(after->front().name, "Phone 0");
  // The dropped record was called "Phone 0" as well, so the name alone would not show which one
  // survived; the expiry time does.
  EXPECT_EQ(after->front().expires_at, kNow + 1);
}

TEST(CancelPairing, RemovesOnlyThatTokenAndKeepsExpiredOnes) {
  TempDir home;
  const auto store = home / "sdk_pairing.json";
  auto first = generate_pairing_at(home.path(), "One", {}, kNow);
  auto second = generate_pairing_at(home.path(), "Two", {}, kNow);
  ASSERT_TRUE(first && second);
  auto read = read_pairings(store);
  ASSERT_TRUE(read);
  auto list = *read;
  ASSERT_EQ(list.size(), 2u);
  list.front().expires_at = 1;  // long expired, yet cancel does not prune
  ASSERT_TRUE(write_pairings(store, list));

  // The store holds no tokens, so the record to remove has to be found by the hash of the one
  // passed in.
  ASSERT_TRUE(cancel_pairing_at(home.path(), *second));
  auto after = read_pairings(store);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().name, "One");

  const std::string before = read_file(store);
  // Cancelling a token that isn't stored counts as success, so a caller can repeat a cancel
  // without harm.
  EXPECT_TRUE(cancel_pairing_at(home.path(), "not-a-stored-token"));
  EXPECT_EQ(read_file(store), before);
}

TEST(PairingStore, EmptyListAndMissingFile) {
  TempDir home;
  const auto store = home / "sdk_pairing.json";
  // A store that doesn't exist yet reads as an empty list, not as an error.
  auto missing = read_pairings(store);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  ASSERT_TRUE(cancel_pairing_at(home.path(), "x"));
  // Cancel writes its result even when there was no file, so an empty store now exists.
  EXPECT_EQ(read_file(store), "[]");
  auto devices = list_devices_at(home.path());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
}

TEST(PairingStore, CorruptStoresAreLeftUntouched) {
  // The two texts fail in different ways, the first as sound JSON whose record lacks fields, the
  // second as JSON cut short, but both are reported as not valid. Taking either for an empty list
  // would lose its contents at the next write.
  const std::string pairing_text = "[{\"token_hash\": \"a\"}]";
  const std::string devices_text = "[1, 2";
  TempDir home;
  write_file(home / "sdk_pairing.json", pairing_text);
  write_file(home / "sdk_devices.json", devices_text);
  const std::string pairing_invalid = (home / "sdk_pairing.json").string() + " is not valid";
  const std::string devices_invalid = (home / "sdk_devices.json").string() + " is not valid";

  auto token = generate_pairing_at(home.path(), "Pixel", {}, kNow);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), pairing_invalid);
  auto cancelled = cancel_pairing_at(home.path(), "x");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), pairing_invalid);
  auto listed = list_devices_at(home.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), devices_invalid);
  // The id is well formed on purpose: a malformed one would be refused as an invalid device id,
  // and the state of the store would not show.
  auto revoked = revoke_device_at(home.path(), "7f1c7f2e-4a4b-4c3d-9e8f-0123456789ab");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), devices_invalid);

  EXPECT_EQ(read_file(home / "sdk_pairing.json"), pairing_text);
  EXPECT_EQ(read_file(home / "sdk_devices.json"), devices_text);
}

TEST(PairingStore, LinkAtTheStoreIsNotFollowed) {
  TempDir home;
  // The link's target holds a valid empty list, so following the link would make the listing
  // succeed and fail the test.
  write_file(home / "elsewhere.json", "[]");
  std::filesystem::create_symlink(home / "elsewhere.json", home / "sdk_devices.json");
  auto listed = list_devices_at(home.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "could not read " + (home / "sdk_devices.json").string());
}

TEST(StoreLock, RefusesALinkOrFolderAsLockFile) {
  TempDir home;
  // acquire is given the store's path and adds .lock itself, so the obstacle has to sit at that
  // name.
  std::filesystem::create_directory(home / "sdk_devices.json.lock");
  auto folder = StoreLock::acquire(home / "sdk_devices.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open SDK pairing store lock");

  // The target is an ordinary file, which means the refusal can only come from the link in front
  // of it.
  write_file(home / "target", "");
  std::filesystem::create_symlink(home / "target", home / "sdk_pairing.json.lock");
  auto link = StoreLock::acquire(home / "sdk_pairing.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open SDK pairing store lock");

  // A FIFO opens for reading and writing without blocking, yet is no lock file.
  TempDir other;
  ASSERT_EQ(mkfifo((other / "sdk_pairing.json.lock").c_str(), 0600), 0);
  auto fifo = generate_pairing_at(other.path(), "Pixel", {}, kNow);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "SDK pairing store lock must be a regular file");
  // The lock is taken before anything is written, so a failed lock leaves no store behind.
  EXPECT_FALSE(std::filesystem::exists(other / "sdk_pairing.json"));
}

TEST(PairingHome, FollowsCorvandelHome) {
  TempDir user;
  corvandel::testing::ScopedEnv home_var("HOME", user.path().string());
  struct Case {
    std::optional<std::string> value;
    std::filesystem::path home;
  };
  // With the variable unset the home is .corvandel under HOME. A leading ~ is replaced by HOME,
  // set above to the temporary folder, and an absolute path is used as it stands.
  const Case cases[] = {
      {std::nullopt, user / ".corvandel"},
      {"~", user.path()},
      {"~/cv", user / "cv"},
      {"/srv/cv", "/srv/cv"},
  };
  for (const Case& c : cases) {
    corvandel::testing::ScopedEnv corvandel_home("CORVANDEL_HOME", c.value);
    EXPECT_EQ(home(), c.home) << c.value.value_or("unset");
  }
}

// Writes the devices the way the phone service does: under the store's lock.
void write_devices_locked(const std::filesystem::path& home, const std::vector<Device>& devices) {
  const auto store = home / "sdk_devices.json";
  auto fd = util::open_fd((home / "sdk_devices.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A failed ASSERT leaves only this helper, not the test that called it, and it needs a function
  // that returns void.
  ASSERT_TRUE(fd);
  // flock belongs to the open descriptor, so another open of the same lock file would have to
  // wait, even in this process. The lock must end with fd at the close of this function, or the
  // revoke calls that follow could not proceed.
  ASSERT_EQ(flock(fd->get(), LOCK_EX), 0);
  ASSERT_TRUE(write_devices(store, devices));
}

TEST(Devices, ListOldestFirstAndRevokeByExactId) {
  TempDir home;
  const Device tablet{"0a0b0c0d-0000-4000-8000-000000000001", "Tablet", std::string(64, 'b'), {"phone:read"}, 30};
  const Device phone{"0a0b0c0d-0000-4000-8000-000000000002", "Phone", std::string(64, 'c'),
                     {"phone:read", "phone:approve"}, 10};
  const Device watch{"0a0b0c0d-0000-4000-8000-000000000003", "Watch", std::string(64, 'd'), {}, 30};
  // Stored out of age order on purpose, so the listing has to sort. Tablet and Watch share
  // created_at 30, and the expected list keeps them in stored order.
  write_devices_locked(home.path(), {tablet, phone, watch});
  const auto store = home / "sdk_devices.json";

  auto listed = list_devices_at(home.path());
  ASSERT_TRUE(listed);
  // The listed form leaves out token_hash, so a device's hash doesn't reach callers or the JSON
  // below.
  const std::vector<DeviceInfo> expected{{phone.id, "Phone", phone.scopes, 10},
                                         {tablet.id, "Tablet", tablet.scopes, 30},
                                         {watch.id, "Watch", {}, 30}};
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(device_info_json(expected.front()),
            "{\"id\":\"0a0b0c0d-0000-4000-8000-000000000002\",\"name\":\"Phone\","
            "\"scopes\":[\"phone:read\",\"phone:approve\"],\"created_at\":10}");

  struct Refusal {
    const char* id;
    const char* message;
  };
  const std::string before = read_file(store);
  // Only text that isn't a UUID is called invalid. The capital and hyphen-free spellings of the
  // tablet's id are valid UUIDs but don't match the stored text exactly, so they are unknown.
  const Refusal refusals[] = {
      {"not-a-uuid", "invalid device id"},
      {"", "invalid device id"},
      {"0A0B0C0D-0000-4000-8000-000000000001", "unknown device id"},
      {"0a0b0c0d000040008000000000000001", "unknown device id"},
      {"0a0b0c0d-0000-4000-8000-0000000000ff", "unknown device id"},
  };
  for (const Refusal& r : refusals) {
    auto revoked = revoke_device_at(home.path(), r.id);
    ASSERT_FALSE(revoked) << r.id;
    EXPECT_EQ(revoked.error().message(), r.message);
  }
  EXPECT_EQ(read_file(store), before);

  auto revoked = revoke_device_at(home.path(), tablet.id);
  ASSERT_TRUE(revoked) << revoked.error().message();
  // Revoke returns the device it removed, in the form without the hash.
  EXPECT_EQ(*revoked, expected[1]);
  auto left = read_devices(store);
  ASSERT_TRUE(left);
  // Whole records are compared, so the remaining devices must keep their hashes, scopes and stored
  // order through the rewrite.
  EXPECT_EQ(*left, (std::vector<Device>{phone, watch}));
  EXPECT_EQ(corvandel::testing::mode_of(store), 0600u);
}

TEST(Devices, EmptyScopesAndLastRevokeWriteExactForms) {
  TempDir home;
  const Device only{"0a0b0c0d-0000-4000-8000-000000000009", "Phone", "h", {}, 5};
  write_devices_locked(home.path(), {only});
  // Empty scopes are written as [] on one line, while a filled list is spread over several.
  EXPECT_EQ(read_file(home / "sdk_devices.json"),
            "[\n  {\n    \"id\": \"0a0b0c0d-0000-4000-8000-000000000009\",\n    \"name\": \"Phone\",\n"
            "    \"token_hash\": \"h\",\n    \"scopes\": [],\n    \"created_at\": 5\n  }\n]");
  ASSERT_TRUE(revoke_device_at(home.path(), only.id));
  // Revoking the last device leaves a file with an empty list; the store isn't deleted.
  EXPECT_EQ(read_file(home / "sdk_devices.json"), "[]");
}

}  // namespace
}  // namespace corvandel::sdk::pairing
