/*
 * Holds one piece of data content, signs it, and hands the resulting PKCS #7 signed message out as
 * Base64 text or writes it as a DER file. The provider name picks the route. Under CryptoAPI,
 * signing only logs in and records the signer's certificate, and the message is built once, on the
 * first envelope request. Under a PKCS #11 library, signing produces and verifies the message at
 * once. The data, the signer list, the result DER with its built and checked flags, the PIN state
 * and the provider name are shared by all methods. The data must be set before signing: setting
 * new data drops the signers and any envelope.
 */
#include "signlib/PKCS7SignatureClient.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "platform/crypt.h"
#include "platform/kernel.h"
#include "signlib/Base64.h"
#include "signlib/EnvelopeFile.h"
#include "signlib/PKCS11TokenUtil.h"
#include "signlib/PKCS7MsgUtils.h"
#include "signlib/SignatureCheck.h"

namespace {
// Used both to build the certificate context and to search the store, so that both sides read the
// certificate the same way.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// OPENSSL_cleanse zeroes the buffer in a way the compiler may not drop, unlike a memset on a
// buffer about to die. Taking an array reference fixes the size at PIN_SIZE, so a bare pointer
// cannot be passed.
void wipePin(char (&pin)[CPKCS7SignatureClient::PIN_SIZE]) { OPENSSL_cleanse(pin, sizeof pin); }

// Everything loginSmartCard holds, released on every way out.
struct LoginResources {
  // Comes from base64Decode and is released with free.
  unsigned char* der = nullptr;
  // The context built from the caller's Base64 certificate.
  PCCERT_CONTEXT given = nullptr;
  HCERTSTORE store = nullptr;
  // The matching certificate in the personal store. The private key is acquired through this one,
  // not through given.
  PCCERT_CONTEXT found = nullptr;
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  // Set by CryptAcquireCertificatePrivateKey. Only when it is TRUE is the provider handle this
  // code's to release.
  BOOL callerFree = FALSE;
  // A provider handle handed to the caller has already been zeroed by succeed, so it is not
  // released here.
  ~LoginResources() {
    if (callerFree && prov != 0) CryptReleaseContext(prov, 0);
    if (found != nullptr) CertFreeCertificateContext(found);
    if (given != nullptr) CertFreeCertificateContext(given);
    if (store != nullptr) CertCloseStore(store, 0);
    std::free(der);
  }
};
}  // namespace

// Only the variant's address is kept, so the variant must outlive the client. The provider starts
// as CAPI_PROVIDER, so signData takes the CryptoAPI route until setPKCS11LibName names a library.
CPKCS7SignatureClient::CPKCS7SignatureClient(const SignVariant& variant) : m_variant(&variant) {
  std::memset(m_szPinState, 0, sizeof m_szPinState);
  std::strcpy(m_szPinState, NO_LOGIN_MARKER);
  std::memset(m_szProvider, 0, sizeof m_szProvider);
  std::strcpy(m_szProvider, CAPI_PROVIDER);
  std::memset(m_szErrorText, 0, sizeof m_szErrorText);
}

// Data content and illegal PINs are zeroed before their memory is freed, so no copy of either
// remains in freed memory.
CPKCS7SignatureClient::~CPKCS7SignatureClient() {
  std::free(m_pchResultText);
  if (m_pchDataContent != nullptr) OPENSSL_cleanse(m_pchDataContent, m_dataContentLength);
  std::free(m_pchDataContent);
  clearSigners();
  std::free(m_puchResultDER);
  for (int i = 0; i < m_iIllegalPINCount; ++i) {
    if (m_ppchIllegalPIN[i] != nullptr) OPENSSL_cleanse(m_ppchIllegalPIN[i], std::strlen(m_ppchIllegalPIN[i]));
    std::free(m_ppchIllegalPIN[i]);
  }
  std::free(m_ppchIllegalPIN);
  std::free(m_pdwCancelCodes);
  std::free(m_pdwWrongPasswordCodes);
}

bool CPKCS7SignatureClient::isCAPIProvider() const {
  // The comparison includes the terminator, so only an exact match counts. A name that merely
  // starts with CAPI_PROVIDER routes to PKCS #11.
  return std::memcmp(m_szProvider, CAPI_PROVIDER, std::strlen(CAPI_PROVIDER) + 1) == 0;
}

void CPKCS7SignatureClient::clearSigners() {
  for (int i = 0; i < m_iSignerCount; ++i) std::free(m_ppchSignerCertificates[i]);
  std::free(m_ppchSignerCertificates);
  // Resetting the pointer lets the next sign grow the array from nullptr with realloc.
  m_ppchSignerCertificates = nullptr;
  m_iSignerCount = 0;
}

// The envelope belongs to the data it was made for: new data drops it.
void CPKCS7SignatureClient::clearEnvelope() {
  m_envelopeBuilt = false;
  std::free(m_puchResultDER);
  m_puchResultDER = nullptr;
  m_iResultLength = 0;
  // A rebuilt envelope must be verified again before it is handed out.
  m_resultChecked = false;
}

// ---------------------------------------------------------------------------
// Data

int CPKCS7SignatureClient::setDataContentByString(const char* text) {
  try {
    // A null text returns before anything is cleared, so the old data, signers and envelope all
    // stay.
    if (text == nullptr) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByString -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    clearSigners();
    clearEnvelope();
    // The old content is zeroed before it is freed. After this point a failed allocation leaves no
    // content at all.
    if (m_pchDataContent != nullptr) OPENSSL_cleanse(m_pchDataContent, m_dataContentLength);
    std::free(m_pchDataContent);
    m_pchDataContent = nullptr;
    m_dataContentLength = 0;
    // The length stops at the first NUL. For example, "ab\0c" stores 2 bytes.
    const std::size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) {
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::setDataContentByString -> DataContent buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    std::memcpy(copy, text, n + 1);
    m_pchDataContent = copy;
    m_dataContentLength = n;
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByString -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::setDataContentByFile(const char* path) {
  FILE* f = nullptr;
  try {
    // Unlike the string setter, the old content, signers and envelope go even when the path is
    // null or the file cannot be opened, so a failed call leaves nothing to sign.
    if (m_pchDataContent != nullptr) OPENSSL_cleanse(m_pchDataContent, m_dataContentLength);
    std::free(m_pchDataContent);
    m_pchDataContent = nullptr;
    m_dataContentLength = 0;
    clearSigners();
    clearEnvelope();
    // Opened once, without waiting, and judged by what was opened: the
    // answers below all come from that descriptor.
    int fd = path != nullptr ? PlatformOpenPageFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY) : -1;
    // A failed fstat is treated like a failed open.
    struct stat opened {};
    if (fd >= 0 && fstat(fd, &opened) != 0) {
      close(fd);
      fd = -1;
    }
    // A null path and a failed open or fstat both report FILE_NOT_FOUND.
    if (fd < 0) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByFile -> error during _stat %s",
                      path != nullptr ? path : "(null)");
      return rc::FILE_NOT_FOUND;
    }
    // A FIFO or a device would block the page's thread for ever, or never
    // end: only a regular file is read; anything else cannot be read.
    if (!S_ISREG(opened.st_mode)) {
      // A directory is reported as EISDIR and any other non-regular file as EINVAL.
      close(fd);
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByFile -> error %d during fread %s",
                      S_ISDIR(opened.st_mode) ? EISDIR : EINVAL, path);
      return rc::OPERATION_ERROR;
    }
    // O_NONBLOCK was only needed for the open. Now that the file is known to be regular, reads go
    // back to blocking. If the flags cannot be changed, the descriptor is closed and the fopen
    // error path below runs.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      close(fd);
      fd = -1;
    }
    // On success the FILE owns the descriptor, so only fclose is used from here on.
    f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) close(fd);
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByFile -> error during fopen %s", path);
      return rc::FILE_NOT_FOUND;
    }
    // The size comes from the file actually opened and is checked before any allocation. Too large
    // a file is reported as OUT_OF_MEMORY.
    if (static_cast<unsigned long long>(opened.st_size) > MAX_DATA_CONTENT) {
      std::fclose(f);
      f = nullptr;
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::setDataContentByFile -> DataContent buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    const unsigned long long size = static_cast<unsigned long long>(opened.st_size);
    // One extra zeroed byte keeps the content NUL-terminated even after a short read. An empty
    // file gives a 1-byte buffer and length 0.
    char* data = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
    if (data == nullptr) {
      std::fclose(f);
      f = nullptr;
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::setDataContentByFile -> DataContent buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    std::size_t got = 0;
    // fread may return fewer bytes than asked for, so it is called again until the size is reached
    // or a call returns 0 (end of file or error). A file that grew meanwhile is read only up to
    // its fstat size.
    while (got < size) {
      std::size_t n = std::fread(data + got, 1, static_cast<std::size_t>(size) - got, f);
      if (n == 0) break;
      got += n;
    }
    // ferror tells a read error apart from an early end of file. The bytes read so far are zeroed
    // before the buffer is freed.
    if (std::ferror(f)) {
      std::fclose(f);
      f = nullptr;
      OPENSSL_cleanse(data, got);
      std::free(data);
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByFile -> error %d during fread %s",
                      static_cast<int>(GetLastError()), path);
      return rc::OPERATION_ERROR;
    }
    std::fclose(f);
    f = nullptr;
    m_pchDataContent = data;
    m_dataContentLength = got;  // a file that shrank meanwhile gives what it still held
    return rc::OK;
  } catch (...) {
    if (f != nullptr) std::fclose(f);
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setDataContentByFile -> unknown error %d",
                    static_cast<int>(GetLastError()));
    return rc::UNKNOWN_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Signing

int CPKCS7SignatureClient::signData(const char* certificate, const char* digestMethod, const char* signatureMethod) {
  try {
    // CryptoAPI only records the signer here. PKCS #11 signs the data now.
    if (isCAPIProvider()) return sign(certificate, digestMethod, signatureMethod);
    return signByPKCS11(certificate, digestMethod, signatureMethod);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::signData -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::sign(const char* certificate, const char* digestMethod, const char* signatureMethod) {
  try {
    // Only "SHA1" with "RSA" is accepted, compared exactly and case-sensitively.
    if (certificate == nullptr || digestMethod == nullptr || signatureMethod == nullptr ||
        std::strcmp(digestMethod, "SHA1") != 0 || std::strcmp(signatureMethod, "RSA") != 0) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::sign -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    // The login comes first, so a certificate whose key cannot be acquired, or whose PIN fails, is
    // never recorded. The acquired key is released again when the login returns.
    if (int r = loginSmartCard(certificate)) return r;
    char** grown = static_cast<char**>(
        std::realloc(m_ppchSignerCertificates, sizeof(char*) * static_cast<std::size_t>(m_iSignerCount + 1)));
    if (grown == nullptr) {
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::sign -> Array of Certificate buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    m_ppchSignerCertificates = grown;
    const std::size_t n = std::strlen(certificate);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::sign -> Certificate buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    std::memcpy(copy, certificate, n + 1);
    // The same certificate given twice is recorded twice.
    m_ppchSignerCertificates[m_iSignerCount++] = copy;
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::sign -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::loginSmartCard(const char* certificate) {
  // With no out-parameters, the key handle is released before this returns.
  return loginSmartCard(certificate, nullptr, nullptr, nullptr);
}

int CPKCS7SignatureClient::loginSmartCard(const char* certificate, HCRYPTPROV* provider, DWORD* keySpec,
                                          BOOL* callerFree) {
  char pin[PIN_SIZE] = {};
  int code;
  try {
    AcquiredKey key;
    // The key is handed out only when all three pointers are given, and the outputs are written
    // only on OK.
    const bool handOut = provider != nullptr && keySpec != nullptr && callerFree != nullptr;
    code = loginImpl(certificate, pin, handOut ? &key : nullptr);
    if (code == rc::OK && handOut) {
      *provider = key.provider;
      *keySpec = key.keySpec;
      *callerFree = key.callerFree;
    }
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::loginSmartCard -> unknown error");
    code = rc::UNKNOWN_ERROR;
  }
  // Runs after the catch, so the PIN buffer is zeroed on every way out, an exception included.
  wipePin(pin);
  return code;
}

int CPKCS7SignatureClient::loginImpl(const char* certificate, char (&pin)[PIN_SIZE], AcquiredKey* key) {
  LoginResources r;

  // n carries the text length into base64Decode and the decoded length back out.
  int n = certificate != nullptr ? static_cast<int>(std::strlen(certificate)) : 0;
  r.der = certificate != nullptr ? base64Decode(certificate, &n) : nullptr;
  if (r.der != nullptr) r.given = CertCreateCertificateContext(kEncoding, r.der, static_cast<DWORD>(n));
  // A null certificate or undecodable Base64 leaves no system error to report, so CRYPT_E_ASN1_EOD
  // is reported in its place.
  if (r.given == nullptr) {
    formatErrorText(m_szErrorText,
                    "CPKCS7SignatureClient::loginSmartCard -> error 0x%x durning CertCreateCertificateContext",
                    r.der != nullptr ? GetLastError() : static_cast<DWORD>(CRYPT_E_ASN1_EOD));
    return rc::CRYPTO_ERROR;
  }
  // "MY" is the current user's personal store.
  r.store = CertOpenSystemStoreA(0, "MY");
  if (r.store == nullptr) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::loginSmartCard -> error  0x%x durning CertOpenSystemStore",
                    GetLastError());
    return rc::CRYPTO_ERROR;
  }
  // CERT_FIND_EXISTING matches this exact certificate, so a certificate that is not installed
  // fails here even if it is valid.
  r.found = CertFindCertificateInStore(r.store, kEncoding, 0, CERT_FIND_EXISTING, r.given, nullptr);
  if (r.found == nullptr) {
    formatErrorText(m_szErrorText,
                    "CPKCS7SignatureClient::loginSmartCard -> error 0x%x durning CertFindCertificateInStore",
                    GetLastError());
    return rc::CRYPTO_ERROR;
  }
  DWORD keySpec = 0;
  // The key must be the certificate's own: a replaced or damaged key file
  // would otherwise sign, and the page tell its customer "signed", with a
  // signature nobody can verify.
  if (!CryptAcquireCertificatePrivateKey(r.found, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &r.prov, &keySpec,
                                         &r.callerFree)) {
    formatErrorText(m_szErrorText,
                    "CPKCS7SignatureClient::loginSmartCard -> error 0x%x during CryptAcquireCertificatePrivateKey",
                    GetLastError());
    return rc::CRYPTO_ERROR;
  }
  // On success the acquired provider goes to the caller who asked for it.
  auto succeed = [&]() {
    // Zeroing prov and callerFree hands the handle to the caller and stops the LoginResources
    // destructor from releasing it. Without a key request, the handle is released when this
    // returns.
    if (key != nullptr) {
      key->provider = r.prov;
      key->keySpec = keySpec;
      key->callerFree = r.callerFree;
      r.prov = 0;
      r.callerFree = FALSE;
    }
    return rc::OK;
  };
  char name[128] = {};
  DWORD nameLength = sizeof name;
  if (!CryptGetProvParam(r.prov, PP_NAME, reinterpret_cast<BYTE*>(name), &nameLength, 0)) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::loginSmartCard -> error 0x%x during CryptGetProvParam",
                    GetLastError());
    return rc::CRYPTO_ERROR;
  }
  // Forces termination in case the provider filled the whole buffer.
  name[sizeof name - 1] = '\0';
  // The system's own software providers hold no PIN.
  if (std::strstr(name, "Microsoft") != nullptr) return succeed();

  // True when there has been no login since construction or since the last clearUserPIN.
  const bool noLogin = std::strcmp(m_szPinState, NO_LOGIN_MARKER) == 0;
  // With the agency off, no PIN is asked for. The provider gets NO_LOGIN_MARKER as PIN bytes if
  // its name matches one provider exactly, and a null pointer otherwise. Success is returned
  // whatever CryptSetProvParam answers.
  if (!EnableLoginAgency) {
    const char* given = std::strcmp(name, "Datakey RSA CSP") == 0 ? NO_LOGIN_MARKER : nullptr;
    // With PWDCatch, the PIN is set only at the first login. The state then becomes LOGINED, so
    // later calls skip setting it.
    if (!PWDCatch) {
      CryptSetProvParam(r.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(given), 0);
    } else if (noLogin) {
      CryptSetProvParam(r.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(given), 0);
      std::memset(m_szPinState, 0, sizeof m_szPinState);
      std::strcpy(m_szPinState, LOGINED);
    }
    return succeed();
  }
  if (PWDCatch && !noLogin) return succeed();  // the earlier login stands
  // The PIN comes from setUILoginSmartCard, which reads it from standard input.
  int code = setUILoginSmartCard(certificate, pin);
  if (code != rc::OK) return code;
  pin[PIN_SIZE - 1] = '\0';
  if (!CryptSetProvParam(r.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0)) {
    DWORD error = GetLastError();
    // Error codes configured as wrong-password codes become PASSWORD_ERROR and leave no error
    // text. Any other failure is CRYPTO_ERROR.
    if (CPKCS7MsgUtils::isInArray(m_pdwWrongPasswordCodes, m_iWrongPasswordCodeCount, error)) return rc::PASSWORD_ERROR;
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::loginSmartCard -> error 0x%x during CryptSetProvParam",
                    error);
    return rc::CRYPTO_ERROR;
  }
  // The illegal list is checked only after the provider has accepted the PIN. For example, with
  // the list {"0000"} and "0000" typed, the PIN is cleared and TOKEN_PIN_ILLEGAL returned.
  if (m_iIllegalPINCount > 0 && isIllegalPIN(pin)) {
    // The provider must not go on signing with a PIN that was refused.
    CryptSetProvParam(r.prov, PP_KEYEXCHANGE_PIN, nullptr, 0);
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::loginSmartCard -> can't sign by IllegalPIN");
    return rc::TOKEN_PIN_ILLEGAL;
  }
  // The login is remembered only with PWDCatch, so the next call returns early at the check above
  // without a prompt.
  if (PWDCatch) {
    std::memset(m_szPinState, 0, sizeof m_szPinState);
    std::strcpy(m_szPinState, LOGINED);
  }
  return succeed();
}

int CPKCS7SignatureClient::signByPKCS11(const char* certificate, const char* digestMethod,
                                        const char* signatureMethod) {
  char pin[PIN_SIZE] = {};
  int code;
  try {
    code = signByPKCS11Impl(certificate, digestMethod, signatureMethod, pin);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::signByPKCS11 -> unknown error");
    code = rc::UNKNOWN_ERROR;
  }
  // As in loginSmartCard, the PIN is zeroed after the catch on every path.
  wipePin(pin);
  return code;
}

int CPKCS7SignatureClient::signByPKCS11Impl(const char* certificate, const char* digestMethod,
                                            const char* signatureMethod, char (&pin)[PIN_SIZE]) {
  // The message of an earlier signature goes first: after a failed sign the
  // page must find no envelope, rather than the one it had before.
  std::free(m_puchResultDER);
  m_puchResultDER = nullptr;
  m_iResultLength = 0;
  m_resultChecked = false;
  // One token client for this call alone: its destructor logs out, closes,
  // finalises and unloads, whichever way the call ends.
  CPKCS11TokenUtil token(*m_variant);
  // The token client loads the library named by m_szProvider.
  int code = token.init(m_szProvider);
  if (code != rc::OK) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::signByPKCS11 -> %s", token.getErrorText());
    return code;
  }
  // Unlike the CryptoAPI route, the PIN is asked for on every call, whatever the PIN state.
  code = setUILoginSmartCard(certificate, pin);
  if (code != rc::OK) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::signByPKCS11 -> %s", token.getErrorText());
    return code;
  }
  pin[PIN_SIZE - 1] = '\0';
  // Exactly the bytes of the data content, NUL bytes included.
  unsigned char* der = nullptr;
  int derLength = 0;
  // signPKCS7 returns the DER in a buffer from OpenSSL, which is released with OPENSSL_free on
  // every path below.
  code =
      token.signPKCS7(pin, certificate, digestMethod, signatureMethod,
                      reinterpret_cast<const unsigned char*>(m_pchDataContent), m_dataContentLength, &der, &derLength);
  if (code != rc::OK) {
    OPENSSL_free(der);
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::signByPKCS11 -> %s", token.getErrorText());
    return code;
  }
  unsigned char* kept =
      static_cast<unsigned char*>(std::malloc(derLength > 0 ? static_cast<std::size_t>(derLength) : 1));
  if (kept == nullptr) {
    OPENSSL_free(der);
    formatErrorText(m_szErrorText,
                    "CPKCS7SignatureClient::signByPKCS11 -> m_puchResultDER buffer memory allocation failed");
    return rc::OUT_OF_MEMORY;
  }
  std::memcpy(kept, der, static_cast<std::size_t>(derLength));
  OPENSSL_free(der);
  // The new message is kept aside until the whole call has succeeded; a
  // token key that is not the certificate's (another key under its
  // identifier, a damaged key) signs, but that signature is refused here.
  std::unique_ptr<unsigned char, decltype(&std::free)> aside(kept, &std::free);
  // Passes nullptr because no reason text is wanted on this path.
  if (!sigcheck::signedDataVerifies(kept, static_cast<std::size_t>(derLength), nullptr)) {
    formatErrorText(m_szErrorText,
                    "CPKCS7SignatureClient::signByPKCS11 -> the signature does not verify with the signer certificate");
    return rc::CRYPTO_ERROR;
  }
  // Without PWDCatch the token is logged out before success is reported. A failed logout fails the
  // call, and aside frees the new message.
  if (!PWDCatch) {
    code = token.Logout();
    if (code != rc::OK) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::signByPKCS11 -> %s", token.getErrorText());
      return code;
    }
  }
  // m_resultChecked is set because the message was verified above, so envelope requests skip a
  // second verification.
  m_puchResultDER = aside.release();
  m_iResultLength = derLength;
  m_resultChecked = true;
  return rc::OK;
}

// ---------------------------------------------------------------------------
// Envelopes

int CPKCS7SignatureClient::getSignedEnvelopeString(char* buffer, int* length) {
  try {
    // The route is chosen by the current provider name, not by the route that was used to sign.
    if (isCAPIProvider()) return getSignedEnvelopeByString(buffer, length);
    return getSignedEnvelopeStringByPKCS11(buffer, length);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeString -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// As for text, the CryptoAPI route may build the message first, while PKCS #11 only writes what
// signing produced.
int CPKCS7SignatureClient::writeSignedEnvelopeFile(const char* path) {
  try {
    if (isCAPIProvider()) return getSignedEnvelopeByFile(path);
    return getSignedEnvelopeFileByPKCS11(path);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::writeSignedEnvelopeFile -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// The Base64 text of the DER this client holds, into the result text and,
// when it fits, the caller's buffer.
int CPKCS7SignatureClient::giveText(const char* method, char* buffer, int* length) {
  // The capacity is read before *length is reset. *length stays 0 on every failure before the text
  // is encoded.
  const int capacity = *length;
  *length = 0;
  if (m_puchResultDER == nullptr || m_iResultLength <= 0) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> error during m_puchResultDER is null", method);
    return rc::OPERATION_ERROR;
  }
  // Nothing is handed out before the message verifies. A failed check also clears the envelope.
  if (int r = checkEnvelope(method)) return r;
  // Each caller frees the previous text before calling here.
  m_pchResultText = base64Encode(m_puchResultDER, m_iResultLength);
  if (m_pchResultText == nullptr) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> m_pchResult buffer memory allocation failed", method);
    return rc::OUT_OF_MEMORY;
  }
  const std::size_t textLength = std::strlen(m_pchResultText);
  // A text longer than INT_MAX cannot be returned through an int.
  if (textLength > static_cast<std::size_t>(INT_MAX)) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> m_pchResult buffer memory allocation failed", method);
    return rc::OUT_OF_MEMORY;
  }
  *length = static_cast<int>(textLength);
  if (buffer != nullptr) {
    if (capacity < 0 || static_cast<std::size_t>(capacity) < textLength) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> buffer size not enough", method);
      return rc::OUT_OF_MEMORY;
    }
    std::memcpy(buffer, m_pchResultText, textLength + 1);
  }
  return rc::OK;
}

int CPKCS7SignatureClient::getSignedEnvelopeByString(char* buffer, int* length) {
  try {
    if (length == nullptr) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeByString -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    // With no recorded signer there is nothing to build, so CERT_NOT_FOUND is returned.
    if (m_iSignerCount == 0) {
      *length = 0;
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::getSignedEnvelopeByString -> Can't not find signing certificate");
      return rc::CERT_NOT_FOUND;
    }
    std::free(m_pchResultText);
    m_pchResultText = nullptr;
    // The message is built once per data and signer set, and later calls reuse the DER. If the
    // build fails, m_envelopeBuilt stays false and the next request tries again.
    if (!m_envelopeBuilt) {
      if (int r = startSignAndEncodeData()) {
        *length = 0;
        return r;
      }
      m_envelopeBuilt = true;
    }
    return giveText("getSignedEnvelopeByString", buffer, length);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeByString -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::getSignedEnvelopeStringByPKCS11(char* buffer, int* length) {
  try {
    if (length == nullptr) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeStringByPKCS11 -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    // The message comes only from signByPKCS11, which clears it first, so it is null after a
    // failed sign.
    if (m_puchResultDER == nullptr) {
      *length = 0;
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::getSignedEnvelopeStringByPKCS11 -> error during m_puchResultDER is null");
      return rc::OPERATION_ERROR;
    }
    std::free(m_pchResultText);
    m_pchResultText = nullptr;
    return giveText("getSignedEnvelopeStringByPKCS11", buffer, length);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeStringByPKCS11 -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::writeDer(const char* method, const char* path) {
  if (m_puchResultDER == nullptr || m_iResultLength <= 0) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> error during m_puchResultDER is null", method);
    return rc::OPERATION_ERROR;
  }
  if (int r = checkEnvelope(method)) return r;
  // The writer's own file is replaced whole, so that a process killed while
  // writing leaves the old file or none; what is not its own to replace is
  // written in place and keeps its owner, group, mode and names. Either way
  // a failed write leaves no part of an envelope under the name the page
  // gave (see envfile::writeEnvelope).
  bool opened = false;
  int error = 0;
  // A null path leaves opened false and is reported as FILE_NOT_FOUND. writeEnvelope says whether
  // it opened the file and returns an error number.
  if (path != nullptr)
    error = envfile::writeEnvelope(path, m_puchResultDER, static_cast<std::size_t>(m_iResultLength), m_envelopeStall,
                                   &opened);
  if (!opened) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> error during fopen %s", method,
                    path != nullptr ? path : "(null)");
    return rc::FILE_NOT_FOUND;
  }
  if (error != 0) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::%s -> error %d during fwrite %s", method, error, path);
    return rc::OPERATION_ERROR;
  }
  return rc::OK;
}

int CPKCS7SignatureClient::checkEnvelope(const char* method) {
  // Once set, the flag holds until clearEnvelope runs or a new message is built.
  if (m_resultChecked) return rc::OK;
  std::string why;
  if (!sigcheck::signedDataVerifies(m_puchResultDER, static_cast<std::size_t>(m_iResultLength), &why)) {
    // Clearing the envelope makes the next CryptoAPI request rebuild it, and leaves a PKCS #11
    // request with no message.
    clearEnvelope();
    formatErrorText(m_szErrorText,
                    "CPKCS7SignatureClient::%s -> the signature does not verify with the signer certificate (%s)",
                    method, why.c_str());
    return rc::CRYPTO_ERROR;
  }
  m_resultChecked = true;
  return rc::OK;
}

int CPKCS7SignatureClient::getSignedEnvelopeByFile(const char* path) {
  try {
    if (m_iSignerCount == 0) {
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::getSignedEnvelopeByFile -> Can't not find signing certificate");
      return rc::CERT_NOT_FOUND;
    }
    // Same reuse as the text variant: the message is built on the first request only.
    if (!m_envelopeBuilt) {
      if (int r = startSignAndEncodeData()) return r;
      m_envelopeBuilt = true;
    }
    return writeDer("getSignedEnvelopeByFile", path);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeByFile -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::getSignedEnvelopeFileByPKCS11(const char* path) {
  try {
    if (m_puchResultDER == nullptr) {
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::getSignedEnvelopeStringByPKCS11 -> error during m_puchResultDER is null");
      return rc::OPERATION_ERROR;
    }
    return writeDer("getSignedEnvelopeByFile", path);
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::getSignedEnvelopeByFile -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CPKCS7SignatureClient::startSignAndEncodeData() {
  try {
    // The old message goes first, so a failed build leaves none.
    std::free(m_puchResultDER);
    m_puchResultDER = nullptr;
    m_iResultLength = 0;
    m_resultChecked = false;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(m_pchDataContent);
    // The signer keys are acquired on each of the two requests; the
    // provider keeps what it loaded, so the second costs little.
    CPKCS7MsgUtils encoder;
    int length = 0;
    // The first call, with a null output, only learns the length the message needs. The second
    // call fills the buffer and sets the real length.
    int code = encoder.encodeSignedData(m_ppchSignerCertificates, m_iSignerCount, data, m_dataContentLength, nullptr,
                                        &length, m_pdwCancelCodes, m_iCancelCodeCount, m_pdwWrongPasswordCodes,
                                        m_iWrongPasswordCodeCount);
    if (code != rc::OK) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::startSignAndEncodeData -> 1. %s", encoder.getErrorText());
      return code;
    }
    // At least one byte is allocated so a zero length still gives a buffer.
    unsigned char* der = static_cast<unsigned char*>(std::malloc(length > 0 ? static_cast<std::size_t>(length) : 1));
    if (der == nullptr) {
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::startSignAndEncodeData -> m_pchResult buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    code = encoder.encodeSignedData(m_ppchSignerCertificates, m_iSignerCount, data, m_dataContentLength, der, &length,
                                    m_pdwCancelCodes, m_iCancelCodeCount, m_pdwWrongPasswordCodes,
                                    m_iWrongPasswordCodeCount);
    if (code != rc::OK) {
      std::free(der);
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::startSignAndEncodeData -> 2. %s", encoder.getErrorText());
      return code;
    }
    m_puchResultDER = der;
    m_iResultLength = length;
    // A new message must pass checkEnvelope before it is handed out.
    m_resultChecked = false;
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::startSignAndEncodeData -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Settings

int CPKCS7SignatureClient::clearUserPIN() {
  // The next CryptoAPI login with PWDCatch sets or asks for the PIN again. The provider name is
  // not touched.
  std::memset(m_szPinState, 0, sizeof m_szPinState);
  std::strcpy(m_szPinState, NO_LOGIN_MARKER);
  return rc::OK;
}

int CPKCS7SignatureClient::setPKCS11LibName(const char* name) {
  try {
    if (name == nullptr || *name == '\0') {
      // A cleared provider no longer matches CAPI_PROVIDER, so signData and the envelope methods
      // take the PKCS #11 route with an empty name.
      if (!m_variant->emptyNameKeepsProvider) std::memset(m_szProvider, 0, sizeof m_szProvider);
      formatErrorText(m_szErrorText,
                      "CPKCS7SignatureClient::setPKCS11LibName -> pchPKCS11LibName can't be null or empty string");
      return rc::WRONG_PARAMETER;
    }
    // A name cut to fit would name another file: it is refused whole.
    const std::size_t field = m_variant->providerSize < PROVIDER_SIZE ? m_variant->providerSize : PROVIDER_SIZE;
    if (strnlen(name, field) >= field) {
      formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setPKCS11LibName -> pchPKCS11LibName too long");
      return rc::WRONG_PARAMETER;
    }
    std::memset(m_szProvider, 0, sizeof m_szProvider);
    std::strcpy(m_szProvider, name);
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CPKCS7SignatureClient::setPKCS11LibName -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

bool CPKCS7SignatureClient::isIllegalPIN(const char* pin) const {
  if (pin == nullptr || m_ppchIllegalPIN == nullptr) return false;
  // Exact byte comparison. Null entries are skipped.
  for (int i = 0; i < m_iIllegalPINCount; ++i)
    if (m_ppchIllegalPIN[i] != nullptr && std::strcmp(m_ppchIllegalPIN[i], pin) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// PIN hooks

int CPKCS7SignatureClient::setUILoginSmartCard(const char* /*certificate*/, char* pin) {
  try {
    if (pin == nullptr) {
      formatErrorText(m_szErrorText, "CXMLSignatureClient::setUILoginSmartCard -> pchPwd is NULL");
      return rc::WRONG_PARAMETER;
    }
    // The prompt goes to standard output and the PIN is read from standard input.
    std::fputs("\nPlease Input PIN:  ", stdout);
    std::fflush(stdout);
    pin[0] = '\0';
    // At most 127 bytes: the buffer's size less its NUL. A longer word is
    // refused, not cut: a cut PIN is a wrong guess the user never made.
    char typed[PIN_SIZE + 1] = {};
    // The width is one less than the size of typed, so the NUL always fits. End of input or a
    // failed read leaves an empty PIN, which is still returned as OK.
    if (std::scanf("%128s", typed) != 1) typed[0] = '\0';
    std::fputs("\n", stdout);
    std::fflush(stdout);
    const std::size_t n = std::strlen(typed);
    // The rest of an over-long word is drained so it is not read as the next PIN. For example,
    // with a 200-character word, scanf takes 128 characters and the loop eats the remaining 72.
    if (n >= PIN_SIZE) {
      int ch;
      while ((ch = std::getchar()) != EOF && ch != '\n' && ch != ' ' && ch != '\t') {
      }
      OPENSSL_cleanse(typed, sizeof typed);
      formatErrorText(m_szErrorText, "CXMLSignatureClient::setUILoginSmartCard -> PIN too long");
      return rc::WRONG_PARAMETER;
    }
    std::memcpy(pin, typed, n + 1);
    // The local copy is zeroed on success as well as on refusal.
    OPENSSL_cleanse(typed, sizeof typed);
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CXMLSignatureClient::setUILoginSmartCard -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}
