// Writes the blocks that test_block_decryptor decrypts: AES-128-GCM encryption with OpenSSL, independent of the
// decryptor under test, including its own nonce construction.
//
// File layout (numbers little-endian): "BLKFIX01", the 16-byte key, a u32 case count, then per case a u8 name
// length and the name, the file's 12-byte IV, the u32 block index, a u32 length and the plaintext, a u32 length
// and the encrypted block (ciphertext followed by the 16-byte tag).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

Bytes encryptBlock(const Bytes &key, const Bytes &iv, std::uint32_t index, const Bytes &plaintext)
{
    // The nonce: bytes 0 to 7 of the IV, then the block index big-endian; bytes 8 to 11 of the IV are not used.
    std::array<std::uint8_t, 12> nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[i] = iv[i];
    for (std::size_t i = 0; i < 4; ++i)
        nonce[8 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));

    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    Bytes block(plaintext.size() + 16);
    int written = 0;
    int finalBytes = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), block.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), block.data() + written, &finalBytes) != 1 ||
        static_cast<std::size_t>(written + finalBytes) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, block.data() + plaintext.size()) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    return block;
}

void putU32(std::ofstream &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.put(static_cast<char>((value >> shift) & 0xFF));
}

void putBytes(std::ofstream &out, const Bytes &bytes)
{
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Case
{
    std::string name;
    std::uint32_t index;
    std::size_t plaintextBytes;
    bool randomIvTail; // IV bytes 8 to 11 random (and unlike the block index) instead of zero
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<Case> cases = {
            {"tiny", 0, 1, false},       // the shortest block a file can end with
            {"full", 0, 1048576, false}, // a full 1 MiB block
            {"third", 3, 4099, true},    // the short last block 3 of a file
            {"second", 1, 65536, true},  // further blocks for the threads to share out
            {"fifth", 5, 131071, false},
        };
        const Bytes key = randomBytes(16);
        const std::filesystem::path target(argv[1]);
        std::filesystem::path partial = target;
        partial += ".part";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out.write("BLKFIX01", 8);
            putBytes(out, key);
            putU32(out, static_cast<std::uint32_t>(cases.size()));
            for (const Case &c : cases) {
                Bytes iv = randomBytes(12);
                if (!c.randomIvTail) std::fill(iv.begin() + 8, iv.end(), 0);
                // A tail equal to the block's own index would hide a nonce made from the whole IV.
                while (c.randomIvTail && iv[8] == 0 && iv[9] == 0 && iv[10] == 0)
                    iv[8] = randomBytes(1)[0];
                const Bytes plaintext = randomBytes(c.plaintextBytes);
                out.put(static_cast<char>(c.name.size()));
                out.write(c.name.data(), static_cast<std::streamsize>(c.name.size()));
                putBytes(out, iv);
                putU32(out, c.index);
                putU32(out, static_cast<std::uint32_t>(plaintext.size()));
                putBytes(out, plaintext);
                const Bytes block = encryptBlock(key, iv, c.index, plaintext);
                putU32(out, static_cast<std::uint32_t>(block.size()));
                putBytes(out, block);
            }
            if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
        }
        std::filesystem::rename(partial, target);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_block_fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
