// Block layout and block decryptor. The input is read as
//   8 bytes   a file length (big-endian) whose block layout is checked,
//   1 byte    key length: 16 below 0xe0, else the byte minus 0xe0 (0 to 31, wrong lengths included),
//   1 byte    nonce length, chosen the same way,
//   then the key, the nonce and, for the rest, the block (ciphertext followed by its tag).
// Only a FormatError for a bad length, an AuthenticationError, or the block's true plaintext may come out.

#include "core/errors.h"
#include "core/secret_bytes.h"
#include "decrypt/encrypted_layout.h"
#include "decrypt/native_aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace ondrel;

// Aborts rather than throws, so none of the handlers in checkDecrypt can mistake a broken rule for
// an error of the decryptor.
void require(bool condition, const char *what)
{
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// 224 of the 256 selector values give the usual length. The others give it directly: 0xe0 is 0,
// 0xec is 12 and 0xff is 31.
std::size_t chosenLength(std::uint8_t selector, std::size_t usual)
{
    return selector < 0xe0 ? usual : static_cast<std::size_t>(selector - 0xe0);
}

void checkLayout(std::uint64_t fileBytes)
{
    const std::uint64_t full = fileBytes / fullBlockBytes;
    const std::uint64_t rest = fileBytes % fullBlockBytes;
    // A rest no longer than a tag would carry no plaintext. The limit on full lets 0xFFFFFFFF full
    // blocks be followed by a shorter one, 2^32 in all, so the last index still fits in 32 bits;
    // 2^32 full blocks are refused.
    const bool valid = fileBytes > 0 && (rest == 0 || rest > gcmTagBytes) && full <= 0xFFFFFFFFULL;
    const auto layout = EncryptedFileLayout::of(fileBytes);
    require(layout.has_value() == valid, "a layout exactly for the lengths the format allows");
    if (!layout) return;

    require(layout->fileBytes == fileBytes, "layout keeps the length");
    require(layout->blockCount == full + (rest > 0 ? 1 : 0), "block count");
    require(layout->blockCount >= 1 && layout->blockCount <= 0x100000000ULL, "1 to 2^32 blocks");
    require(layout->plaintextBytes == fileBytes - gcmTagBytes * layout->blockCount, "one tag per block");

    // Every block but the last is full and the last holds 1 to 1048576 plaintext bytes, so the blocks add up to
    // the file; checked at both ends instead of over up to 2^32 blocks.
    const std::uint64_t last = layout->blockCount - 1;
    // With a single block the first is also the last and takes the whole file.
    require(layout->blockBytes(0) == (last == 0 ? fileBytes : fullBlockBytes), "first block");
    // last is unsigned, so last - 1 would wrap for a file of one block.
    if (last > 0) {
        require(layout->blockBytes(last - 1) == fullBlockBytes, "blocks before the last are full");
        require(EncryptedFileLayout::blockOffset(last - 1) + fullBlockBytes == EncryptedFileLayout::blockOffset(last),
                "blocks follow each other");
    }
    const std::uint64_t lastBytes = layout->blockBytes(last);
    require(lastBytes > gcmTagBytes && lastBytes <= fullBlockBytes, "last block carries 1 to 1048576 bytes");
    require(EncryptedFileLayout::blockOffset(last) + lastBytes == fileBytes, "blocks sum to the file length");
    require(layout->blockBytes(layout->blockCount) == 0, "nothing past the last block");
}

void checkNonce(std::span<const std::uint8_t, ivBytes> iv, std::uint32_t index)
{
    const GcmNonce nonce = blockNonce(iv, index);
    require(std::equal(iv.begin(), iv.begin() + 8, nonce.begin()), "nonce starts with the IV's first 8 bytes");
    // Index 0x01020304 must give the bytes 01 02 03 04.
    require(nonce[8] == (index >> 24) && nonce[9] == ((index >> 16) & 0xff) && nonce[10] == ((index >> 8) & 0xff) &&
                nonce[11] == (index & 0xff),
            "nonce ends with the block index, big-endian");
}

// Lets unique_ptr release the OpenSSL context on each way out of the scope.
struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// Encrypts the plaintext again with OpenSSL directly: it must give back the very block that was decrypted.
void checkRoundTrip(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> block)
{
    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> sealed(plaintext.size() + gcmTagBytes);
    int produced = 0;
    int finalBytes = 0;
    // OpenSSL gets the key and nonce as bare pointers and reads 16 and 12 bytes, so the caller
    // must have checked both lengths. The chain stops at the first failure, a null context
    // included. The tag exists only after the final step and is written behind the ciphertext, as
    // in the block.
    require(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                EVP_EncryptUpdate(ctx.get(), sealed.data(), &produced, plaintext.data(),
                                  static_cast<int>(plaintext.size())) == 1 &&
                EVP_EncryptFinal_ex(ctx.get(), sealed.data() + produced, &finalBytes) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagBytes),
                                    sealed.data() + plaintext.size()) == 1,
            "OpenSSL encrypts");
    // The form with four iterators compares the lengths as well as the bytes.
    require(std::equal(sealed.begin(), sealed.end(), block.begin(), block.end()), "plaintext is the block's own");
}

// Runs the same key, nonce and block through decrypt, through decryptInto with a used buffer, and
// through a closed cipher. The first result is kept in outcome and sets what the second must do.
void checkDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> block)
{
    std::unique_ptr<NativeAesGcm> cipher;
    try {
        cipher = std::make_unique<NativeAesGcm>(key);
    } catch (const FormatError &) {
        require(key.size() != contentKeyBytes, "a 16-byte key is accepted");
        return;
    }
    require(key.size() == contentKeyBytes, "only a 16-byte key is accepted");

    // A block of exactly one tag counts as a bad length, since its plaintext would be empty.
    const bool lengthsValid = block.size() > gcmTagBytes && nonce.size() == gcmNonceBytes;
    enum class Outcome { plaintext, authentication, format };
    Outcome outcome = Outcome::plaintext;
    SecretBytes plaintext;
    try {
        plaintext = cipher->decrypt(block, nonce);
        // Must come before checkRoundTrip, which hands the nonce to OpenSSL without its length.
        require(lengthsValid, "bad lengths are refused");
        require(plaintext.size() == block.size() - gcmTagBytes, "plaintext is the block less its tag");
        checkRoundTrip(key, nonce, plaintext.span(), block);
    } catch (const AuthenticationError &) {
        require(lengthsValid, "bad lengths are refused before the cipher runs");
        outcome = Outcome::authentication;
    } catch (const FormatError &) {
        require(!lengthsValid, "valid lengths are not refused");
        outcome = Outcome::format;
    }

    // A buffer reused from an earlier block gets the same result, and keeps nothing of that block on failure.
    const std::array<std::uint8_t, 40> stale{0xa5};
    // Starts out non-empty, so that finding it empty after a failure shows that decryptInto
    // cleared it.
    SecretBytes reused{std::span<const std::uint8_t>(stale)};
    try {
        cipher->decryptInto(block, nonce, reused);
        require(outcome == Outcome::plaintext && reused == plaintext, "reused buffer gets the same plaintext");
    } catch (const AuthenticationError &) {
        require(outcome == Outcome::authentication && reused.empty(), "reused buffer emptied on a wrong tag");
    } catch (const FormatError &) {
        require(outcome == Outcome::format && reused.empty(), "reused buffer emptied on bad lengths");
    }

    cipher->close();
    // The second call checks that closing twice does no harm.
    cipher->close();
    // Filled again because a failed decryptInto has left it empty, and the check below would then
    // prove nothing.
    reused = SecretBytes{std::span<const std::uint8_t>(stale)};
    try {
        cipher->decryptInto(block, nonce, reused);
        // Bad lengths must end in a StateError here too: a FormatError has no handler at this
        // point and would end the run.
        require(false, "a closed cipher decrypts nothing");
    } catch (const StateError &) {
        require(reused.empty(), "reused buffer emptied by a closed cipher");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);
    // Zero-filled, so a short input still has a full header; missing selector bytes read as 0 and
    // choose the usual lengths.
    std::array<std::uint8_t, 10> header{};
    std::copy_n(input.begin(), std::min(header.size(), input.size()), header.begin());
    std::uint64_t fileBytes = 0;
    for (std::size_t i = 0; i < 8; ++i)
        fileBytes = (fileBytes << 8) | header[i];
    checkLayout(fileBytes);

    auto rest = input.subspan(std::min(header.size(), input.size()));
    // These bytes are copied without advancing rest, so they serve again as the start of the key.
    std::array<std::uint8_t, ivBytes> iv{};
    std::copy_n(rest.begin(), std::min(iv.size(), rest.size()), iv.begin());
    // The cast keeps the low 32 bits, which are header bytes 4 to 7, as the block index.
    checkNonce(iv, static_cast<std::uint32_t>(fileBytes));

    // Capped at what is left, because first and subspan must stay inside the input. A short input
    // therefore also yields short keys and nonces, and an empty block.
    const std::size_t keyLength = std::min(chosenLength(header[8], contentKeyBytes), rest.size());
    const auto key = rest.first(keyLength);
    rest = rest.subspan(keyLength);
    const std::size_t nonceLength = std::min(chosenLength(header[9], gcmNonceBytes), rest.size());
    const auto nonce = rest.first(nonceLength);
    checkDecrypt(key, nonce, rest.subspan(nonceLength));
    return 0;
}
