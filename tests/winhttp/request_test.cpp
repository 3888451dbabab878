// The HTTPS request against `openssl s_server`, with certificates made here by
// a test CA that `certstore import --store Root` makes a trust anchor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "TrustedPki.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace {

using tlstest::certstore;

// Adds nothing to the suite; the tests use its pki_ (the test CA and leaf maker) and dir_ members.
class Request : public tlstest::TrustedPkiSuite {};

struct Outcome {
  DWORD error = 0;         // first failing call's number, 0 when all went through
  std::u16string subject;  // the certificate record's subject text
  int handlesLeft = 0;     // handles WinHttpCloseHandle refused
};

// Widens each byte to one UTF-16 unit on its own, so only ASCII text comes out right; the host
// names passed here are ASCII.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// requestTimeouts: resolve, connect, send, receive set on the request.
Outcome get(const std::string& host, int port, bool secure, const std::u16string& path = u"/",
            const std::vector<int>& requestTimeouts = {}) {
  // Each handle is opened only if the one before it was, so the first failure stops the chain and
  // GetLastError still holds that failure's number.
  Outcome o;
  HINTERNET s =
      WinHttpOpen(u"test agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // When WinHttpOpen fails, c and r stay null and the error is read at the r == nullptr branch.
  HINTERNET c = s != nullptr ? WinHttpConnect(s, wide(host).c_str(), static_cast<INTERNET_PORT>(port), 0) : nullptr;
  HINTERNET r = c != nullptr ? WinHttpOpenRequest(c, u"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                  WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)
                             : nullptr;
  // Time-outs are set only when exactly four values come, so the default empty vector leaves
  // whatever the session took from the environment. A refusal fails the test but the request still
  // goes out.
  if (r != nullptr && requestTimeouts.size() == 4 &&
      !WinHttpSetTimeouts(r, requestTimeouts[0], requestTimeouts[1], requestTimeouts[2], requestTimeouts[3]))
    ADD_FAILURE() << "WinHttpSetTimeouts " << GetLastError();
  // The else-if chain records only the first failing step. Later steps, the certificate query
  // included, never run after a failed send or receive.
  if (r == nullptr) {
    o.error = GetLastError();
  } else if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    o.error = GetLastError();
  } else if (!WinHttpReceiveResponse(r, nullptr)) {
    o.error = GetLastError();
  } else if (secure) {
    WINHTTP_CERTIFICATE_INFO info{};
    // Passed in as the buffer size; the call may rewrite it with the size it needs.
    DWORD size = sizeof info;
    if (!WinHttpQueryOption(r, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) {
      o.error = GetLastError();
    } else {
      // The subject is copied before its buffer is released. Both record strings belong to the
      // caller and go back through LocalFree.
      if (info.lpszSubjectInfo != nullptr) o.subject = info.lpszSubjectInfo;
      LocalFree(info.lpszSubjectInfo);
      LocalFree(info.lpszIssuerInfo);
    }
  }
  // Closes request, connection, session in that order, skipping null handles; every refused close
  // is counted, and the tests expect 0.
  for (HINTERNET h : {r, c, s})
    if (h != nullptr && !WinHttpCloseHandle(h)) ++o.handlesLeft;
  return o;
}

// Each leaf is served by its own s_server and judged twice: s_client, trusting only the test CA,
// must pass exactly the cases with error 0 and name the listed reason otherwise, and WinHTTP must
// give the listed error. The subject is filled only for accepted certificates.
TEST_F(Request, CertificatesAreDecidedAsOpensslClientDecidesThem) {
  using tlstest::Issuer;
  // error is the expected WinHTTP number, 0 meaning accepted; subject is the record's CRLF-joined
  // subject text, empty when the request fails.
  struct Case {
    const char* name;
    tlstest::LeafSpec spec;
    DWORD error;
    const char* sClientReason;  // in s_client's verification error
    std::u16string subject;
  } cases[] = {
      {"good", {{{"O", "Test Bank"}, {"CN", "localhost"}}, {"localhost"}}, 0, "", u"Test Bank\r\nlocalhost"},
      // Without a DNS name the common name is the host's name.
      {"cn_only", {{{"CN", "localhost"}}, {}}, 0, "", u"localhost"},
      {"self_signed",
       {{{"CN", "localhost"}}, {"localhost"}, -1, 30, Issuer::Self},
       ERROR_WINHTTP_SECURE_INVALID_CA,
       "self-signed",
       u""},
      {"unknown_ca",
       {{{"CN", "localhost"}}, {"localhost"}, -1, 30, Issuer::OtherCa},
       ERROR_WINHTTP_SECURE_INVALID_CA,
       "unable to get local issuer",
       u""},
      {"expired",
       {{{"CN", "localhost"}}, {"localhost"}, -30, -1},
       ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "certificate has expired",
       u""},
      {"not_yet",
       {{{"CN", "localhost"}}, {"localhost"}, 2, 30},
       ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "not yet valid",
       u""},
      {"other_host",
       {{{"CN", "other.example"}}, {"other.example"}},
       ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "hostname mismatch",
       u""},
      // A DNS name present: the common name is not looked at.
      {"cn_not_san",
       {{{"CN", "localhost"}}, {"other.example"}},
       ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "hostname mismatch",
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name names the leaf, so every case gets a fresh certificate and server.
    tlstest::Leaf leaf = pki_->leaf(c.name, c.spec);
    tlstest::SServer server(leaf, *dir_);
    tlstest::Verdict v = tlstest::sClient(server.port(), "localhost", pki_->caPem());
    // verified must be true exactly when WinHTTP is expected to succeed.
    EXPECT_EQ(v.verified, c.error == 0) << v.text;
    if (c.error != 0) {
      EXPECT_NE(v.text.find(c.sClientReason), std::string::npos) << v.text;
    }
    Outcome o = get("localhost", server.port(), true);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.subject, c.subject);
    EXPECT_EQ(o.handlesLeft, 0);
  }
}

// Removes the test CA from Root with certstore, expects an untrusted-CA failure, then imports it
// again. The import also puts the anchor back for the tests that follow.
TEST_F(Request, TheRootStoreHoldsTheAnchors) {
  tlstest::Leaf leaf = pki_->leaf("anchor", {{{"CN", "localhost"}}, {"localhost"}});
  tlstest::SServer server(leaf, *dir_);
  std::string list;
  ASSERT_EQ(testsupport::run(certstore() + " list --store Root", &list), 0);
  // list prints the upper-case SHA-1 first on each line, so the first 40 characters are the first
  // listed certificate's hash, taken here to be the test CA.
  std::string sha1 = list.substr(0, 40);
  ASSERT_EQ(testsupport::run(certstore() + " delete --store Root --sha1 " + sha1), 0);
  EXPECT_EQ(get("localhost", server.port(), true).error, ERROR_WINHTTP_SECURE_INVALID_CA);
  ASSERT_EQ(testsupport::run(certstore() + " import --store Root --cert " + pki_->caPem()), 0);
  EXPECT_EQ(get("localhost", server.port(), true).error, 0u);
  // An address literal is checked against the certificate's addresses.
  EXPECT_EQ(get("127.0.0.1", server.port(), true).error, ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
}

TEST_F(Request, ConnectionFailuresAndTimeOuts) {
  // Nothing listens on this port, so the failure comes at connect, before any TLS.
  EXPECT_EQ(get("127.0.0.1", tlstest::unusedPort(), true).error, ERROR_WINHTTP_CANNOT_CONNECT);

  // Accepts and never answers: bounded by the receive time-out, set through
  // the environment for new sessions or on the request itself.
  tlstest::Listener silent;
  // resolve 0, connect 2000, send 2000, receive 300 ms. get opens a new session on each call, so
  // both calls below read this value.
  setenv("PLATFORM_WINHTTP_TIMEOUTS", "0,2000,2000,300", 1);
  EXPECT_EQ(get("127.0.0.1", silent.port(), true).error, ERROR_WINHTTP_TIMEOUT);
  // The same bound applies without TLS.
  EXPECT_EQ(get("127.0.0.1", silent.port(), false).error, ERROR_WINHTTP_TIMEOUT);
  // Later sessions and tests go back to the defaults.
  unsetenv("PLATFORM_WINHTTP_TIMEOUTS");

  HINTERNET s = WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  HINTERNET c = WinHttpConnect(s, u"127.0.0.1", static_cast<INTERNET_PORT>(silent.port()), 0);
  HINTERNET r = WinHttpOpenRequest(c, u"GET", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
  // With the environment cleared, only the request's own receive bound of 200 ms can end the wait.
  ASSERT_TRUE(WinHttpSetTimeouts(r, 0, 2000, 2000, 200));
  EXPECT_FALSE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_TIMEOUT);
  // Two connections come from the get calls above and one from this request, all to the same
  // silent listener.
  EXPECT_EQ(silent.connections(), 3);
  EXPECT_TRUE(WinHttpCloseHandle(r));
  EXPECT_TRUE(WinHttpCloseHandle(c));
  EXPECT_TRUE(WinHttpCloseHandle(s));
}

// Peers that send a byte a second, each wait within the receive time-out
// (1.5 s, kSlowServerTimeouts): the handshake ends within the receive time-out as a whole, the
// response's head within the response bound as a whole (the fifth number),
// and WinHttpSetTimeouts leaves that bound as it was. Every trickle would go
// on for a minute.
TEST_F(Request, SlowPeersRunOutWithinTheirBounds) {
  using tlstest::ScriptedServer;
  // The record server is built without a leaf; the head and answer servers need one to finish a
  // handshake.
  tlstest::Leaf leaf = pki_->leaf("slow", {{{"CN", "localhost"}}, {"localhost"}});
  ScriptedServer record(ScriptedServer::Mode::TrickleRecord);
  ScriptedServer head(ScriptedServer::Mode::TrickleHead, leaf);
  ScriptedServer answer(ScriptedServer::Mode::Answer, leaf);
  struct Case {
    const char* what;
    const char* timeouts;
    const ScriptedServer& server;
    std::vector<int> onRequest;
    DWORD error;
  } cases[] = {
      {"handshake", tlstest::kSlowServerTimeouts, record, {}, ERROR_WINHTTP_TIMEOUT},
      {"handshake, time-outs on the request",
       "0,60000,30000,30000",
       record,
       {0, 1000, 1000, 1500},
       ERROR_WINHTTP_TIMEOUT},
      {"response head", tlstest::kSlowServerTimeouts, head, {}, ERROR_WINHTTP_TIMEOUT},
      {"response head, time-outs on the request",
       "0,60000,30000,30000,1000",
       head,
       {0, 1000, 1000, 1500},
       ERROR_WINHTTP_TIMEOUT},
      {"a prompt answer", tlstest::kSlowServerTimeouts, answer, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting before and after each case shows every case makes exactly one connection, with no
    // retry.
    int before = c.server.connections();
    // Scoped to one loop pass, so each case's time-out text reaches only that case's get.
    tlstest::TimeoutsScope timeouts(c.timeouts);
    tlstest::Stopwatch watch;
    // In the second case, the environment allows 30 s per receive, but the request's receive of
    // 1.5 s bounds the whole handshake even though each byte arrives within it.
    EXPECT_EQ(get("localhost", c.server.port(), true, u"/", c.onRequest).error, c.error);
    // The trickles would last a minute, so finishing under 10 s shows a bound ended the wait.
    EXPECT_LT(watch.seconds(), 10.0);
    EXPECT_EQ(c.server.connections(), before + 1);
  }
}

TEST_F(Request, HandlesAndCallOrder) {
  HINTERNET s = WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  // A named proxy is refused outright with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_NAMED_PROXY, u"proxy:8080", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HINTERNET c = WinHttpConnect(s, u"localhost", 443, 0);
  HINTERNET r = WinHttpOpenRequest(c, u"GET", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
  ASSERT_NE(r, nullptr);

  // A connection handle is not a session, a session not a request.
  EXPECT_EQ(WinHttpConnect(c, u"localhost", 443, 0), nullptr);
  // Handle types are checked before anything else: a connection handle cannot open a connection.
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(WinHttpSendRequest(s, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);

  // Out of order: no response before a send, no certificate before one.
  EXPECT_FALSE(WinHttpReceiveResponse(r, nullptr));
  // Receiving before sending is a state error, not a handle-type error.
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  WINHTTP_CERTIFICATE_INFO info{};
  DWORD size = sizeof info;
  EXPECT_FALSE(WinHttpQueryOption(r, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpQueryOption(r, 12345, &info, &size));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
  // A negative time-out is refused.
  EXPECT_FALSE(WinHttpSetTimeouts(r, -2, 0, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Closing the session first leaves the request usable until it is closed.
  EXPECT_TRUE(WinHttpCloseHandle(s));
  EXPECT_TRUE(WinHttpCloseHandle(c));
  EXPECT_TRUE(WinHttpCloseHandle(r));
  // A handle already closed is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(WinHttpCloseHandle(r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WinHttpCloseHandle(nullptr));
}

TEST_F(Request, CertificateRecord) {
  tlstest::Leaf leaf =
      pki_->leaf("record", {{{"C", "TW"}, {"O", "Test Bank"}, {"OU", "Web"}, {"CN", "localhost"}}, {"localhost"}});
  tlstest::SServer server(leaf, *dir_);
  HINTERNET s = WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  HINTERNET c = WinHttpConnect(s, u"localhost", static_cast<INTERNET_PORT>(server.port()), 0);
  // The path holds a space, a CRLF with a header line and a fragment; the send and receive
  // asserted below must still succeed.
  HINTERNET r =
      WinHttpOpenRequest(c, u"GET", u"/a b\r\nX-Injected: 1#frag", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
  ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0)) << GetLastError();
  ASSERT_TRUE(WinHttpReceiveResponse(r, nullptr)) << GetLastError();
  // Too small on purpose: the call fails with ERROR_INSUFFICIENT_BUFFER and sets size to sizeof
  // info, which the second call then uses.
  DWORD size = 3;
  WINHTTP_CERTIFICATE_INFO info{};
  EXPECT_FALSE(WinHttpQueryOption(r, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, sizeof info);
  ASSERT_TRUE(WinHttpQueryOption(r, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
  // Subject parts come in certificate order, C, O, OU, CN, joined by CRLF.
  EXPECT_EQ(std::u16string(info.lpszSubjectInfo), u"TW\r\nTest Bank\r\nWeb\r\nlocalhost");
  EXPECT_EQ(std::u16string(info.lpszIssuerInfo), u"Test Bank\r\nTest TLS CA");
  EXPECT_EQ(info.lpszProtocolName, nullptr);
  EXPECT_GE(info.dwKeySize, 128u);
  // Valid from a day ago for 30 days.
  auto seconds = [](const FILETIME& ft) {
    return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) /
                                  10000000ULL) -
           11644473600LL;
  };
  // From a day ago to 30 days ahead is 31 whole days.
  EXPECT_EQ((seconds(info.ftExpiry) - seconds(info.ftStart)) / 86400, 31);
  // Allows two minutes between making the leaf and this check.
  EXPECT_NEAR(static_cast<double>(seconds(info.ftStart)), static_cast<double>(time(nullptr) - 86400), 120.0);
  // LocalFree returns null when it succeeds.
  EXPECT_EQ(LocalFree(info.lpszSubjectInfo), nullptr);
  EXPECT_EQ(LocalFree(info.lpszIssuerInfo), nullptr);
  EXPECT_TRUE(WinHttpCloseHandle(r));
  EXPECT_TRUE(WinHttpCloseHandle(c));
  EXPECT_TRUE(WinHttpCloseHandle(s));
}

}  // namespace
