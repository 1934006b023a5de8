/* tinyproxy (/usr/bin/tinyproxy) started by a test with its own
 * configuration on a free loopback port, optionally with Basic
 * authorisation; stopped when the object goes. */
#ifndef KVT1_TEST_TINYPROXY_H
#define KVT1_TEST_TINYPROXY_H

#include <sys/types.h>

#include <string>

namespace kvt1test {

class TinyProxy {
 public:
  TinyProxy() = default;
  ~TinyProxy();
  TinyProxy(const TinyProxy &) = delete;
  TinyProxy &operator=(const TinyProxy &) = delete;

  /* Starts the proxy on 127.0.0.1 and waits until it accepts connections.
   * With a non-empty user every request needs "Proxy-Authorization: Basic"
   * for user and password. False, with the reason in error, on failure. */
  bool Start(const std::string &user = "", const std::string &password = "", std::string *error = nullptr);
  void Stop();

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  /* The proxy's own log (connections, refusals), for failing tests. */
  std::string ReadLog() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

/* A TCP port on 127.0.0.1 that was free a moment ago. */
int FreeLoopbackPort();

}  // namespace kvt1test

#endif
