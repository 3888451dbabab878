/*
 * Implements the non-template part of the member shell: the three HRESULT policies, the
 * LastErrorCode and LastErrorStr getters, the writers that put "<prefix>::" before every error
 * text, and the host checks. pageCheck runs hostListCheck first and goes on to the
 * server-certificate step only for an HTTPS page of a ServerCertificate control, reusing the same
 * split address. Each refusal from either check leaves 61 in LastErrorCode and an "IsWebCtl >>
 * error" text. memberName supplies the name that runBodyIn and the host gate put in their own
 * texts.
 */
#include "ctrlkit/MemberShell.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ctrlkit/HostAllowList.h"
#include "ctrlkit/ScriptText.h"
#include "ctrlkit/ServerCert.h"

namespace ctrlkit {

HRESULT falseOnThrow(int, bool threw) { return threw ? S_FALSE : S_OK; }
HRESULT falseOnFailure(int code, bool threw) { return (threw || code != 0) ? S_FALSE : S_OK; }
HRESULT alwaysOk(int, bool) { return S_OK; }

ControlShell::ControlShell(const char* classPrefix, HResultPolicy policy, HostCheck hostCheck)
    : m_classPrefix(classPrefix), m_policy(policy), m_hostCheck(hostCheck) {}

ControlShell::~ControlShell() = default;

HRESULT ControlShell::lastErrorCode(LONG* pVal) const {
  if (pVal == nullptr) return E_POINTER;
  *pVal = LastErrorCode;
  return S_OK;
}

HRESULT ControlShell::lastErrorStr(BSTR* pVal, UINT codePage) const {
  if (pVal == nullptr) return E_POINTER;
  return textResult(LastErrorStr, pVal, codePage);
}

namespace {
// Formatted into a temporary first: arguments may be the buffer itself.
void formatAfterPrefix(char (&buffer)[LAST_ERROR_SIZE], const char* prefix, const char* format, va_list args) {
  char temp[LAST_ERROR_SIZE];
  // snprintf returns the length it would have written, so a long prefix can give n past the
  // buffer; used is clamped to 511 so temp + used stays inside, and vsnprintf then gets room for
  // only the NUL.
  int n = std::snprintf(temp, sizeof temp, "%s::", prefix);
  if (n < 0) n = 0;
  std::size_t used = static_cast<std::size_t>(n) < sizeof temp ? static_cast<std::size_t>(n) : sizeof temp - 1;
  // On an encoding error the output is unspecified, so the text is cut back to the prefix alone.
  if (std::vsnprintf(temp + used, sizeof temp - used, format, args) < 0) temp[used] = '\0';
  // Copied only once formatting is done, because arguments may point into the buffer being
  // overwritten.
  std::memcpy(buffer, temp, sizeof temp);
  buffer[LAST_ERROR_SIZE - 1] = '\0';
}
}  // namespace

void ControlShell::setError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatAfterPrefix(LastErrorStr, m_classPrefix, format, args);
  va_end(args);
}

int ControlShell::fail(int result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatAfterPrefix(LastErrorStr, m_classPrefix, format, args);
  va_end(args);
  return result;
}

void ControlShell::clearError() { std::memset(LastErrorStr, 0, sizeof LastErrorStr); }

int ControlShell::hostListCheck(const std::u16string& pageAddress, hostcheck::PageAddress* page) {
  // Reset first so a page that passes leaves 0.
  LastErrorCode = 0;
  DWORD error = hostcheck::splitPageAddress(pageAddress, page);
  if (error != 0) {
    LastErrorCode = code::ILLEGAL_URL;
    setError("IsWebCtl >> error %d", static_cast<int>(error));
    return code::ILLEGAL_URL;
  }
  if (hostcheck::isAllowedHost(page->host)) return 0;
  LastErrorCode = code::ILLEGAL_URL;
  // A host that splits but is not listed reports error number 0.
  setError("IsWebCtl >> error %d", 0);
  return code::ILLEGAL_URL;
}

int ControlShell::pageCheck(const std::u16string& pageAddress) {
  hostcheck::PageAddress page;
  int result = hostListCheck(pageAddress, &page);
  // HTTP pages and HostList controls stop here with the host-list result.
  if (result != 0 || m_hostCheck != HostCheck::ServerCertificate || !page.secure) return result;
  int number = 0;
  // number receives the first failing step's error, or 0 when a name was read but is empty or not
  // in the address.
  if (serverNameInAddress(pageAddress, page, &number)) return 0;
  LastErrorCode = code::ILLEGAL_URL;
  setError("IsWebCtl >> error %d", number);
  return code::ILLEGAL_URL;
}

void ControlShell::errorLine(int) {}

std::string ControlShell::memberName(const Member& m) {
  if (m.hostGate != nullptr) return m.hostGate;
  if (m.unknownError == nullptr) return std::string();
  std::string name = m.unknownError;
  // Up to the first separator, "->" or the protected-input members' ">>".
  std::size_t cut = std::min(name.find(" ->"), name.find(" >>"));
  return cut == std::string::npos ? name : name.substr(0, cut);
}

}  // namespace ctrlkit
