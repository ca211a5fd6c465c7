// The desktop's file manager over a private session bus, with a file
// manager of our own on it and a private folder handler.
#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/process.h"
#include "src/reveal/reveal.h"
#include "src/shell/gobject_ptr.h"
#include "tests/support/test_support.h"

namespace corvandel::reveal {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// A dbus-daemon of its own; its address is the first line it prints.
class PrivateBus {
 public:
  // Blocks until the daemon has printed its address, so a constructed bus is ready to be connected
  // to. If the spawn fails, address_ stays empty, and the test takes that as its sign to skip.
  PrivateBus() {
    util::Command command("dbus-daemon");
    command.args({"--session", "--nofork", "--print-address"}).stdout_mode(util::Stdio::Piped);
    auto child = util::spawn(command);
    if (!child) return;
    child_ = std::move(*child);
    // Reading one byte at a time stops exactly at the newline. End of file or a read error ends
    // the loop too.
    char c;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') address_ += c;
  }
  ~PrivateBus() {
    // Waiting after the kill reaps the daemon, so no zombie is left behind.
    if (child_.id() > 0) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }
  const std::string& address() const { return address_; }

 private:
  util::Child child_;
  std::string address_;
};

// GDBus checks incoming calls against this signature, so it has to match the "(as&s)" that on_call
// unpacks.
const char* const kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// Owns org.freedesktop.FileManager1 on its own connection and thread, and
// writes down the items it was asked to show.
class FakeFileManager {
 public:
  // The thread starts in the initializer list, so thread_ has to stay the last member: serve uses
  // the others, and they must be constructed first. Waiting for started_ means loop_ and
  // owns_name_ are set when the constructor returns.
  explicit FakeFileManager(const std::string& address) : thread_([this, address] { serve(address); }) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  // The join keeps the members alive until serve has returned. By then serve has closed its
  // connection, and a bus drops the names of a client that disconnects, which the fallback half of
  // the test relies on.
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Needs no lock: serve writes the flag before it sets started_ under the mutex, and the
  // constructor has waited for that.
  bool owns_name() const { return owns_name_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* manager = static_cast<FakeFileManager*>(self);
    GVariantIter* iter = nullptr;
    const char* startup_id = nullptr;
    // The "as" part allocates an iterator that the caller has to free, hence the GOwned below.
    // "&s" borrows its string from parameters instead of copying it.
    g_variant_get(parameters, "(as&s)", &iter, &startup_id);
    shell::GOwned<GVariantIter, g_variant_iter_free> uris(iter);
    const char* uri = nullptr;
    {
      // Each borrowed URI is copied into a std::string. The items are stored before the reply goes
      // out, so a caller that waited for the reply finds them in shown().
      std::lock_guard lock(manager->mutex_);
      while (g_variant_iter_next(uris.get(), "&s", &uri)) manager->shown_.push_back(uri);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address) {
    shell::GOwned<GMainContext, g_main_context_unref> context(g_main_context_new());
    // GDBus delivers calls on the context that was the thread's default when the object was
    // registered. Pushing this one first makes on_call run in this thread's loop.
    g_main_context_push_thread_default(context.get());
    shell::GOwned<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(context.get(), FALSE));
    loop_ = loop.get();
    auto bus = shell::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    shell::GOwned<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(kInterface, nullptr));
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (bus && node) {
      // The object is registered before the name is requested, so nobody can reach the name while
      // the object is still absent.
      g_dbus_connection_register_object(bus.get(), "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      shell::GVariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr));
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply.get(), "(u)", &code);
        owns_name_ = code == 1;
      }
    }
    {
      // Set even when the connection or the name request failed; otherwise the constructor would
      // wait forever. The failure shows as owns_name() being false.
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop.get());
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    bus.reset();
    node.reset();
    loop.reset();
    g_main_context_pop_thread_default(context.get());
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owns_name_ = false;
  std::vector<std::string> shown_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// What another process writes to the file, once it is there.
std::string read_when_written(const fs::path& path) {
  // A shell redirection creates the file empty before the command fills it, so existence alone
  // would be too early.
  corvandel::testing::wait_until([&] { return fs::exists(path) && fs::file_size(path) > 0; });
  return corvandel::testing::read_file(path);
}

TEST(DesktopFileManager, SelectsThroughTheBusAndOpensFoldersWithTheirHandler) {
  // Environment variables belong to the whole process, and GLib caches the XDG folders and the
  // session bus connection after first use. A separate process keeps these settings away from
  // other tests.
  corvandel::testing::in_own_process([&] {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    ScopedEnv data("XDG_DATA_HOME", (base / "data").string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (base / "none").string());
    ScopedEnv config("XDG_CONFIG_HOME", (base / "config").string());
    ScopedEnv config_dirs("XDG_CONFIG_DIRS", (base / "none").string());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    // The bus keeps its service folder there.
    fs::create_directories(base / "runtime");
    ScopedEnv runtime("XDG_RUNTIME_DIR", (base / "runtime").string());
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());

    const fs::path opened = base / "opened.txt";
    // The script prints its first argument without a newline, so the file holds exactly the path
    // compared at the end.
    corvandel::testing::write_script(base / "folders.sh", "printf '%s' \"$1\" > '" + opened.string() + "'\n");
    write_file(base / "data/applications/corvtest-folders.desktop",
               "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + (base / "folders.sh").string() +
                   " %u\nMimeType=inode/directory;\n");
    write_file(base / "config/mimeapps.list", "[Default Applications]\ninode/directory=corvtest-folders.desktop\n");
    // The spaces in both names make the URI check meaningful: "my project" has to arrive as
    // "my%20project".
    fs::create_directories(base / "my project");
    write_file(base / "my project/a file.txt", "x");

    {
      FakeFileManager manager(bus.address());
      ASSERT_TRUE(manager.owns_name());
      ASSERT_TRUE(reveal_in_finder((base / "my project/a file.txt").string()));
      EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + base.string() + "/my%20project/a%20file.txt"});
    }

    // Without a file manager on the bus the item's folder opens instead (the
    // handler gets a local folder as its path).
    auto fallback = reveal_in_finder((base / "my project/a file.txt").string());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(read_when_written(opened), (base / "my project").string());
  });
}

}  // namespace
}  // namespace corvandel::reveal
