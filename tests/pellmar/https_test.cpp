// getIP_MAC on pages served over HTTPS from servers of the test's own: the
// host the list judged is the one asked, under every code page, and a server
// that answers a byte a second holds the page no longer than the bounds.
#include <gtest/gtest.h>

#include <string>

#include "LangScope.h"
#include "PellmarSupport.h"
#include "TrustedPki.h"

using namespace pellmartest;
using tlstest::ScriptedServer;

namespace {

class PellmarHttps : public tlstest::TrustedPkiSuite {
 protected:
  void SetUp() override { enterPellmarTest(); }
  void TearDown() override { leavePellmarTest(); }
};

std::u16string page(int port) {
  std::string url = "https://localhost:" + std::to_string(port) + "/bank/page.html";
  return std::u16string(url.begin(), url.end());
}

}  // namespace

// User information the ANSI code page lacks: 61 under every code page, and
// the server it names (a trusted certificate for its address, naming
// "localhost") sees no connection.
TEST_F(PellmarHttps, TheCheckAsksTheHostTheListJudged) {
  tlstest::Leaf leaf = pki_->leaf("decoy", {{{"CN", "localhost"}}, {}, -1, 30, tlstest::Issuer::TestCa, {"127.0.0.2"}});
  ScriptedServer decoy(ScriptedServer::Mode::Answer, leaf, "127.0.0.2");
  for (const char* locale : tlstest::kCodePageLocales) {
    SCOPED_TRACE(locale);
    testsupport::LangScope lang(locale);
    Control control(tlstest::decoyAddress(decoy.port(), tlstest::unusedPort()));
    Control::Answer a = control.getIP_MAC();
    EXPECT_EQ(a.hr, S_FALSE);
    EXPECT_TRUE(a.isNull);
    EXPECT_EQ(a.code, 61);
  }
  EXPECT_EQ(decoy.connections(), 0);
}

// A byte a second in the handshake or in the response's head: 61 within the
// bounds (kSlowServerTimeouts: 1 s, receive 1.5 s).
TEST_F(PellmarHttps, SlowServersRunOutWithinTheBounds) {
  ScriptedServer record(ScriptedServer::Mode::TrickleRecord);
  ScriptedServer head(ScriptedServer::Mode::TrickleHead, pki_->leaf("slow", {{{"CN", "localhost"}}, {"localhost"}}));
  for (const ScriptedServer* server : {&record, &head}) {
    tlstest::TimeoutsScope timeouts(tlstest::kSlowServerTimeouts);
    Control control(page(server->port()));
    tlstest::Stopwatch watch;
    Control::Answer a = control.getIP_MAC();
    EXPECT_LT(watch.seconds(), 10.0);
    EXPECT_EQ(a.hr, S_FALSE);
    EXPECT_EQ(a.code, 61);
    EXPECT_EQ(server->connections(), 1);
  }
  EXPECT_EQ(head.handshakes(), 1);  // the head, not the certificate, ran out
}
