// TLS fixtures made at test time: a test CA and server certificates (2048-bit
// RSA), `openssl s_server` on 127.0.0.1 at an ephemeral port, the verdict of
// `openssl s_client -verify_return_error -verify_hostname`, plain listeners
// that count connections and never answer, and servers of the tests' own that
// answer at once or a byte a second.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tlstest {

enum class Issuer { TestCa, OtherCa, Self };

struct LeafSpec {
  // Name entries in encoded order, e.g. {{"O", "Test Bank"}, {"CN", "localhost"}}.
  // A short name OpenSSL knows, or a dotted OID.
  std::vector<std::pair<std::string, std::string>> subject;
  std::vector<std::string> dnsNames;  // subject alternative names
  long notBeforeDays = -1;            // relative to now
  long notAfterDays = 30;
  Issuer issuer = Issuer::TestCa;
  std::vector<std::string> ipAddresses = {};  // subject alternative names too
};

struct Leaf {
  std::string cert;  // PEM path
  std::string key;   // PEM path
};

// A test CA ("Test TLS CA") and an unrelated one, with their keys, in `dir`.
class Pki {
 public:
  explicit Pki(const std::string& dir);
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
  const std::string& caPem() const { return caPem_; }
  Leaf leaf(const std::string& name, const LeafSpec& spec);

 private:
  struct Impl;
  Impl* impl_;
  std::string dir_;
  std::string caPem_;
};

// `openssl s_server -www` on 127.0.0.1 at a port the system chose.
class SServer {
 public:
  SServer(const Leaf& leaf, const std::string& dir, const std::vector<std::string>& extraArgs = {});
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

struct Verdict {
  bool verified = false;
  std::string text;  // s_client's verification error, "" when verified
};
// What `openssl s_client -verify_return_error -verify_hostname HOST` decides,
// trusting caFile, against 127.0.0.1:port with HOST as server name.
Verdict sClient(int port, const std::string& host, const std::string& caFile);

// A listening socket on 127.0.0.1 that never answers.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // Connections made so far (accepts the waiting ones and keeps them open).
  int connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A server of the tests' own on `address` at a port the system chose; each
// connection is counted and served on a thread of its own until the server is
// destroyed:
//   Answer         a TLS handshake with `leaf`, the request read, a 200
//                  response's head at once;
//   TrickleRecord  after the ClientHello, the header of a 16 KiB TLS record,
//                  then its body one byte a second (no certificate needed);
//   TrickleHead    a TLS handshake with `leaf`, then the response's status
//                  line and headers one byte a second.
// A trickle ends after a minute, so a client that waits for it all comes back.
class ScriptedServer {
 public:
  enum class Mode { Answer, TrickleRecord, TrickleHead };
  explicit ScriptedServer(Mode mode, const Leaf& leaf = Leaf(), const std::string& address = "127.0.0.1");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const;
  int connections() const;  // accepted so far
  int handshakes() const;   // TLS handshakes completed so far (the client took the certificate)

 private:
  struct Impl;
  Impl* impl_;
};

// A port on 127.0.0.1 with nothing listening on it.
int unusedPort();

// PLATFORM_WINHTTP_TIMEOUTS for the scope (sessions opened meanwhile).
class TimeoutsScope {
 public:
  explicit TimeoutsScope(const char* timeouts) { setenv("PLATFORM_WINHTTP_TIMEOUTS", timeouts, 1); }
  ~TimeoutsScope() { unsetenv("PLATFORM_WINHTTP_TIMEOUTS"); }
  TimeoutsScope(const TimeoutsScope&) = delete;
  TimeoutsScope& operator=(const TimeoutsScope&) = delete;
};

// The time-outs of the tests against servers that send a byte a second:
// connect, send and the response bound 1 s; receive 1.5 s, so that no single
// wait runs out between two of the server's bytes and only a bound as a
// whole (the handshake's, the response head's) ends a trickle.
inline constexpr const char* kSlowServerTimeouts = "0,1000,1000,1500,1000";

// Seconds since it was made.
class Stopwatch {
 public:
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The code pages a page may run under, as LANG gives them: Latin-1, BIG5, GBK
// and UTF-8.
inline constexpr const char* kCodePageLocales[] = {"en_US.ISO-8859-1", "zh_TW.BIG5", "zh_CN.GBK", "C.UTF-8"};

// An HTTPS page address on localhost:port whose user information is
// "127.0.0.2:decoyPort" and a character that Latin-1, BIG5 and GBK lack
// (U+1F600): converted to one of those code pages it becomes "??", and read
// again the address seems to name the decoy.
inline std::u16string decoyAddress(int decoyPort, int port) {
  std::string decoy = "https://127.0.0.2:" + std::to_string(decoyPort);
  std::string rest = "@localhost:" + std::to_string(port) + "/sign.html";
  return std::u16string(decoy.begin(), decoy.end()) + u"\U0001F600" + std::u16string(rest.begin(), rest.end());
}

}  // namespace tlstest
