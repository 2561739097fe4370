// The AES-GCM backend on Windows: the system's cryptography API (CNG), bound at run time from bcrypt.dll so that
// the program needs no import library for it.
#ifdef _WIN32

#include "core/errors.h"
#include "core/secret_bytes.h"
#include "decrypt/encrypted_layout.h"
#include "decrypt/native_aes_gcm.h"

#include <windows.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

namespace ondrel {

namespace {

using NtStatus = LONG;
using CngHandle = void *;

using OpenAlgorithmProviderFn = NtStatus(WINAPI *)(CngHandle *algorithm, const wchar_t *algorithmId,
                                                   const wchar_t *implementation, ULONG flags);
using SetPropertyFn = NtStatus(WINAPI *)(CngHandle object, const wchar_t *property, UCHAR *input, ULONG inputBytes,
                                         ULONG flags);
using GenerateSymmetricKeyFn = NtStatus(WINAPI *)(CngHandle algorithm, CngHandle *key, UCHAR *keyObject,
                                                  ULONG keyObjectBytes, UCHAR *secret, ULONG secretBytes, ULONG flags);
using DecryptFn = NtStatus(WINAPI *)(CngHandle key, UCHAR *input, ULONG inputBytes, void *paddingInfo, UCHAR *iv,
                                     ULONG ivBytes, UCHAR *output, ULONG outputBytes, ULONG *resultBytes, ULONG flags);
using DestroyKeyFn = NtStatus(WINAPI *)(CngHandle key);
using CloseAlgorithmProviderFn = NtStatus(WINAPI *)(CngHandle algorithm, ULONG flags);

// The system's authenticated-cipher-mode record (version 1) that carries nonce and tag into a GCM decryption.
struct AuthInfo
{
    ULONG size = sizeof(AuthInfo);
    ULONG infoVersion = 1;
    UCHAR *nonce = nullptr;
    ULONG nonceBytes = 0;
    UCHAR *authData = nullptr;
    ULONG authDataBytes = 0;
    UCHAR *tag = nullptr;
    ULONG tagBytes = 0;
    UCHAR *macContext = nullptr;
    ULONG macContextBytes = 0;
    ULONG aadBytes = 0;
    ULONGLONG dataBytes = 0;
    ULONG flags = 0;
};
#ifdef _WIN64
static_assert(sizeof(AuthInfo) == 88, "AuthInfo must match the system's record");
#endif

constexpr ULONG authTagMismatch = 0xC000A002UL;

struct BcryptFunctions
{
    OpenAlgorithmProviderFn openAlgorithmProvider = nullptr;
    SetPropertyFn setProperty = nullptr;
    GenerateSymmetricKeyFn generateSymmetricKey = nullptr;
    DecryptFn decrypt = nullptr;
    DestroyKeyFn destroyKey = nullptr;
    CloseAlgorithmProviderFn closeAlgorithmProvider = nullptr;
};

template <typename Fn> Fn lookUp(HMODULE library, const char *name)
{
    const FARPROC address = GetProcAddress(library, name);
    if (address == nullptr) throw StateError(std::string("Windows CNG function missing: ") + name);
    // Through void(*)() because GCC warns about a direct cast between unrelated function pointer types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

BcryptFunctions bindBcrypt()
{
    // The library stays loaded for the life of the process: the bound functions are shared by every instance.
    const HMODULE library = LoadLibraryW(L"bcrypt.dll");
    if (library == nullptr) throw StateError("Windows CNG is not available (bcrypt.dll)");
    BcryptFunctions functions;
    functions.openAlgorithmProvider = lookUp<OpenAlgorithmProviderFn>(library, "BCryptOpenAlgorithmProvider");
    functions.setProperty = lookUp<SetPropertyFn>(library, "BCryptSetProperty");
    functions.generateSymmetricKey = lookUp<GenerateSymmetricKeyFn>(library, "BCryptGenerateSymmetricKey");
    functions.decrypt = lookUp<DecryptFn>(library, "BCryptDecrypt");
    functions.destroyKey = lookUp<DestroyKeyFn>(library, "BCryptDestroyKey");
    functions.closeAlgorithmProvider = lookUp<CloseAlgorithmProviderFn>(library, "BCryptCloseAlgorithmProvider");
    return functions;
}

// Bound once per process; a failed binding is tried again by the next instance.
const BcryptFunctions &bcrypt()
{
    static const BcryptFunctions functions = bindBcrypt();
    return functions;
}

void check(NtStatus status)
{
    if (status >= 0) return;
    char hex[8];
    const auto result = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(status), 16);
    throw StateError("Windows CNG failed: " + std::string(hex, result.ptr));
}

class Cng final : public AesGcmBackend
{
public:
    explicit Cng(std::span<const std::uint8_t> key) : functions(bcrypt())
    {
        try {
            check(functions.openAlgorithmProvider(&algorithm, L"AES", nullptr, 0));
            // The property value is the zero-terminated UTF-16 name, terminator included in its length.
            static constexpr wchar_t gcm[] = L"ChainingModeGCM";
            static_assert(sizeof gcm == 32);
            // SetProperty only reads its input; the declaration just lacks const.
            check(functions.setProperty(algorithm, L"ChainingMode",
                                        reinterpret_cast<UCHAR *>(const_cast<wchar_t *>(gcm)), sizeof gcm, 0));
            // A writable copy for the call, wiped by its destructor whatever the outcome.
            SecretBytes keyBuffer(key);
            check(functions.generateSymmetricKey(algorithm, &keyHandle, nullptr, 0, keyBuffer.data(),
                                                 static_cast<ULONG>(keyBuffer.size()), 0));
        } catch (...) {
            close();
            throw;
        }
    }

    ~Cng() override { close(); }

    void decrypt(std::span<const std::uint8_t> block, std::span<const std::uint8_t, 12> nonce,
                 std::span<std::uint8_t> plaintext) override
    {
        if (keyHandle == nullptr) throw StateError("Cipher closed");
        const std::size_t cipherBytes = block.size() - gcmTagBytes;
        if (cipherBytes > 0xFFFFFFFFU || plaintext.size() != cipherBytes)
            throw FormatError("Invalid AES-GCM block or nonce length");
        // CNG reads input, nonce and tag through non-const pointers but never writes them.
        UCHAR *input = const_cast<UCHAR *>(block.data());
        AuthInfo authInfo;
        authInfo.nonce = const_cast<UCHAR *>(nonce.data());
        authInfo.nonceBytes = static_cast<ULONG>(nonce.size());
        authInfo.tag = input + cipherBytes;
        authInfo.tagBytes = static_cast<ULONG>(gcmTagBytes);
        ULONG resultBytes = 0;
        const NtStatus status =
            functions.decrypt(keyHandle, input, static_cast<ULONG>(cipherBytes), &authInfo, nullptr, 0,
                              plaintext.data(), static_cast<ULONG>(cipherBytes), &resultBytes, 0);
        if (status >= 0 && resultBytes == cipherBytes) return;
        // Whatever the system wrote before failing is unauthenticated.
        wipeMemory(plaintext.data(), plaintext.size());
        if (static_cast<ULONG>(status) == authTagMismatch) throw AuthenticationError();
        check(status);
        throw StateError("Invalid decrypted length");
    }

    void close() noexcept override
    {
        if (keyHandle != nullptr) {
            functions.destroyKey(keyHandle);
            keyHandle = nullptr;
        }
        if (algorithm != nullptr) {
            functions.closeAlgorithmProvider(algorithm, 0);
            algorithm = nullptr;
        }
    }

private:
    const BcryptFunctions &functions;
    CngHandle algorithm = nullptr;
    CngHandle keyHandle = nullptr;
};

} // namespace

std::unique_ptr<AesGcmBackend> makeAesGcmBackend(std::span<const std::uint8_t> key)
{
    return std::make_unique<Cng>(key);
}

} // namespace ondrel

#endif
