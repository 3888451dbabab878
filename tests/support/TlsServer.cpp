/*
 * Builds TLS fixtures at test time and runs them on loopback addresses. Pki makes a self-signed
 * test CA, an unrelated CA and one RSA key that every leaf it issues shares, and writes the
 * results as PEM files. SServer forks openssl s_server and learns its port from the server's log,
 * and sClient reduces openssl s_client's output to a Verdict. Listener and ScriptedServer hold
 * listening sockets of their own. ScriptedServer serves each connection on its own thread until a
 * byte written to a stop pipe ends every wait. Setup failures throw std::runtime_error through
 * fail.
 */
#include "TlsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tlstest {
namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("tlstest: " + what); }

// Kept free of the test root, so benchmarks can use these fixtures too.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Output is appended to *out, so out must not be null and earlier contents stay. The result is -1
// when popen fails or the command did not exit normally.
int run(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

EVP_PKEY* rsaKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (k == nullptr) fail("key generation");
  return k;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write " + path);
  if (cert != nullptr) PEM_write_X509(f, cert);
  // Either part may be null: the CA file gets only a certificate, and a leaf gets its certificate
  // and its key in separate files. The key is written without a cipher.
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For a self-signed certificate, makeCert passes the certificate itself as the issuer, so the
  // context always has one.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  // X509_add_ext adds a copy of the extension, which is why the extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(const std::vector<std::pair<std::string, std::string>>& subject, EVP_PKEY* key, X509* issuer,
               EVP_PKEY* issuerKey, long notBeforeDays, long notAfterDays, long serial, bool ca,
               const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Days become seconds from now, so -3650 gives a notBefore of -315,360,000 s, about ten years
  // back.
  X509_gmtime_adj(X509_getm_notBefore(x), notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfterDays * 86400L);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : subject) {
    // Raw UTF8String, so lengths beyond the usual upper bounds stay possible.
    ASN1_OBJECT* obj = OBJ_txt2obj(field.c_str(), 0);
    if (obj == nullptr) fail("name field " + field);
    // Location -1 appends and set 0 starts a new RDN, so entries keep the order given in subject.
    if (X509_NAME_add_entry_by_OBJ(name, obj, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
      fail("name entry " + field);
    ASN1_OBJECT_free(obj);
  }
  // Without an issuer, the issuer name is the certificate's own subject, which makes it
  // self-signed.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509* signerCert = issuer != nullptr ? issuer : x;
  // CAs get critical CA:TRUE with keyCertSign and cRLSign; leaves get CA:FALSE with
  // digitalSignature and keyEncipherment.
  addExt(x, signerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(x, signerCert, NID_key_usage,
         ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& a : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  if (!san.empty()) addExt(x, signerCert, NID_subject_alt_name, san);
  // The certificate is signed with the issuer's key, or with its own key when there is no issuer.
  if (X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) fail("signing");
  return x;
}
}  // namespace

struct Pki::Impl {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* otherKey = nullptr;
  X509* other = nullptr;
  EVP_PKEY* leafKey = nullptr;
  // CAs take serials 1 and 2, and leaves take 101, 102 and so on from this counter.
  long serial = 100;
};

// Both CAs are valid from ten years back to ten years ahead. Only the test CA's certificate is
// written, to test-ca.pem.
Pki::Pki(const std::string& dir) : impl_(new Impl), dir_(dir) {
  impl_->caKey = rsaKey();
  impl_->ca = makeCert({{"O", "Test Bank"}, {"CN", "Test TLS CA"}}, impl_->caKey, nullptr, nullptr, -3650, 3650, 1,
                       true, {}, {});
  impl_->otherKey = rsaKey();
  impl_->other = makeCert({{"O", "Other Org"}, {"CN", "Other TLS CA"}}, impl_->otherKey, nullptr, nullptr, -3650, 3650,
                          2, true, {}, {});
  impl_->leafKey = rsaKey();
  caPem_ = dir_ + "/test-ca.pem";
  writePem(caPem_, impl_->ca, nullptr);
}

// Leaf certificates are freed in leaf(), so only the CAs and the keys are owned here.
Pki::~Pki() {
  X509_free(impl_->ca);
  X509_free(impl_->other);
  EVP_PKEY_free(impl_->caKey);
  EVP_PKEY_free(impl_->otherKey);
  EVP_PKEY_free(impl_->leafKey);
  delete impl_;
}

Leaf Pki::leaf(const std::string& name, const LeafSpec& spec) {
  // Issuer::Self leaves both issuer and issuerKey null, so makeCert self-signs with the shared
  // leaf key.
  X509* issuer = spec.issuer == Issuer::TestCa ? impl_->ca : spec.issuer == Issuer::OtherCa ? impl_->other : nullptr;
  EVP_PKEY* issuerKey = spec.issuer == Issuer::TestCa    ? impl_->caKey
                        : spec.issuer == Issuer::OtherCa ? impl_->otherKey
                                                         : nullptr;
  X509* x = makeCert(spec.subject, impl_->leafKey, issuer, issuerKey, spec.notBeforeDays, spec.notAfterDays,
                     ++impl_->serial, false, spec.dnsNames, spec.ipAddresses);
  // Files are named after `name` in dir_, so reusing a name overwrites the earlier leaf.
  Leaf out{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  writePem(out.cert, x, nullptr);
  writePem(out.key, nullptr, impl_->leafKey);
  X509_free(x);
  return out;
}

SServer::SServer(const Leaf& leaf, const std::string& dir, const std::vector<std::string>& extraArgs) {
  static int counter = 0;
  // The pid and the counter keep the logs of several servers, in one process or in parallel ones,
  // apart.
  std::string log = dir + "/s_server." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".out";
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   leaf.cert, "-key",     leaf.key,  "-www"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  // In the child, stdin comes from /dev/null and stdout and stderr go to the log. If exec fails,
  // _exit(127) follows, and the parent then never finds an ACCEPT line.
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("openssl", argv.data());
    _exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ACCEPT ", 0) == 0) {
        size_t colon = line.rfind(':');
        if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
      }
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) {
    // The child is killed and reaped before throwing, and the message carries the log.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fail("s_server did not start: " + readFile(log));
  }
}

SServer::~SServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Verdict sClient(int port, const std::string& host, const std::string& caFile) {
  // host serves both as SNI and as the name to verify. Stdin from /dev/null ends s_client after
  // the handshake, and 2>&1 captures the verify error.
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + host +
                    " -verify_return_error -verify_hostname " + host + " -CAfile " + caFile + " </dev/null 2>&1";
  std::string out;
  int status = run(cmd, &out);
  Verdict v;
  // Both a zero exit status and the ok line are required.
  v.verified = status == 0 && out.find("Verify return code: 0 (ok)") != std::string::npos;
  if (!v.verified) {
    size_t at = out.find("verify error:");
    // The text is the first "verify error:" line, or the whole output when there is none (for
    // example, a refused connection).
    v.text = at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }
  return v;
}

Listener::Listener() {
  // The socket is non-blocking, so connections() stops accepting when no connection waits instead
  // of blocking. Clients complete the TCP connect through the backlog of 16 without being
  // accepted.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("listener");
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  for (int f : accepted_) ::close(f);
  if (fd_ >= 0) ::close(fd_);
}

// Accepted sockets stay open until destruction, and the count is cumulative.
int Listener::connections() {
  for (;;) {
    int f = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (f < 0) break;
    accepted_.push_back(f);
  }
  return static_cast<int>(accepted_.size());
}

struct ScriptedServer::Impl {
  Mode mode;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int stop[2] = {-1, -1};  // written to when the server goes
  int port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> served;

  // Waits ms unless the server is going; false when it is.
  bool pause(int ms) const {
    pollfd p = {stop[0], POLLIN, 0};
    // The result is true only on a timeout. A byte on the stop pipe (or a poll error) gives false.
    return ::poll(&p, 1, ms) == 0;
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      // The stop pipe is checked before accepting, so destruction ends the loop even while
      // connections are pending.
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if ((p[1].revents & POLLIN) != 0) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      std::lock_guard<std::mutex> lock(mutex);
      // The thread is added under the mutex. The destructor joins the acceptor first, so the
      // vector has stopped growing by the time it is walked.
      served.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A client that went away must not end the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocking SIGPIPE matters for SSL writes, which cannot pass MSG_NOSIGNAL the way the raw
    // sends do.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    timeval limit = {10, 0};
    // Each blocking read or write waits at most 10 s, so a silent client cannot hold the thread,
    // and the destructor's join, indefinitely.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (mode == Mode::TrickleRecord) {
      char hello[16384];
      // The first data received is taken as the ClientHello; only its arrival matters.
      if (::recv(fd, hello, sizeof hello, 0) > 0) {
        // A handshake record of 16 KiB, the most a record may hold.
        const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        bool open = ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
        // At most 60 of the announced 16384 body bytes are sent, one a second, so the record never
        // completes. The trickle stops early on a send error or on stop.
        for (int i = 0; open && i < 60 && pause(1000); ++i) open = ::send(fd, "\0", 1, MSG_NOSIGNAL) == 1;
      }
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      ++handshakes;
      if (mode == Mode::Answer) {
        std::string request;
        char buf[4096];
        int n;
        // Reading continues until a blank line or a failed read; the request is otherwise ignored.
        while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          request.append(buf, static_cast<size_t>(n));
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, head.data(), static_cast<int>(head.size()));
        SSL_shutdown(ssl);
      } else {
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'a');
        bool open = true;
        // The first byte goes out at once and then one a second, at most 60 bytes in all, so the
        // head never reaches its blank line.
        for (size_t i = 0; open && i < 60 && (i == 0 || pause(1000)); ++i) open = SSL_write(ssl, &head[i], 1) == 1;
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
};

ScriptedServer::ScriptedServer(Mode mode, const Leaf& leaf, const std::string& address) : impl_(new Impl) {
  impl_->mode = mode;
  // TrickleRecord needs no context, so ctx stays null, and SSL_CTX_free of null in the destructor
  // does nothing.
  if (mode != Mode::TrickleRecord) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(impl_->ctx, leaf.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, leaf.key.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("server context for " + leaf.cert);
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // Port 0 lets the system choose. The stop pipe is made here too, and any failure throws.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || impl_->listenFd < 0 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(impl_->stop, O_CLOEXEC) != 0)
    fail("server on " + address);
  impl_->port = ntohs(a.sin_port);
  // The acceptor starts only once the socket, the pipe and the port are ready.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // The byte is never read, so it wakes acceptLoop and every pause in every thread alike.
  if (::write(impl_->stop[1], "x", 1) != 1) std::abort();
  impl_->acceptor.join();
  for (std::thread& t : impl_->served) t.join();
  ::close(impl_->listenFd);
  ::close(impl_->stop[0]);
  ::close(impl_->stop[1]);
  SSL_CTX_free(impl_->ctx);
  delete impl_;
}

int ScriptedServer::port() const { return impl_->port; }
int ScriptedServer::connections() const { return impl_->connections; }
// This counts only successful SSL_accept calls, while connections() counts every accept.
int ScriptedServer::handshakes() const { return impl_->handshakes; }

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 without listening, then closing, yields a loopback port where connects are
  // refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("unused port");
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tlstest
