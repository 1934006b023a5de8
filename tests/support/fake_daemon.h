/* A small stand-in for kvt1d on an AF_UNIX socket, for the replies a real
 * daemon never sends: each request (header and body) goes to a script
 * that returns the raw bytes to answer with, and whether to close the
 * connection after them. Sessions (4, 5, 10, 11) are answered with a
 * plain reply unless the script takes them. Runs one thread. */
#ifndef KVT1_TEST_FAKE_DAEMON_H
#define KVT1_TEST_FAKE_DAEMON_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvt1test {

struct fake_request {
  uint32_t command = 0;
  int32_t param1 = 0;
  int32_t param2 = 0;
  std::string body;
};

struct fake_answer {
  std::string bytes;  /* sent as they are */
  bool close = false; /* close the connection after them */
  bool take = true;   /* false: use the default answer */
};

class fake_daemon {
 public:
  using script_t = std::function<fake_answer(const fake_request &)>;

  /* Listens on dir/fake.sock and writes dir/kvt1.conf pointing at it. */
  explicit fake_daemon(const std::string &dir, script_t script = nullptr);
  ~fake_daemon();
  fake_daemon(const fake_daemon &) = delete;
  fake_daemon &operator=(const fake_daemon &) = delete;

  std::string socket_path, conf_path;

  /* Every request seen so far, in order. */
  std::vector<fake_request> requests();

  /* A reply header (command 255 unless given) with body appended; the
   * header's body_size is the body's length unless given. */
  static std::string reply(int32_t param1, int32_t param2 = 0, const std::string &body = std::string(),
                           int32_t body_size = -1, uint32_t command = 255);
  /* A body of size bytes, zero but for its u32 size field. */
  static std::string body(uint32_t size);
  /* Writes v at offset off of b. */
  static void put_i32(std::string &b, size_t off, int32_t v);
  static void put_text(std::string &b, size_t off, const std::string &text);

 private:
  void serve();
  void serve_client(int fd);
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  script_t script_;
  std::mutex mu_;
  std::vector<fake_request> requests_;
  std::thread thread_;
};

}  // namespace kvt1test

#endif
