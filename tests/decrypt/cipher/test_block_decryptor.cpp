// The block decryptor and the block layout of encrypted files, against blocks that OpenSSL encrypted at build time
// (make_block_fixture). Qt-free so that the same program runs natively and as a Windows program over CNG.
//
// Usage: test_block_decryptor FIXTURE. Prints one line per failed check; exits non-zero if any failed.
#include "core/errors.h"
#include "core/secret_bytes.h"
#include "decrypt/encrypted_layout.h"
#include "decrypt/native_aes_gcm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ondrel;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- check harness

class Checks
{
public:
    // Counts the call and prints a line only on failure. The caller builds caseName and detail
    // before the call, on passing checks too, so an expression passed as detail has to be valid in
    // both cases. The counters are plain ints, so checks are made from one thread only.
    void check(bool ok, const std::string &caseName, const std::string &detail)
    {
        ++total;
        if (ok) return;
        ++failedCount;
        std::printf("FAIL %s: %s\n", caseName.c_str(), detail.c_str());
    }
    int failed() const noexcept { return failedCount; }
    int count() const noexcept { return total; }

private:
    // Passed and failed checks together; failedCount alone decides the exit code in main.
    int total = 0;
    int failedCount = 0;
};

// What a call under test ended with. none means it returned normally; other takes every
// std::exception that is not one of the three project errors, so an unexpected type shows up as a
// mismatch and does not end the run.
enum class Kind { none, format, state, authentication, other };

// An exception, or its absence, turned into a value that can sit in a table row and be compared.
struct Outcome
{
    Kind kind = Kind::none;
    std::string message;

    // Compares kind and message, so a FormatError or StateError with different wording counts as a
    // mismatch, not just one of a different type.
    bool operator==(const Outcome &) const = default;
};

// The default values, no error and an empty message, which is also what outcomeOf returns when the
// action does not throw.
const Outcome success{};
Outcome formatError(std::string message)
{
    return {Kind::format, std::move(message)};
}
Outcome stateError(std::string message)
{
    return {Kind::state, std::move(message)};
}
// Its text is never shown, so only the kind counts.
const Outcome authenticationError{Kind::authentication, AuthenticationError().what()};

std::string describe(const Outcome &outcome)
{
    // Each enumerator returns from its own case, so the "?" below is reached only if kind holds a
    // value outside the enumeration.
    switch (outcome.kind) {
    case Kind::none:
        return "no error";
    case Kind::format:
        return "FormatError \"" + outcome.message + "\"";
    case Kind::state:
        return "StateError \"" + outcome.message + "\"";
    case Kind::authentication:
        return "AuthenticationError";
    case Kind::other:
        return "other error \"" + outcome.message + "\"";
    }
    return "?";
}

// Runs the action and turns whatever it throws into an Outcome. Handlers are tried from top to
// bottom, so std::exception has to stay last: further up it would also take the more specific
// errors derived from it. Something thrown that is not a std::exception passes through.
template <typename F> Outcome outcomeOf(F &&action)
{
    try {
        action();
        return success;
    } catch (const AuthenticationError &e) {
        return {Kind::authentication, e.what()};
    } catch (const FormatError &e) {
        return formatError(e.what());
    } catch (const StateError &e) {
        return stateError(e.what());
    } catch (const std::exception &e) {
        return {Kind::other, e.what()};
    }
}

void expectOutcome(Checks &checks, const std::string &caseName, const Outcome &actual, const Outcome &expected)
{
    checks.check(actual == expected, caseName, "expected " + describe(expected) + ", got " + describe(actual));
}

// The four-iterator form of std::equal also compares the lengths, so a result that is merely a
// correct prefix of the plaintext does not pass.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- fixture

struct FixtureBlock
{
    FileIv iv{};
    std::uint32_t index = 0;
    Bytes plaintext;
    Bytes block;

    // Uses the project's blockNonce, while the fixture writer built its nonce by itself. If the
    // two ever disagree, the intact blocks fail authentication in testDecrypt.
    GcmNonce nonce() const { return blockNonce(iv, index); }
};

// One key for all blocks. The map is ordered by name, which gives testThreads the same sequence of
// blocks in each thread.
struct Fixture
{
    Bytes key;
    std::map<std::string, FixtureBlock> blocks;

    // Throws on an unknown name, where std::map's own operator[] would insert an empty block. The
    // exception reaches main and ends the run with exit code 2.
    const FixtureBlock &operator[](const std::string &name) const
    {
        const auto found = blocks.find(name);
        if (found == blocks.end()) throw std::runtime_error("fixture has no block " + name);
        return found->second;
    }
};

class FixtureReader
{
public:
    // Binary mode matters on Windows, where text mode would translate line ends inside the random
    // key and block bytes.
    explicit FixtureReader(const std::string &path) : in(path, std::ios::binary)
    {
        if (!in) throw std::runtime_error("cannot open fixture " + path);
    }
    // Returns exactly count bytes or throws: a read that hits the end early puts the stream into
    // its fail state, so a partly filled vector never gets out.
    Bytes bytes(std::size_t count)
    {
        Bytes result(count);
        if (!in.read(reinterpret_cast<char *>(result.data()), static_cast<std::streamsize>(count)))
            throw std::runtime_error("fixture truncated");
        return result;
    }
    std::uint32_t u32()
    {
        // Least significant byte first: 03 10 00 00 gives 0x1003 = 4099, the plaintext length of
        // the block "third". The casts come before the shifts because a uint8_t is otherwise
        // promoted to signed int.
        const Bytes b = bytes(4);
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }

private:
    std::ifstream in;
};

// Reads the fields in exactly the order in which make_block_fixture writes them. Nothing marks
// where a field starts, so a change on one side without the other shifts everything after it.
Fixture loadFixture(const std::string &path)
{
    FixtureReader reader(path);
    const Bytes magic = reader.bytes(8);
    if (std::string(magic.begin(), magic.end()) != "BLKFIX01") throw std::runtime_error("not a block fixture");
    Fixture fixture;
    // The writer puts 16 bytes here, so contentKeyBytes has to be 16 for the case count to be read
    // from the right place.
    fixture.key = reader.bytes(contentKeyBytes);
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        // The inner call runs first and takes the one length byte, then the outer call takes that
        // many bytes of name.
        const Bytes name = reader.bytes(reader.bytes(1)[0]);
        FixtureBlock block;
        const Bytes iv = reader.bytes(ivBytes);
        std::copy(iv.begin(), iv.end(), block.iv.begin());
        block.index = reader.u32();
        block.plaintext = reader.bytes(reader.u32());
        block.block = reader.bytes(reader.u32());
        // emplace keeps the first entry if a name occurs twice, so fixture names have to be unique
        // for each block to be tested.
        fixture.blocks.emplace(std::string(name.begin(), name.end()), std::move(block));
    }
    return fixture;
}

// ---- block layout and nonce

void testLayout(Checks &checks)
{
    struct Row
    {
        std::uint64_t fileBytes;
        std::optional<std::uint64_t> blockCount; // none: the length is invalid
        std::uint64_t plaintextBytes;
        std::uint64_t lastBlockBytes;
    };
    // A full encrypted block is 1048576 + 16 = 1048592 bytes. A file of 1048609 bytes is therefore
    // one full block plus 17 bytes: two blocks holding 1048576 + 1 bytes of plaintext. The row
    // with 0x100000000 blocks ends with index 0xFFFFFFFF, the last one that fits the 32-bit index
    // in the nonce.
    std::vector<Row> rows = {
        {0, std::nullopt, 0, 0},
        {16, std::nullopt, 0, 0},
        {17, 1, 1, 17},
        {1048592, 1, 1048576, 1048592},
        {1048609, 2, 1048577, 17},
        {3 * 1048592 + 4115, 4, 3 * 1048576 + 4099, 4115},
        {0xFFFFFFFFULL * 1048592, 0xFFFFFFFFULL, 0xFFFFFFFFULL * 1048576, 1048592},
        {0xFFFFFFFFULL * 1048592 + 17, 0x100000000ULL, 0xFFFFFFFFULL * 1048576 + 1, 17},
        {0x100000000ULL * 1048592, std::nullopt, 0, 0},
    };
    // A last block with a tag and no plaintext.
    for (std::uint64_t length = 1048593; length <= 1048608; ++length)
        rows.push_back({length, std::nullopt, 0, 0});

    for (const Row &row : rows) {
        const std::string name = "layout of " + std::to_string(row.fileBytes) + " bytes";
        const std::optional<EncryptedFileLayout> layout = EncryptedFileLayout::of(row.fileBytes);
        // The other columns of such a row are only placeholders, and layout has no value to read
        // when the check passes, hence the continue.
        if (!row.blockCount) {
            checks.check(!layout, name,
                         "expected invalid, got " +
                             (layout ? std::to_string(layout->blockCount) + " blocks" : std::string()));
            continue;
        }
        // Recorded as a failure and skipped, because everything below dereferences layout.
        if (!layout) {
            checks.check(false, name, "expected valid, got invalid");
            continue;
        }
        checks.check(layout->blockCount == *row.blockCount, name,
                     "block count " + std::to_string(layout->blockCount) + ", expected " +
                         std::to_string(*row.blockCount));
        checks.check(layout->plaintextBytes == row.plaintextBytes, name,
                     "plaintext " + std::to_string(layout->plaintextBytes) + " bytes, expected " +
                         std::to_string(row.plaintextBytes));
        const std::uint64_t last = layout->blockCount - 1;
        // Pins down the end of the file from three sides: the size of the last block, zero for the
        // index after it, and the last block ending exactly at the file length. For 1048609 bytes,
        // last is 1 and its offset has to be 1048592, since 1048592 + 17 = 1048609.
        checks.check(layout->blockBytes(last) == row.lastBlockBytes && layout->blockBytes(last + 1) == 0 &&
                         layout->blockOffset(last) + row.lastBlockBytes == row.fileBytes,
                     name,
                     "last block has " + std::to_string(layout->blockBytes(last)) + " bytes, expected " +
                         std::to_string(row.lastBlockBytes));
    }
}

void testNonce(Checks &checks)
{
    // Bytes 8 to 11 differ from every tail in the rows, so a nonce that took them over from the IV
    // could not match.
    const FileIv iv = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0xA8, 0xB9, 0xCA, 0xDB};
    struct Row
    {
        std::uint32_t index;
        std::array<std::uint8_t, 4> tail;
    };
    // 0x01020304 has four different bytes and so exposes a wrong byte order, which 0 and
    // 0xFFFFFFFF cannot.
    const Row rows[] = {
        {0, {0, 0, 0, 0}}, {3, {0, 0, 0, 3}}, {0x01020304, {1, 2, 3, 4}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Row &row : rows) {
        const GcmNonce nonce = blockNonce(iv, row.index);
        GcmNonce expected{};
        std::copy_n(iv.begin(), 8, expected.begin());
        std::copy(row.tail.begin(), row.tail.end(), expected.begin() + 8);
        checks.check(nonce == expected, "nonce of block " + std::to_string(row.index),
                     "not IV bytes 0-7 followed by the big-endian index");
    }
}

// ---- decryption

void testKeyLengths(Checks &checks)
{
    // 15 and 17 are the neighbours of the one accepted length. 24 and 32 bytes are valid for AES
    // in general, but this cipher is AES-128 only and has to refuse them.
    for (const std::size_t length : {0, 15, 17, 24, 32}) {
        const Bytes key(length, 0x5A);
        expectOutcome(checks, std::to_string(length) + "-byte key", outcomeOf([&] { NativeAesGcm cipher(key); }),
                      formatError("Invalid AES key length"));
    }
    const Bytes key(16, 0x5A);
    // The cipher goes out of scope inside the lambda without a call to close, so this also runs
    // the destructor on an open instance.
    expectOutcome(checks, "16-byte key", outcomeOf([&] { NativeAesGcm cipher(key); }), success);
}

// Every row decrypts the same edited block twice, first into a separate buffer and then in place,
// and expects the same outcome from both.
void testDecrypt(Checks &checks, const Fixture &fixture)
{
    struct Row
    {
        const char *name;
        const char *block;
        std::function<void(Bytes &)> edit;                // changes the encrypted block
        std::function<Bytes(const FixtureBlock &)> nonce; // the nonce handed over
        Outcome expected;                                 // on success: the fixture's plaintext
    };
    const auto unchanged = [](Bytes &) {};
    // Returns Bytes rather than GcmNonce because other rows hand over nonces of 11 and 13 bytes,
    // which the fixed-size type could not hold.
    const auto blockNonceOf = [](const FixtureBlock &b) {
        const GcmNonce nonce = b.nonce();
        return Bytes(nonce.begin(), nonce.end());
    };
    const auto nonceOfIndex = [](std::uint32_t index) {
        // The index is captured by value, since the returned function runs long after this call
        // has ended.
        return [index](const FixtureBlock &b) {
            const GcmNonce nonce = blockNonce(b.iv, index);
            return Bytes(nonce.begin(), nonce.end());
        };
    };
    const Outcome badLength = formatError("Invalid AES-GCM block or nonce length");
    // The block cut by one byte still has 4114 bytes, enough for a tag and ciphertext, so it
    // passes the length check and fails authentication; cut to 16 bytes there is no ciphertext
    // left and the length itself is refused. The whole-IV row needs "third", whose IV tail the
    // writer keeps unlike its index. The last row repeats the first to show that the instance
    // still works after all the refusals.
    const Row rows[] = {
        {"17-byte block", "tiny", unchanged, blockNonceOf, success},
        {"full block", "full", unchanged, blockNonceOf, success},
        {"block 3 whatever IV bytes 8-11 hold", "third", unchanged, blockNonceOf, success},
        {"block 1 of another file", "second", unchanged, blockNonceOf, success},
        {"whole IV as nonce", "third", unchanged, [](const FixtureBlock &b) { return Bytes(b.iv.begin(), b.iv.end()); },
         authenticationError},
        {"nonce of the wrong block", "third", unchanged, nonceOfIndex(2), authenticationError},
        {"last byte flipped", "third", [](Bytes &b) { b.back() ^= 0x01; }, blockNonceOf, authenticationError},
        {"first ciphertext byte flipped", "third", [](Bytes &b) { b.front() ^= 0x80; }, blockNonceOf,
         authenticationError},
        {"ciphertext byte of a full block flipped", "full", [](Bytes &b) { b[524288] ^= 0x10; }, blockNonceOf,
         authenticationError},
        {"only byte of a 17-byte block flipped", "tiny", [](Bytes &b) { b[0] ^= 0xFF; }, blockNonceOf,
         authenticationError},
        {"block one byte short", "third", [](Bytes &b) { b.pop_back(); }, blockNonceOf, authenticationError},
        {"16-byte block", "tiny", [](Bytes &b) { b.resize(16); }, blockNonceOf, badLength},
        {"empty block", "tiny", [](Bytes &b) { b.clear(); }, blockNonceOf, badLength},
        {"11-byte nonce", "tiny", unchanged,
         [](const FixtureBlock &b) { return Bytes(b.iv.begin(), b.iv.begin() + 11); }, badLength},
        {"13-byte nonce", "tiny", unchanged,
         [](const FixtureBlock &b) {
             // "tiny" has index 0 and a zero IV tail, so its whole IV equals the right nonce. A
             // decryptor that ignored the thirteenth byte would succeed here, which makes the
             // length the only reason for the refusal.
             Bytes nonce(b.iv.begin(), b.iv.end());
             nonce.push_back(0);
             return nonce;
         },
         badLength},
        {"17-byte block after the failures", "tiny", unchanged, blockNonceOf, success},
    };

    // One instance throughout: a refused or unauthentic block must not spoil the blocks after it.
    NativeAesGcm cipher(fixture.key);
    for (const Row &row : rows) {
        const FixtureBlock &source = fixture[row.block];
        // A copy, because both the edit and the in-place decryption change it, and later rows use
        // the same fixture block again.
        Bytes block = source.block;
        row.edit(block);
        const Bytes nonce = row.nonce(source);
        // A reused buffer holding an earlier block's plaintext.
        SecretBytes plaintext(Bytes(40, 0xAA));
        const Outcome outcome = outcomeOf([&] { cipher.decryptInto(block, nonce, plaintext); });
        expectOutcome(checks, row.name, outcome, row.expected);
        // Plaintext is compared only where success was both expected and reached; any other
        // combination has already been recorded by expectOutcome. After a failed authentication
        // the old 0xAA bytes have to be gone as well.
        if (outcome.kind == Kind::none && row.expected.kind == Kind::none)
            checks.check(sameBytes(plaintext.span(), source.plaintext), row.name,
                         "wrong plaintext of " + std::to_string(plaintext.size()) + " bytes, expected " +
                             std::to_string(source.plaintext.size()));
        else if (outcome.kind == Kind::authentication)
            checks.check(plaintext.empty(), row.name, "buffer still holds data after the failed authentication");

        // In place, as the export decrypts: the same outcome, the plaintext over the ciphertext, and nothing
        // unauthenticated left behind.
        const std::string inPlace = std::string(row.name) + " (in place)";
        std::size_t produced = 0;
        // Has to come after decryptInto, because it overwrites the block. It also relies on
        // decryptInto having left its input unchanged.
        const Outcome inPlaceOutcome = outcomeOf([&] { produced = cipher.decryptInPlace(block, nonce); });
        expectOutcome(checks, inPlace, inPlaceOutcome, row.expected);
        // The vector keeps its size, so only the first `produced` bytes are plaintext. After a
        // failed authentication everything before the final 16 tag bytes has to be zero.
        if (inPlaceOutcome.kind == Kind::none && row.expected.kind == Kind::none)
            checks.check(produced == source.plaintext.size() &&
                             sameBytes(std::span<const std::uint8_t>(block.data(), produced), source.plaintext),
                         inPlace, "wrong plaintext in place");
        else if (inPlaceOutcome.kind == Kind::authentication)
            checks.check(std::all_of(block.begin(), block.end() - gcmTagBytes, [](std::uint8_t b) { return b == 0; }),
                         inPlace, "unauthenticated bytes left after the failed authentication");
    }
}

void testClose(Checks &checks, const Fixture &fixture)
{
    const FixtureBlock &tiny = fixture["tiny"];
    const GcmNonce nonce = tiny.nonce();
    NativeAesGcm cipher(fixture.key);
    // Shows that key, block and nonce work together, so the errors further down can only come from
    // closing.
    const SecretBytes before = cipher.decrypt(tiny.block, nonce);
    checks.check(sameBytes(before.span(), tiny.plaintext), "decrypt before close", "wrong plaintext");

    // A second close has to be harmless, not an error.
    expectOutcome(checks, "close twice", outcomeOf([&] {
                      cipher.close();
                      cipher.close();
                  }),
                  success);
    checks.check(cipher.isClosed(), "close twice", "not closed");
    expectOutcome(checks, "decrypt after close", outcomeOf([&] { cipher.decrypt(tiny.block, nonce); }),
                  stateError("Cipher closed"));
    // Closed is checked before the lengths.
    const Bytes shortBlock(tiny.block.begin(), tiny.block.begin() + 16);
    // With an open cipher these 16 bytes give the length error, as testDecrypt shows, so getting
    // StateError here proves the order of the two checks.
    expectOutcome(checks, "16-byte block after close", outcomeOf([&] { cipher.decrypt(shortBlock, nonce); }),
                  stateError("Cipher closed"));
}

// Runs several ciphers side by side, one per thread, over the shared read-only fixture. The
// threads do not touch checks, which has no locking; they collect texts that are turned into
// checks after the join.
void testThreads(Checks &checks, const Fixture &fixture)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 3;
    // Each thread writes only its own slot; the slots are read after join.
    std::array<std::vector<std::string>, threadCount> problems;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value because the loop goes on changing it. The references stay valid
        // because all threads are joined before this function returns.
        threads.emplace_back([&fixture, &problems, t] {
            std::vector<std::string> &mine = problems[static_cast<std::size_t>(t)];
            // An exception that leaves a thread's function ends the whole program through
            // std::terminate, so it is turned into a text here.
            try {
                NativeAesGcm cipher(fixture.key);
                // Reused for every block, so its size has to follow plaintexts between 1 byte and
                // 1 MiB in both directions.
                SecretBytes plaintext;
                for (int round = 0; round < rounds; ++round) {
                    // Every thread starts at a different block so that different blocks run at the same time.
                    for (std::size_t i = 0; i < fixture.blocks.size(); ++i) {
                        // With 5 blocks, thread 2 visits positions 2, 3, 4, 0, 1. Map iterators
                        // cannot jump, so std::next walks there from the beginning.
                        const auto entry = std::next(
                            fixture.blocks.begin(),
                            static_cast<std::ptrdiff_t>((i + static_cast<std::size_t>(t)) % fixture.blocks.size()));
                        const GcmNonce nonce = entry->second.nonce();
                        cipher.decryptInto(entry->second.block, nonce, plaintext);
                        if (!sameBytes(plaintext.span(), entry->second.plaintext))
                            mine.push_back("wrong plaintext of block " + entry->first);
                    }
                }
                cipher.close();
            } catch (const std::exception &e) {
                mine.push_back(std::string("error: ") + e.what());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t) {
        const std::string name = "thread " + std::to_string(t) + " of " + std::to_string(threadCount);
        const auto &mine = problems[static_cast<std::size_t>(t)];
        // One check per thread, reporting only its first problem. The condition is needed because
        // the argument is evaluated even when the check passes, and front() on an empty vector is
        // undefined.
        checks.check(mine.empty(), name, mine.empty() ? std::string() : mine.front());
    }
}

} // namespace

// Exit code 0 means that all checks passed, 1 that some failed, and 2 that the run could not be
// completed: wrong arguments, an unreadable fixture or an exception outside outcomeOf. In the last
// two cases the summary line is missing.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FIXTURE\n", argv[0]);
        return 2;
    }
    Checks checks;
    try {
        const Fixture fixture = loadFixture(argv[1]);
        testLayout(checks);
        testNonce(checks);
        testKeyLengths(checks);
        testDecrypt(checks, fixture);
        testClose(checks, fixture);
        testThreads(checks, fixture);
    } catch (const std::exception &e) {
        std::printf("FAIL unexpected error: %s\n", e.what());
        return 2;
    }
    std::printf("%d checks, %d failed\n", checks.count(), checks.failed());
    return checks.failed() == 0 ? 0 : 1;
}
