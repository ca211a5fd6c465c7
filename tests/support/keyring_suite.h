// A test suite whose tests share one private keyring. GLib binds this
// process to the first session bus it reaches, so the suite points the
// process at the keyring's bus before any test uses libsecret. Header-only
// because it needs GLib, which only the binaries that link libsecret have.
#pragma once

#include <gio/gio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/support/private_keyring.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

class KeyringSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    keyring_ = new PrivateKeyring(folder_->path() / "keyring");
    if (!keyring_->running()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address().c_str(), 1);
    // GLib would end this process when the keyring's bus goes away.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }

  static void TearDownTestSuite() {
    if (bus_ != nullptr) g_object_unref(bus_);
    delete keyring_;
    delete folder_;
    bus_ = nullptr;
    keyring_ = nullptr;
    folder_ = nullptr;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  void SetUp() override {
    if (!keyring_->running()) GTEST_SKIP() << "no private keyring: " << keyring_->failure();
    ASSERT_NE(bus_, nullptr);
  }

 private:
  inline static TempDir* folder_ = nullptr;
  inline static PrivateKeyring* keyring_ = nullptr;
  inline static GDBusConnection* bus_ = nullptr;
};

}  // namespace corvandel::testing
