// CMyCertContext: one certificate of the store with its display fields.
#include "signlib/MyCertContext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel.h"
#include "platform/locale.h"
#include "signlib/Base64.h"
#include "signlib/MathUtils.h"

namespace {
// The encoding pair given to every CryptoAPI call here that parses, finds or measures a
// certificate or name, so each is read as X.509 and PKCS #7 ASN.1.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Takes ownership of value and frees whatever the field held before. A null value leaves the field
// null. The destructor frees every field with free, so fields are set only through here and only
// with malloc/calloc text or null.
void replaceText(char*& field, char* value) {
  std::free(field);
  field = value;
}

// A copy of text[from, to) on the heap, or null.
char* copyRange(const char* from, const char* to) {
  // The caller keeps to at or after from. The copy is always NUL-terminated, so copying the range
  // [2, 5) of "O=Abc" gives the 3 bytes "Abc" in a 4-byte block.
  size_t n = static_cast<size_t>(to - from);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, from, n);
  out[n] = '\0';
  return out;
}

// Where the value of the first O= attribute begins in a MyNameType text, and
// where it ends (the next ',' that is not inside quotes). Null without one.
const char* findOrganisation(const char* name, const char** end) {
  // inQuotes follows quoting across the whole name, so an "O=" inside a quoted value is never
  // taken. rdnStart is true at the first character and right after an unquoted ',', ';' or blank,
  // so "CO=x" does not match. Because a blank counts, "C=X, O=Y" matches as well as "C=X,O=Y".
  bool inQuotes = false;
  bool rdnStart = true;
  for (const char* p = name; *p != '\0'; ++p) {
    // Only the first O= attribute is used. A later one is never reached, because this returns at
    // once.
    if (!inQuotes && rdnStart && p[0] == 'O' && p[1] == '=') {
      const char* v = p + 2;
      const char* q = v;
      bool quoted = false;
      // The value's end is the first comma outside quotes. Quotes are toggled but not removed, so
      // for CN=A,O="B, C",C=D the range is "B, C" with its quotes.
      for (; *q != '\0'; ++q) {
        if (*q == '"')
          quoted = !quoted;
        else if (*q == ',' && !quoted)
          break;
      }
      *end = q;
      return v;
    }
    if (*p == '"') inQuotes = !inQuotes;
    // This is set after the current character is looked at, so it describes the character that
    // comes next.
    rdnStart = !inQuotes && (*p == ',' || *p == ';' || *p == ' ');
  }
  return nullptr;
}
}  // namespace

// A null m_pCertContext means no certificate is held. Every setter checks it through
// requireContext and fails with OPERATION_ERROR until setCertContext has succeeded.
CMyCertContext::CMyCertContext() : m_ftNotBeforeLocal{}, m_ftNotAfterLocal{}, m_pCertContext(nullptr) {
  std::memset(m_szErrorText, 0, sizeof m_szErrorText);
}

// Releases this object's own reference to the context and each text field. Fields never filled
// must still be null for the frees to be harmless.
CMyCertContext::~CMyCertContext() {
  if (m_pCertContext != nullptr) CertFreeCertificateContext(m_pCertContext);
  std::free(m_info.serialNumber);
  std::free(m_info.issuerCN);
  std::free(m_info.notBefore);
  std::free(m_info.notAfter);
  std::free(m_info.subjectCN);
  std::free(m_info.certificate);
  std::free(m_info.issuer);
  std::free(m_info.subject);
  std::free(m_info.issuerOrg);
}

// Callers write if (int r = requireContext(...)) return r; so any result other than rc::OK stops
// them. A failure also leaves the error text naming the method.
int CMyCertContext::requireContext(const char* method) {
  if (m_pCertContext != nullptr) return rc::OK;
  formatErrorText(m_szErrorText, "CMyCertContext::%s -> please call setCertContext first", method);
  return rc::OPERATION_ERROR;
}

// Holds a new certificate and refills every field from it. With lookUpProvider or fromStore set,
// the context kept is the equal certificate found in the current user's MY store, not the
// caller's. The setters then run in a fixed order, and the first failure ends the chain and is
// returned. If the store step fails, no certificate is held and the fields keep their earlier
// text.
int CMyCertContext::setCertContext(PCCERT_CONTEXT pCertContext, bool lookUpProvider, bool fromStore) {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT incoming = nullptr;
  int result = rc::OK;
  try {
    if (pCertContext == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::setCertContext -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    // Take our own reference first: the caller may hand us the context we hold.
    incoming = CertDuplicateCertificateContext(pCertContext);
    if (m_pCertContext != nullptr) {
      CertFreeCertificateContext(m_pCertContext);
      m_pCertContext = nullptr;
    }
    // The provider fields belong to the certificate held before; they are
    // looked up again below when asked for.
    m_info.tokenType = 0;
    std::memset(m_info.providerName, 0, sizeof m_info.providerName);

    // With neither flag, the duplicate itself is kept. incoming is cleared so that the cleanup at
    // the end does not free it.
    if (!lookUpProvider && !fromStore) {
      m_pCertContext = incoming;
      incoming = nullptr;
    } else {
      store = CertOpenSystemStoreA(0, "MY");
      if (store == nullptr) {
        formatErrorText(m_szErrorText, "CMyCertContext::setCertContext -> error  0x%x durning CertOpenSystemStore",
                        GetLastError());
        result = rc::CRYPTO_ERROR;
      } else {
        // CERT_FIND_EXISTING looks for a certificate equal to incoming. The context found is a
        // separate reference owned here, so incoming is still freed below.
        m_pCertContext = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, incoming, nullptr);
        if (m_pCertContext == nullptr) {
          formatErrorText(m_szErrorText,
                          "CMyCertContext::setCertContext -> error 0x%x durning CertFindCertificateInStore",
                          GetLastError());
          result = rc::CRYPTO_ERROR;
        }
      }
    }
    // Each step runs only while result is still OK. Fields after a failing step keep their values
    // from the previous certificate. setTokenType runs only when provider lookup was asked for.
    if (result == rc::OK) result = setIssuer();
    if (result == rc::OK) result = setSubject();
    if (result == rc::OK) result = setSerialNumber();
    if (result == rc::OK) result = setBefore();
    if (result == rc::OK) result = setAfter();
    if (result == rc::OK) result = setVersion();
    if (result == rc::OK) result = setKeyUsage();
    if (result == rc::OK) result = getCertificate();
    if (result == rc::OK && lookUpProvider) result = setTokenType();
    if (result == rc::OK) result = setPublicKeyLength();
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::setCertContext -> unknown error");
    result = rc::UNKNOWN_ERROR;
  }
  // incoming is still set here on the store path, on early failures and after exceptions, so the
  // caller's context gains no lasting reference. The store is closed on every path.
  if (incoming != nullptr) CertFreeCertificateContext(incoming);
  if (store != nullptr) CertCloseStore(store, 0);
  return result;
}

int CMyCertContext::setCertContext(const char* pchBase64Cert, bool lookUpProvider, bool fromStore) {
  unsigned char* der = nullptr;
  PCCERT_CONTEXT temp = nullptr;
  int result;
  try {
    if (pchBase64Cert == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::setCertContext -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    // n goes in as the text length and comes back from base64Decode as the decoded byte count used
    // just below.
    int n = static_cast<int>(std::strlen(pchBase64Cert));
    der = base64Decode(pchBase64Cert, &n);
    // When decoding fails, der is null and the length passed is 0, so creation fails and
    // OPERATION_ERROR is returned.
    temp = CertCreateCertificateContext(kEncoding, der, der != nullptr ? static_cast<DWORD>(n) : 0);
    if (temp == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::setCertContext -> error %x durning CertCreateCertificateContext",
                      GetLastError());
      result = rc::OPERATION_ERROR;
    } else {
      // The inner overload duplicates temp for itself, so temp is freed below whatever it returns.
      result = setCertContext(temp, lookUpProvider, fromStore);
    }
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::setCertContext -> unknown error");
    result = rc::UNKNOWN_ERROR;
  }
  if (temp != nullptr) CertFreeCertificateContext(temp);
  std::free(der);
  return result;
}

int CMyCertContext::IsCertExpired() {
  try {
    if (m_pCertContext == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::IsCertExpired -> please call setCertContext first");
      return rc::OPERATION_ERROR;
    }
    // With a null time, the check compares against the current time and returns nonzero both
    // before NotBefore and after NotAfter. A certificate that is not yet valid is therefore also
    // reported as CERT_EXPIRED.
    return CertVerifyTimeValidity(nullptr, m_pCertContext->pCertInfo) != 0 ? rc::CERT_EXPIRED : rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::IsCertExpired -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CMyCertContext::getCertificate() {
  try {
    if (int r = requireContext("getCertificate")) return r;
    // Base64 of the certificate's whole DER encoding. It replaces any text held before only once
    // encoding succeeds.
    char* text = base64Encode(m_pCertContext->pbCertEncoded, static_cast<int>(m_pCertContext->cbCertEncoded));
    if (text == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::getCertificate -> Certificate buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    replaceText(m_info.certificate, text);
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::getCertificate -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// Stores the serial number as hexadecimal text, most significant byte first. For example, the blob
// bytes 01 02 AB are reversed to AB 02 01, and the text is those six digits in that order.
int CMyCertContext::setSerialNumber() {
  unsigned char* reversed = nullptr;
  char* text = nullptr;
  try {
    if (int r = requireContext("setSerialNumber")) return r;
    const CRYPT_INTEGER_BLOB& serial = m_pCertContext->pCertInfo->SerialNumber;
    // The blob holds the content octets least significant first; the text
    // shows them most significant first, two digits a byte, sized 2n + 1
    // whatever the serial's length.
    reversed = static_cast<unsigned char*>(std::malloc(serial.cbData + 1));
    if (reversed == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::setSerialNumber -> Convert buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    CMathUtils::SwapByte(serial.pbData, serial.cbData, reversed);
    text = static_cast<char*>(std::calloc(2 * static_cast<size_t>(serial.cbData) + 1, 1));
    if (text == nullptr) {
      std::free(reversed);
      formatErrorText(m_szErrorText, "CMyCertContext::setSerialNumber -> SerialNumber buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    std::size_t written = 0;
    if (int r = Binary2Ascii(reversed, serial.cbData, text, &written)) {
      std::free(reversed);
      std::free(text);
      formatErrorText(m_szErrorText, "CMyCertContext::setSerialNumber -> error %d during Binary2Ascii.error:%s", r,
                      Binary2AsciiErrorText());
      return rc::OPERATION_ERROR;
    }
    // Ends the text at the length Binary2Ascii reports, inside the 2n + 1 bytes calloc zeroed.
    text[written] = '\0';
    std::free(reversed);
    replaceText(m_info.serialNumber, text);
    return rc::OK;
  } catch (...) {
    std::free(reversed);
    std::free(text);
    formatErrorText(m_szErrorText, "CMyCertContext::setSerialNumber -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CMyCertContext::setIssuer() { return setName(true); }
int CMyCertContext::setSubject() { return setName(false); }

// Fills the issuer or subject fields. The name's comma form is fetched with a size call and then a
// fill call. It is turned into MyNameType by a size call and a fill call of covX500ToMyNameType.
// The simple display name is fetched the same way. For the issuer, the first O= value is also
// taken. cleanup frees every local on failure.
int CMyCertContext::setName(bool issuer) {
  const char* method = issuer ? "setIssuer" : "setSubject";
  char* x500 = nullptr;
  char* own = nullptr;
  char* cn = nullptr;
  char* org = nullptr;
  auto cleanup = [&] {
    std::free(x500);
    std::free(own);
    std::free(cn);
    std::free(org);
  };
  try {
    if (int r = requireContext(method)) return r;
    CERT_NAME_BLOB* blob = issuer ? &m_pCertContext->pCertInfo->Issuer : &m_pCertContext->pCertInfo->Subject;
    // The size CertNameToStrA returns counts the terminating NUL. The extra zeroed byte keeps the
    // text terminated even if the second call writes less.
    DWORD n = CertNameToStrA(kEncoding, blob, kNameStrComma, nullptr, 0);
    x500 = static_cast<char*>(std::calloc(n + 1, 1));
    if (x500 == nullptr) {
      formatErrorText(m_szErrorText,
                      issuer ? "CMyCertContext::setIssuer -> Issuer(X500) buffer memory allocation failed"
                             : "CMyCertContext::setSubject -> Subject(X500) buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    CertNameToStrA(kEncoding, blob, kNameStrComma, x500, n);

    int x500Len = static_cast<int>(std::strlen(x500));
    int ownLen = 0;
    // The first call has no destination, so it only reports the size needed, NUL included, in
    // ownLen.
    if (int r = covX500ToMyNameType(x500, x500Len, nullptr, &ownLen)) {
      cleanup();
      return r;
    }
    own = static_cast<char*>(std::calloc(static_cast<size_t>(ownLen) + 1, 1));
    if (own == nullptr) {
      cleanup();
      formatErrorText(m_szErrorText,
                      issuer ? "CMyCertContext::setIssuer -> Issuer(NonX500) buffer memory allocation failed"
                             : "CMyCertContext::setSubject -> Subject(NonX500) buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    if (int r = covX500ToMyNameType(x500, x500Len, own, &ownLen)) {
      cleanup();
      return r;
    }

    DWORD flags = issuer ? CERT_NAME_ISSUER_FLAG : 0;
    // CERT_NAME_ISSUER_FLAG switches the display name from the subject to the issuer. The length
    // returned includes the NUL.
    DWORD cnLen = CertGetNameStringA(m_pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    cn = static_cast<char*>(std::calloc(cnLen + 1, 1));
    if (cn == nullptr) {
      cleanup();
      formatErrorText(m_szErrorText, issuer
                                         ? "CMyCertContext::setIssuer -> Issuer_CN buffer memory allocation failed"
                                         : "CMyCertContext::setIssuer -> Subject_CN buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    CertGetNameStringA(m_pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, cn, cnLen);

    if (issuer) {
      const char* end = nullptr;
      // Without an O= attribute, org stays null, and issuerOrg is then set to null rather than
      // keeping an older value.
      if (const char* value = findOrganisation(own, &end)) {
        org = copyRange(value, end);
        if (org == nullptr) {
          cleanup();
          formatErrorText(m_szErrorText,
                          "CMyCertContext::setIssuer -> Issuer(NonX500) buffer memory allocation failed");
          return rc::OUT_OF_MEMORY;
        }
      }
    }
    // Only x500 is freed here. own, cn and org pass to m_info, and the locals are cleared so no
    // path frees them again.
    std::free(x500);
    x500 = nullptr;
    if (issuer) {
      replaceText(m_info.issuer, own);
      replaceText(m_info.issuerCN, cn);
      replaceText(m_info.issuerOrg, org);
    } else {
      replaceText(m_info.subject, own);
      replaceText(m_info.subjectCN, cn);
    }
    own = cn = org = nullptr;
    return rc::OK;
  } catch (...) {
    cleanup();
    formatErrorText(m_szErrorText, "CMyCertContext::%s -> unknown error", method);
    return rc::UNKNOWN_ERROR;
  }
}

int CMyCertContext::setBefore() { return setDate(true); }
int CMyCertContext::setAfter() { return setDate(false); }

// Converts NotBefore or NotAfter from UTC to local time. It keeps that FILETIME and stores it as
// fourteen digits, year first, then month, day, hour, minute and second, each padded with zeros. A
// failed conversion leaves both fields unchanged.
int CMyCertContext::setDate(bool before) {
  const char* method = before ? "setBefore" : "setAfter";
  try {
    if (int r = requireContext(method)) return r;
    const FILETIME& utc = before ? m_pCertContext->pCertInfo->NotBefore : m_pCertContext->pCertInfo->NotAfter;
    FILETIME local{};
    if (!FileTimeToLocalFileTime(&utc, &local)) {
      formatErrorText(m_szErrorText, "CMyCertContext::%s -> error %d durning FileTimeToLocalFileTime", method,
                      static_cast<int>(GetLastError()));
      return rc::OPERATION_ERROR;
    }
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&local, &st)) {
      formatErrorText(m_szErrorText, "CMyCertContext::%s -> error %d durning FileTimeToSystemTime", method,
                      static_cast<int>(GetLastError()));
      return rc::OPERATION_ERROR;
    }
    // 14 digits; room for any field value all the same.
    constexpr size_t kSize = 32;
    char* text = static_cast<char*>(std::malloc(kSize));
    if (text == nullptr) {
      formatErrorText(m_szErrorText, before ? "CMyCertContext::setBefore -> Before time buffer memory allocation failed"
                                            : "CMyCertContext::setAfter -> After time buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    std::snprintf(text, kSize, "%04d%02d%02d%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                  st.wSecond);
    if (before) {
      m_ftNotBeforeLocal = local;
      replaceText(m_info.notBefore, text);
    } else {
      m_ftNotAfterLocal = local;
      replaceText(m_info.notAfter, text);
    }
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::%s -> unknown error", method);
    return rc::UNKNOWN_ERROR;
  }
}

int CMyCertContext::setVersion() {
  try {
    if (int r = requireContext("setVersion")) return r;
    m_info.version = static_cast<int>(m_pCertContext->pCertInfo->dwVersion);
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::setVersion -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// Sets keyUsage from the first byte of the key-usage bits. Without the extension it is 0. Without
// key encipherment it is 1 for digital signature, else 0. With key encipherment it is 1 only
// alongside signature and with neither data encipherment nor key agreement, else 2. For example,
// signature plus key encipherment gives 1, key encipherment alone gives 2, and adding data
// encipherment gives 2.
int CMyCertContext::setKeyUsage() {
  try {
    if (int r = requireContext("setKeyUsage")) return r;
    BYTE usage = 0;
    // This returns false when the certificate has no key-usage extension, which is taken as no
    // usage and not as an error.
    if (!CertGetIntendedKeyUsage(kEncoding, m_pCertContext->pCertInfo, &usage, 1)) {
      m_info.keyUsage = 0;  // no key-usage extension
      return rc::OK;
    }
    bool sign = (usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
    bool keyEnc = (usage & CERT_KEY_ENCIPHERMENT_KEY_USAGE) != 0;
    bool dataEnc = (usage & CERT_DATA_ENCIPHERMENT_KEY_USAGE) != 0;
    bool agree = (usage & CERT_KEY_AGREEMENT_KEY_USAGE) != 0;
    if (!keyEnc)
      m_info.keyUsage = sign ? 1 : 0;
    else
      m_info.keyUsage = (!sign || dataEnc || agree) ? 2 : 1;
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::setKeyUsage -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// Looks for the certificate's private key without any user interface. A key that cannot be
// reached, or a provider name that cannot be read, gives tokenType 1 and still returns OK, with
// the reason left in the error text. tokenType is 2 only when the provider's name contains the
// literal searched for below.
int CMyCertContext::setTokenType() {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  BOOL callerFree = FALSE;
  try {
    if (int r = requireContext("setTokenType")) return r;
    std::memset(m_info.providerName, 0, sizeof m_info.providerName);
    DWORD keySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(m_pCertContext, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &keySpec,
                                           &callerFree)) {
      formatErrorText(m_szErrorText,
                      "CMyCertContext::setTokenType -> error 0x%x during CryptAcquireCertificatePrivateKey",
                      GetLastError());
      m_info.tokenType = 1;
      return rc::OK;
    }
    // Zeroed and of providerName's exact size, so the copy below always fits and stays terminated,
    // since the last byte is forced to NUL.
    char name[sizeof m_info.providerName] = {};
    DWORD len = sizeof name;
    if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0)) {
      formatErrorText(m_szErrorText, "CMyCertContext::setTokenType -> error 0x%x during CryptGetProvParam",
                      GetLastError());
      m_info.tokenType = 1;
    } else {
      name[sizeof name - 1] = '\0';
      std::memcpy(m_info.providerName, name, sizeof name);
      m_info.tokenType = std::strstr(name, "Microsoft") != nullptr ? 2 : 1;
    }
    // callerFree says whether the handle belongs to this code. A handle the system keeps for the
    // certificate is not released.
    if (callerFree) CryptReleaseContext(prov, 0);
    return rc::OK;
  } catch (...) {
    if (callerFree && prov != 0) CryptReleaseContext(prov, 0);
    formatErrorText(m_szErrorText, "CMyCertContext::setTokenType -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

int CMyCertContext::setPublicKeyLength() {
  try {
    if (int r = requireContext("getCertificate")) return r;
    // The key length in bits as CertGetPublicKeyLength reports it. That call gives 0 when it
    // cannot measure the key, and 0 is stored without an error.
    m_info.publicKeyLength =
        static_cast<int>(CertGetPublicKeyLength(kEncoding, &m_pCertContext->pCertInfo->SubjectPublicKeyInfo));
    return rc::OK;
  } catch (...) {
    formatErrorText(m_szErrorText, "CMyCertContext::getCertificate -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// Turns the comma form into MyNameType by dropping the blank after each comma. With a null
// pchDest, only *piDestLen is set to the size needed, NUL included. Otherwise *piDestLen must be
// at least that size. A negative iX500Len means the text runs to its NUL; otherwise at most that
// many characters are read. For example, "CN=A, O=B" (9 characters) becomes "CN=A,O=B" and needs
// 9.
int CMyCertContext::covX500ToMyNameType(const char* pchX500, int iX500Len, char* pchDest, int* piDestLen) {
  char* source = nullptr;
  char* joined = nullptr;
  try {
    if (pchX500 == nullptr || piDestLen == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::covX500ToMyNameType -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    size_t len = iX500Len < 0 ? std::strlen(pchX500) : strnlen(pchX500, static_cast<size_t>(iX500Len));
    source = copyRange(pchX500, pchX500 + len);
    if (source == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::covX500ToMyNameType -> (1) temp buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    // The join only removes characters, so len + 1 always holds the result.
    joined = static_cast<char*>(std::malloc(len + 1));
    if (joined == nullptr) {
      std::free(source);
      formatErrorText(m_szErrorText, "CMyCertContext::covX500ToMyNameType -> (2) temp buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    // Each ", " becomes ",".
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
      joined[out++] = source[i];
      // Only one blank after each comma is skipped: ",  x" keeps a blank. Commas inside quoted
      // values are joined too.
      if (source[i] == ',' && i + 1 < len && source[i + 1] == ' ') ++i;
    }
    joined[out] = '\0';
    int needed = static_cast<int>(out + 1);
    int result = rc::OK;
    if (pchDest == nullptr) {
      *piDestLen = needed;
    } else if (*piDestLen < needed) {
      formatErrorText(m_szErrorText,
                      "CMyCertContext::covX500ToMyNameType -> destination buffer size %d < %d is not enough ",
                      *piDestLen, needed);
      result = rc::WRONG_PARAMETER;
    } else {
      std::memcpy(pchDest, joined, static_cast<size_t>(needed));
    }
    std::free(source);
    std::free(joined);
    return result;
  } catch (...) {
    std::free(source);
    std::free(joined);
    formatErrorText(m_szErrorText, "CMyCertContext::covX500ToMyNameType -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// The reverse of the conversion above. The separator is ';' when the text holds one anywhere, else
// ','. A blank is added after each separator not already followed by one, a trailing separator
// included. pdwStrType gets the matching name-string style. For example, "CN=A,O=B" becomes "CN=A,
// O=B" and needs 10.
int CMyCertContext::covMyNameTypeToX500(const char* pchMyName, int iMyNameLen, char* pchDest, int* piDestLen,
                                        DWORD* pdwStrType) {
  char* source = nullptr;
  char* spaced = nullptr;
  try {
    if (pchMyName == nullptr || piDestLen == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::covMyNameTypeToX500 -> parameter error");
      return rc::WRONG_PARAMETER;
    }
    size_t len = iMyNameLen < 0 ? std::strlen(pchMyName) : strnlen(pchMyName, static_cast<size_t>(iMyNameLen));
    source = copyRange(pchMyName, pchMyName + len);
    if (source == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::covMyNameTypeToX500 -> (1) temp buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    const bool semicolon = std::strchr(source, ';') != nullptr;
    const char sep = semicolon ? ';' : ',';
    if (pdwStrType != nullptr) *pdwStrType = semicolon ? kNameStrSemicolon : kNameStrComma;
    // Twice the length plus the NUL covers the worst case, where every character is a separator.
    spaced = static_cast<char*>(std::malloc(2 * len + 1));
    if (spaced == nullptr) {
      std::free(source);
      formatErrorText(m_szErrorText, "CMyCertContext::covMyNameTypeToX500 -> (2) temp buffer memory allocation failed");
      return rc::OUT_OF_MEMORY;
    }
    // A blank after each separator that has none.
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
      spaced[out++] = source[i];
      if (source[i] == sep && (i + 1 >= len || source[i + 1] != ' ')) spaced[out++] = ' ';
    }
    spaced[out] = '\0';
    int needed = static_cast<int>(out + 1);
    int result = rc::OK;
    if (pchDest == nullptr) {
      *piDestLen = needed;
    } else if (*piDestLen < needed) {
      formatErrorText(m_szErrorText,
                      "CMyCertContext::covMyNameTypeToX500 -> destination buffer size %d < %d is not enough ",
                      *piDestLen, needed);
      result = rc::WRONG_PARAMETER;
    } else {
      std::memcpy(pchDest, spaced, static_cast<size_t>(needed));
    }
    std::free(source);
    std::free(spaced);
    return result;
  } catch (...) {
    std::free(source);
    std::free(spaced);
    formatErrorText(m_szErrorText, "CMyCertContext::covMyNameTypeToX500 -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Diagnostic dump of a name, and a context from Base64 text

namespace {
// A value as 8-bit text of the ANSI code page: UTF-16 values (BMPString and
// UTF8String, as the name decoder gives them) are converted, UniversalString
// values taken as code points, others are their bytes.
std::string valueText(const CERT_RDN_ATTR& a) {
  // An absent or empty value gives empty text.
  const CERT_RDN_VALUE_BLOB& v = a.Value;
  if (v.pbData == nullptr || v.cbData == 0) return std::string();
  std::u16string wide;
  if (a.dwValueType == CERT_RDN_BMP_STRING || a.dwValueType == CERT_RDN_UTF8_STRING) {
    // Bytes are read in pairs, low byte first. A trailing odd byte is dropped.
    for (DWORD i = 0; i + 1 < v.cbData; i += 2)
      wide.push_back(static_cast<char16_t>(v.pbData[i] | (v.pbData[i + 1] << 8)));
  } else if (a.dwValueType == CERT_RDN_UNIVERSAL_STRING) {
    for (DWORD i = 0; i + 3 < v.cbData; i += 4) {
      uint32_t c = v.pbData[i] | (v.pbData[i + 1] << 8) | (v.pbData[i + 2] << 16) |
                   (static_cast<uint32_t>(v.pbData[i + 3]) << 24);
      // Code points above the 16-bit range become a surrogate pair. For example, 0x1F600 less
      // 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. Values above
      // 0x10FFFF become 0xFFFD.
      if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        wide.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        wide.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        wide.push_back(static_cast<char16_t>(c <= 0xFFFF ? c : 0xFFFD));
      }
    }
  } else {
    return std::string(reinterpret_cast<const char*>(v.pbData), v.cbData);
  }
  if (wide.empty()) return std::string();
  // The first call measures the converted text and the second fills a string of that exact size.
  // If conversion fails, the result is empty.
  int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.data()), static_cast<int>(wide.size()), nullptr,
                              0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.data()), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}
}  // namespace

// Appends one block per call between two rule lines, with a "Value Type" line and a labelled value
// for each attribute of each RDN. CN, C, O and OU get their short labels; any other attribute is
// shown as OID. and its object identifier. The result is -1 only when the file cannot be opened.
// Later failures are written into the file and returned as rc codes.
int CMyCertContext::extractCertNameBlob(const CERT_NAME_BLOB* name, const char* path) {
  FILE* f = nullptr;
  BYTE* decoded = nullptr;
  try {
    // A diagnostic dump for the library's own callers: no page names this
    // file, so the path is the caller's own and not a page's.
    f = path != nullptr ? std::fopen(path, "a+") : nullptr;
    if (f == nullptr) return -1;
    std::fputs("==================================\n", f);
    DWORD size = 0;
    // A size-only decode. For a null name, the line written gives E_INVALIDARG, since no CryptoAPI
    // call has set an error.
    if (name == nullptr || !CryptDecodeObject(kEncoding, CRYPT_X509_NAME, name->pbData, name->cbData,
                                              CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size)) {
      std::fprintf(f, "CMyCertContext::extractCertNameBlob -> error %x durning CryptDecodeObject1\n",
                   name == nullptr ? static_cast<unsigned>(E_INVALIDARG) : static_cast<unsigned>(GetLastError()));
      std::fclose(f);
      f = nullptr;
      return rc::CRYPTO_ERROR;
    }
    decoded = static_cast<BYTE*>(std::malloc(size));
    if (decoded == nullptr) {
      std::fputs("CMyCertContext::extractCertNameBlob -> Decode buffer memory allocation failed\n", f);
      std::fclose(f);
      f = nullptr;
      return rc::OUT_OF_MEMORY;
    }
    // CRYPT_DECODE_NOCOPY_FLAG lets the decoded structure point into name->pbData, so that blob is
    // read until the loop ends.
    if (!CryptDecodeObject(kEncoding, CRYPT_X509_NAME, name->pbData, name->cbData, CRYPT_DECODE_NOCOPY_FLAG, decoded,
                           &size)) {
      std::fprintf(f, "CMyCertContext::extractCertNameBlob -> error %x durning CryptDecodeObject2\n",
                   static_cast<unsigned>(GetLastError()));
      std::free(decoded);
      decoded = nullptr;
      std::fclose(f);
      f = nullptr;
      return rc::CRYPTO_ERROR;
    }
    const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(decoded);
    for (DWORD r = 0; r < info->cRDN; ++r) {
      for (DWORD k = 0; k < info->rgRDN[r].cRDNAttr; ++k) {
        const CERT_RDN_ATTR& a = info->rgRDN[r].rgRDNAttr[k];
        std::fprintf(f, "Value Type = %d \n", static_cast<int>(a.dwValueType));
        // Each value with its own length: it need not end in a NUL, and may hold one.
        const std::string v = valueText(a);
        const int n = static_cast<int>(v.size());
        if (std::strcmp(a.pszObjId, szOID_COMMON_NAME) == 0)
          std::fprintf(f, "CN = %.*s \n", n, v.data());
        else if (std::strcmp(a.pszObjId, szOID_COUNTRY_NAME) == 0)
          std::fprintf(f, "C = %.*s\n", n, v.data());
        else if (std::strcmp(a.pszObjId, szOID_ORGANIZATION_NAME) == 0)
          std::fprintf(f, "O = %.*s\n", n, v.data());
        else if (std::strcmp(a.pszObjId, szOID_ORGANIZATIONAL_UNIT_NAME) == 0)
          std::fprintf(f, "OU = %.*s\n", n, v.data());
        else
          std::fprintf(f, "OID.%s = %.*s\n", a.pszObjId, n, v.data());
      }
    }
    std::fputs("==================================\n", f);
    std::free(decoded);
    decoded = nullptr;
    std::fclose(f);
    f = nullptr;
    return rc::OK;
  } catch (...) {
    std::free(decoded);
    if (f != nullptr) {
      std::fputs("CMyCertContext::extractCertNameBlob -> unknown error\n", f);
      std::fclose(f);
    }
    return rc::UNKNOWN_ERROR;
  }
}

// Makes a new context from Base64 text for the caller, who then owns it. *pCertContext must start
// null, so a context already held there is never overwritten. It is set only on success.
int CMyCertContext::b64Cert_2_CertContext(const char* pchCertB64, PCCERT_CONTEXT* pCertContext) {
  unsigned char* der = nullptr;
  try {
    if (pchCertB64 == nullptr) {
      formatErrorText(m_szErrorText, "CMyCertContext::b64Cert_2_CertContext -> parameter error(pchCertB64)");
      return rc::WRONG_PARAMETER;
    }
    if (pCertContext == nullptr || *pCertContext != nullptr) {
      formatErrorText(m_szErrorText,
                      "CMyCertContext::b64Cert_2_CertContext -> parameter error(pCertContext should be null)");
      return rc::WRONG_PARAMETER;
    }
    int n = static_cast<int>(std::strlen(pchCertB64));
    der = base64Decode(pchCertB64, &n);
    PCCERT_CONTEXT made =
        der != nullptr ? CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(n)) : nullptr;
    if (made == nullptr) {
      formatErrorText(m_szErrorText,
                      "CMyCertContext::b64Cert_2_CertContext -> error %x durning CertCreateCertificateContext",
                      der != nullptr ? GetLastError() : static_cast<DWORD>(CRYPT_E_ASN1_EOD));
      std::free(der);
      return rc::OPERATION_ERROR;
    }
    // The decoded bytes are freed on both paths. The context keeps its own copy of the encoding.
    std::free(der);
    *pCertContext = made;
    return rc::OK;
  } catch (...) {
    std::free(der);
    formatErrorText(m_szErrorText, "CMyCertContext::b64Cert_2_CertContext -> unknown error");
    return rc::UNKNOWN_ERROR;
  }
}
