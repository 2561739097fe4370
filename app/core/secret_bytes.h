#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ondrel {

// Key material and decrypted data: bytes that are overwritten with zeros before their memory is given back (on
// destruction, on move-from, on shrinking reallocation) and are never copied implicitly into other containers.
// Copies are explicit and each one is wiped on its own; a thread that needs the key gets its own copy.
class SecretBytes final
{
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size); // zero-filled
    // Room for `size` bytes that the caller overwrites at once (a block read from disk): not filled first.
    static SecretBytes forOverwrite(std::size_t size);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    SecretBytes(const SecretBytes &other);
    SecretBytes &operator=(const SecretBytes &other);
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes();

    std::uint8_t *data() noexcept { return buffer.get(); }
    const std::uint8_t *data() const noexcept { return buffer.get(); }
    std::size_t size() const noexcept { return length; }
    bool empty() const noexcept { return length == 0; }
    std::span<std::uint8_t> span() noexcept { return {buffer.get(), length}; }
    std::span<const std::uint8_t> span() const noexcept { return {buffer.get(), length}; }

    // Keeps the first min(size, newSize) bytes; grown bytes are zero. Memory is reused while it is large enough,
    // and the old memory is wiped when it moves.
    void resize(std::size_t newSize);
    // Overwrites every byte with zeros and frees the memory.
    void wipe() noexcept;

    // Constant-time comparison of the contents.
    bool operator==(const SecretBytes &other) const noexcept;

private:
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t length = 0;
    std::size_t capacity = 0;
};

// Overwrites memory in a way the compiler does not drop.
void wipeMemory(void *data, std::size_t size) noexcept;

} // namespace ondrel
