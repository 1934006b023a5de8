/* A scratch directory with a fake daemon and a check session on it. */
#ifndef KVT1_TEST_CLIENT_FIXTURE_H
#define KVT1_TEST_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvt1.h"
#include "support/fake_daemon.h"
#include "support/temp_dir.h"

namespace kvt1test {

class client_fixture : public ::testing::Test {
 protected:
  void SetUp() override { dir = files::make_temp_dir("kvt1_client_XXXXXX"); }
  void TearDown() override {
    if (handle) kvt1_check_end(handle, 0);
    fake.reset();
    files::remove_tree(dir);
  }
  /* Starts the fake daemon with a script and opens a check session. */
  void open(fake_daemon::script_t script) {
    fake.reset(new fake_daemon(dir, std::move(script)));
    ASSERT_EQ(kvt1_check_begin(fake->conf_path.c_str(), 0, &handle), 0);
  }
  std::string dir;
  std::unique_ptr<fake_daemon> fake;
  HCTE handle = nullptr;
};

/* Answers one command with given bytes; everything else by default. */
inline fake_daemon::script_t answer(uint32_t command, std::string bytes, bool close = false) {
  return [command, bytes, close](const fake_request &r) {
    if (r.command != command) return fake_answer{std::string(), false, false};
    return fake_answer{bytes, close, true};
  };
}

}  // namespace kvt1test

#endif
