// The host check over HTTPS, against openssl s_server on 127.0.0.1: a page
// whose server certificate's last subject line occurs in its address signs,
// takes a PIN and reads the keypad; a mismatching last line, an untrusted
// certificate or no listener refuses every gated member with 61.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HaldrinSupport.h"
#include "LangScope.h"
#include "TestRoot.h"
#include "TlsServer.h"

using namespace haldrintest;
using namespace platform::user;

namespace {

std::string certstore() { return std::string(std::getenv("BUILD_DIR")) + "/bin/certstore"; }

class Https : public HaldrinTest {
 protected:
  // One test CA for the suite: CAs of one name made test by test would stand
  // in each other's way in the Root store.
  static void SetUpTestSuite() {
    dir = testsupport::freshDir("haldrin-https");
    pki = std::make_unique<tlstest::Pki>(dir);
  }
  // The suite's CA leaves the Root store with the suite, so that a run of
  // the suite again in the process (a new CA of the same name) finds only its own.
  static void TearDownTestSuite() {
    std::string sha1;
    testsupport::run("openssl x509 -noout -fingerprint -sha1 -in " + testsupport::quote(pki->caPem()) +
                         " | sed 's/.*=//; s/://g'",
                     &sha1);
    while (!sha1.empty() && (sha1.back() == '\n' || sha1.back() == '\r')) sha1.pop_back();
    EXPECT_EQ(testsupport::run(certstore() + " delete --store Root --sha1 " + sha1 + " >/dev/null"), 0) << sha1;
    pki.reset();
  }
  void SetUp() override {
    HaldrinTest::SetUp();
    ASSERT_EQ(testsupport::run(certstore() + " import --store Root --cert " + pki->caPem()), 0);
    clearMy();
    importFixture("user");
  }
  std::u16string page(int port) { return wide("https://localhost:" + std::to_string(port) + "/sign.html"); }
  static inline std::string dir;
  static inline std::unique_ptr<tlstest::Pki> pki;
};

}  // namespace

TEST_F(Https, GatedMembersFollowTheServerCertificate) {
  using tlstest::Issuer;
  const std::string cert = certificateText("user");
  {
    tlstest::SServer server(pki->leaf("good", {{{"O", "Test Bank"}, {"CN", "localhost"}}, {"localhost"}}), dir);
    Haldrin c(page(server.port()));
    ASSERT_EQ(c.callLong(u"setDataContentByString", {text("over https")}), 0);
    ASSERT_EQ(c.callLong(u"sign", {text(cert), text("SHA1"), text("RSA")}), 0) << c.lastError();
    Verified v = verifyEnvelopeText(c.callText(u"getSignedEnvelopByString"));
    ASSERT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(v.content, "over https");
    EXPECT_EQ(c.callLong(u"MD5RSASignValue", {text(cert)}), 0) << c.lastError();
    EXPECT_EQ(c.call(u"getProtectionDataPlain").hr, S_OK);
    EXPECT_EQ(c.lastCode(), 0);
  }
  struct Case {
    const char* what;
    tlstest::LeafSpec spec;
    int port;  // 0: the server's
  } cases[] = {
      {"zeta", {{{"CN", "localhost"}, {"O", "Zeta"}}, {"localhost"}}, 0},         // last line not in the address
      {"self", {{{"CN", "localhost"}}, {"localhost"}, -1, 30, Issuer::Self}, 0},  // untrusted
      {"nolistener", {{{"CN", "localhost"}}, {"localhost"}}, tlstest::unusedPort()},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.what);
    tlstest::SServer server(pki->leaf(t.what, t.spec), dir);
    Haldrin c(page(t.port != 0 ? t.port : server.port()));
    ScriptedUser nobody;
    nobody.install();
    struct Member {
      const char16_t* name;
      std::vector<Value> args;
      const char* text;
    } members[] = {
        {u"sign",
         {text(cert), text("SHA1"), text("RSA")},
         "CHaldrinCtrl::sign -> The Component can not verify the URL"},
        {u"MD5RSASignValue", {text(cert)}, "CHaldrinCtrl::MD5RSASignValue -> The Component can not verify the URL"},
        {u"signUI",
         {text("d"), text(cert), text("SHA1"), text("RSA")},
         "CHaldrinCtrl::CallGRD -> The Component can not verify the URL"},
        {u"signIO",
         {text("x.dll"), text(cert), text("SHA1"), text("RSA")},
         "CHaldrinCtrl::CallGRD -> The Component can not verify the URL"},
        {u"CallGRD", {text("PIN"), i4(8)}, "CHaldrinCtrl::CallGRD -> The Component can not verify the URL"},
    };
    for (auto& m : members) {
      SCOPED_TRACE(utf8(m.name));
      Result r = c.call(m.name, m.args);
      EXPECT_EQ(r.hr, S_FALSE);
      EXPECT_EQ(c.lastCode(), 61);
      EXPECT_EQ(c.lastError(), m.text);
    }
    Result plain = c.call(u"getProtectionDataPlain");
    EXPECT_EQ(plain.hr, S_OK);
    EXPECT_TRUE(plain.isNullText());
    EXPECT_EQ(c.lastCode(), 61);
    EXPECT_TRUE(nobody.ok()) << failuresOf(nobody);
  }
}

// A page address whose user information the ANSI code page lacks: under every
// code page the check asks the host the list judged (where nothing listens)
// and refuses; the server the user information names, which holds a trusted
// certificate for its address naming "localhost", sees no connection.
TEST_F(Https, TheCheckAsksTheHostTheListJudged) {
  tlstest::Leaf leaf = pki->leaf("decoy", {{{"CN", "localhost"}}, {}, -1, 30, tlstest::Issuer::TestCa, {"127.0.0.2"}});
  tlstest::ScriptedServer decoy(tlstest::ScriptedServer::Mode::Answer, leaf, "127.0.0.2");
  const std::string cert = certificateText("user");
  for (const char* locale : tlstest::kCodePageLocales) {
    SCOPED_TRACE(locale);
    testsupport::LangScope lang(locale);
    Haldrin c(tlstest::decoyAddress(decoy.port(), tlstest::unusedPort()));
    ASSERT_EQ(c.callLong(u"setDataContentByString", {text("over https")}), 0);
    EXPECT_EQ(c.call(u"sign", {text(cert), text("SHA1"), text("RSA")}).hr, S_FALSE);
    EXPECT_EQ(c.lastCode(), 61);
    EXPECT_EQ(c.lastError(), "CHaldrinCtrl::sign -> The Component can not verify the URL");
  }
  EXPECT_EQ(decoy.connections(), 0);
}

// A server at the page's host and port that sends a byte a second, in the
// handshake or in the response's head: the member gives 61 within the bounds
// (kSlowServerTimeouts: 1 s, receive 1.5 s), long before the trickle ends.
TEST_F(Https, SlowServersRunOutWithinTheBounds) {
  using tlstest::ScriptedServer;
  ScriptedServer record(ScriptedServer::Mode::TrickleRecord);
  ScriptedServer head(ScriptedServer::Mode::TrickleHead, pki->leaf("slow", {{{"CN", "localhost"}}, {"localhost"}}));
  const std::string cert = certificateText("user");
  for (const ScriptedServer* server : {&record, &head}) {
    tlstest::TimeoutsScope timeouts(tlstest::kSlowServerTimeouts);
    Haldrin c(page(server->port()));
    tlstest::Stopwatch watch;
    EXPECT_EQ(c.call(u"sign", {text(cert), text("SHA1"), text("RSA")}).hr, S_FALSE);
    EXPECT_LT(watch.seconds(), 10.0);
    EXPECT_EQ(c.lastCode(), 61);
    EXPECT_EQ(server->connections(), 1);
  }
  EXPECT_EQ(head.handshakes(), 1);  // the head, not the certificate, ran out
}

// Each checked member asks the host once: a page whose two checked members
// run against a host that never answers makes two connections to it, and a
// third gated member (setLogFile, which writes a file) one more of its own.
TEST_F(Https, EachCheckedMemberConnectsOnce) {
  tlstest::Listener silent;
  tlstest::TimeoutsScope timeouts("0,1000,1000,300");
  const std::string cert = certificateText("user");
  Haldrin c(page(silent.port()));
  ScriptedUser nobody;
  nobody.install();
  EXPECT_EQ(c.call(u"sign", {text(cert), text("SHA1"), text("RSA")}).hr, S_FALSE);
  EXPECT_EQ(c.lastCode(), 61);
  EXPECT_EQ(c.call(u"CallGRD", {text("PIN"), i4(8)}).hr, S_FALSE);
  EXPECT_EQ(c.lastCode(), 61);
  EXPECT_EQ(silent.connections(), 2);
  EXPECT_EQ(c.call(u"setLogFile", {text("C:\\"), text("bank.log")}).hr, S_FALSE);
  EXPECT_EQ(c.lastCode(), 61);
  EXPECT_EQ(silent.connections(), 3);
  EXPECT_TRUE(nobody.ok()) << failuresOf(nobody);
}
