// The host-page check as the signing members and the token initialisation
// run it: pages of the allowed hosts pass over HTTP and HTTPS on any port;
// look-alike hosts, addresses read the way a browser reads them, empty
// addresses and controls outside a page are refused with 61.
#include <gtest/gtest.h>

#include <string>

#include "TeskelSupport.h"

using namespace teskeltest;

namespace {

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

// CheckP11TokenInOut and the selection members do not check the page.
TEST_F(TeskelTest, OnlyTheSigningAndInitialisingMembersCheckThePage) {
  Control c(u"http://evil.example/");
  EXPECT_EQ(c.callLong(u"CheckP11TokenInOut", {text("")}), 999);
  EXPECT_EQ(c.callLong(u"setDataContentByString", {text("data")}), 0);
  EXPECT_NE(c.callLong(u"selectCertificate"), 61);
}
