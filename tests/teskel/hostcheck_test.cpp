// The host-page check as the signing members and the token initialisation
// run it: pages of the allowed hosts pass over HTTP and HTTPS on any port;
// look-alike hosts, addresses read the way a browser reads them, empty
// addresses and controls outside a page are refused with 61.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TeskelSupport.h"
#include "TestRoot.h"
#include "TokenHarness.h"

using namespace teskeltest;

namespace {

std::string oneLineOf(std::string text) {
  std::string out;
  for (char ch : text)
    if (ch != '\r' && ch != '\n') out.push_back(ch);
  return out;
}

struct Page {
  const char* what;
  std::u16string url;
  Site site;
  bool allowed;
};

const Page kPages[] = {
    {"loopback name", u"http://localhost/", Site::Page, true},
    {"loopback name over HTTPS with a port", u"https://localhost:8443/bank/sign.html", Site::Page, true},
    {"loopback address over HTTPS", u"https://127.0.0.1:8443/", Site::Page, true},
    {"loopback address", u"http://127.0.0.1/index.html?x=1#top", Site::Page, true},
    {"the bank's host", u"https://netbank.example.com.tw/", Site::Page, true},
    {"a subdomain of the bank's host", u"https://www.netbank.example.com.tw/login", Site::Page, true},
    {"the first test address", u"http://10.0.0.5/", Site::Page, true},
    {"the second test address", u"http://10.0.0.6:8080/", Site::Page, true},
    {"user information before the host", u"http://someone:secret@localhost/", Site::Page, true},
    {"another host", u"http://evil.example/", Site::Page, false},
    {"loopback name followed by a domain", u"http://localhost.attacker.example/", Site::Page, false},
    {"loopback address inside a longer name", u"http://127.0.0.1.example/", Site::Page, false},
    {"a test address as the start of another", u"http://10.0.0.50/", Site::Page, false},
    {"loopback name in capitals", u"http://LOCALHOST/", Site::Page, false},
    {"the bank's name glued to another label", u"http://xnetbank.example.com.tw/", Site::Page, false},
    {"the bank's name before another domain", u"http://netbank.example.com.tw.evil.example/", Site::Page, false},
    {"an allowed host in the fragment", u"http://evil.example#@localhost/", Site::Page, false},
    {"an allowed host behind a backslash", u"http://evil.example\\@localhost/", Site::Page, false},
    {"an allowed host as user information", u"http://localhost:80@evil.example/", Site::Page, false},
    {"an allowed host in the query", u"http://evil.example?localhost", Site::Page, false},
    {"another scheme", u"ftp://localhost/", Site::Page, false},
    {"a file", u"file:///C:/bank/page.html", Site::Page, false},
    {"an empty address", u"", Site::Page, false},
    {"a site without a moniker", u"http://localhost/", Site::NoMoniker, false},
    {"no client site", u"http://localhost/", Site::None, false},
};

}  // namespace

TEST_F(TeskelTest, SigningMembersRunTheHostCheckFirst) {
  for (const Page& p : kPages) {
    SCOPED_TRACE(p.what);
    Control c(p.url, p.site);
    // Arguments are left empty: a refused page is refused before they are looked at.
    Result r = c.call(u"sign", {text(""), text(""), text("")});
    EXPECT_EQ(r.hr, S_OK);
    if (p.allowed) {
      EXPECT_EQ(r.asLong(), 1);
      EXPECT_EQ(c.lastCode(), 1);
      EXPECT_EQ(c.lastError(), "CTeskelCtrl::sign -> error during invalid parameter(signerCert)!");
    } else {
      EXPECT_EQ(r.asLong(), 61);
      EXPECT_EQ(c.lastCode(), 61);
      EXPECT_EQ(c.lastError(), "CTeskelCtrl::sign -> The Component can not verify the URL");
    }

    r = c.call(u"signUI", {text(""), text(""), text(""), text("")});
    EXPECT_EQ(r.hr, S_OK);
    if (p.allowed) {
      EXPECT_EQ(r.asLong(), 1);
      EXPECT_EQ(c.lastCode(), 0);  // signUI records only the check's result
      EXPECT_EQ(c.lastError(), "CTeskelCtrl::setDataContentByString -> error during invalid parameter(dataContent)!");
    } else {
      EXPECT_EQ(r.asLong(), 61);
      EXPECT_EQ(c.lastCode(), 61);
      EXPECT_EQ(c.lastError(), "CTeskelCtrl::signUI -> The Component can not verify the URL");
    }

    r = c.call(u"signIO", {text(""), text(""), text(""), text("")});
    EXPECT_EQ(r.hr, S_OK);
    if (p.allowed) {
      EXPECT_EQ(r.asLong(), 1);
      EXPECT_EQ(c.lastCode(), 0);
    } else {
      EXPECT_EQ(r.asLong(), 61);
      EXPECT_EQ(c.lastCode(), 61);
      EXPECT_EQ(c.lastError(), "CTeskelCtrl::signIO -> The Component can not verify the URL");
    }

    // Re-initialising the token is refused on the same terms; an allowed page
    // reaches the library (no such module: 64).
    r = c.call(u"TokenInitial", {text("nosuchmodule.dll")});
    EXPECT_EQ(r.hr, S_OK);
    if (p.allowed) {
      EXPECT_EQ(r.asLong(), 64);
      EXPECT_EQ(c.lastCode(), 64);
    } else {
      EXPECT_EQ(r.asLong(), 61);
      EXPECT_EQ(c.lastCode(), 61);
      EXPECT_EQ(c.lastError(), "CTeskelCtrl::TokenInitial -> The Component can not verify the URL");
    }
  }
}

// Every member that reads the user's certificates, touches a token or a
// module, or reads or writes a file refuses a page of another host: 61 with
// its own text, and nothing selected, loaded, read, written or shown. The
// members that only take page values or report the control's state stay
// open.
TEST_F(TeskelTest, MembersThatReachTheUsersThingsRefuseForeignPages) {
  importFixture("user");
  p11test::FakeToken fake("gatetoken.dll");
  std::string dir = testsupport::freshDir("gate");
  std::string data = dir + "/secret.txt";
  testsupport::writeFile(data, "secret");
  const std::string cert = certificateText("user");

  Control c(u"http://evil.example/");
  platform::user::ScriptedUser nobody;  // any window shown would be an unused step
  nobody.install();
  struct Call {
    const char16_t* member;
    std::vector<Value> args;
    const char* name;  // in the text, when it differs from the member
  } calls[] = {
      {u"selectCertificate", {}, nullptr},
      {u"selectCertificate_Ex", {i4(1)}, nullptr},
      {u"selectCertificateBySubject", {text("CN=Test User")}, nullptr},
      {u"selectCertificateBySubject_Ex", {text("CN=Test User"), i4(1)}, nullptr},
      {u"selectCertificateBySubjectCN", {text("Test User")}, nullptr},
      {u"selectCertificateBySubjectCN_Ex", {text("Test User"), i4(1)}, nullptr},
      {u"selectCertificateByMultipleIssuer", {text("{C=TW,O=Test Bank,CN=Test Root CA}")}, nullptr},
      {u"selectCertificateByMultipleIssuer_Ex", {text("{C=TW,O=Test Bank,CN=Test Root CA}"), i4(1)}, nullptr},
      {u"selectCertificateBySubject_Text", {text("Test User,Retail"), i4(0)}, nullptr},
      {u"selectCertificateBySerialNum", {text("1001")}, nullptr},
      {u"getCertificate", {text("C=TW,O=Test Bank,CN=Test Root CA"), text("1001")}, nullptr},
      {u"getCertificateInfo", {text(cert)}, nullptr},
      {u"checkCertificateExpired", {text(cert)}, nullptr},
      {u"SetPKCS11LibNames", {text("{gatetoken.dll}")}, nullptr},
      {u"CheckP11TokenInOut", {text("gatetoken.dll")}, nullptr},
      {u"TokenChangePIN", {text("gatetoken.dll"), text("1234"), text("5678")}, nullptr},
      {u"setDataContentByFile", {text(data)}, nullptr},
      {u"setDataContentByFile", {text(dir + "/missing.txt")}, nullptr},  // no hint whether it exists
      {u"getSignedEnvelopByFile", {text(dir + "/envelope.p7")}, nullptr},
      {u"setLogFile", {text(dir), text("page")}, nullptr},
  };
  for (const Call& k : calls) {
    std::string member = utf8(k.member);
    SCOPED_TRACE(member);
    Result r = c.call(k.member, k.args);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.asLong(), 61);
    EXPECT_EQ(c.lastCode(), 61);
    EXPECT_EQ(c.lastError(), "CTeskelCtrl::" + member + " -> The Component can not verify the URL");
  }
  Result sn = c.call(u"GetTokenSN", {text("gatetoken.dll")});
  EXPECT_EQ(sn.hr, S_OK);
  EXPECT_EQ(sn.asText(), "");
  EXPECT_EQ(c.lastCode(), 61);
  EXPECT_EQ(c.lastError(), "CTeskelCtrl::GetTokenSN -> The Component can not verify the URL");
  EXPECT_TRUE(nobody.ok()) << failuresOf(nobody);
  nobody.uninstall();

  // Nothing happened: no certificate selected, no module loaded or asked,
  // nothing detected, no file written, the token's PIN as it was.
  EXPECT_TRUE(c.get(u"certificate").isNullText());
  EXPECT_TRUE(c.get(u"subjectName").isNullText());
  EXPECT_TRUE(c.get(u"serialNumber").isNullText());
  EXPECT_EQ(c.get(u"DetectedTokenPKCS11LibName").asText(), "");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(fake.get("pin"), "");  // never changed from the module's own
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(testsupport::readFile(data), "secret");

  // Values from the page and the control's own state stay open.
  EXPECT_EQ(c.callLong(u"setDataContentByString", {text("data")}), 0);
  EXPECT_EQ(c.callLong(u"setLanguage", {text("ENU")}), 0);
  EXPECT_EQ(c.put(u"PKCS11LibName", text("gatetoken.dll")).hr, S_OK);
  EXPECT_EQ(c.lastCode(), 0);
  EXPECT_FALSE(c.get(u"VERSION").asText().empty());

  // The same members on an allowed page reach the store.
  Control allowed(u"https://localhost:8443/");
  EXPECT_EQ(allowed.callLong(u"selectCertificateBySubjectCN", {text("Test User")}), 0) << allowed.lastError();
  EXPECT_EQ(oneLineOf(allowed.get(u"certificate").asText()), cert);
}
