// Secrets in memory: bytes kept apart from the heap, and wiping of the
// ordinary buffers that held one on the way in or out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tavrin {

// `size` bytes in an allocation of their own: locked against swapping where
// the lock is allowed, left out of core dumps, fenced by guard pages, and
// wiped when freed. Move-only. Empty when default-made or when the memory
// could not be had.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);
  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { reset(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Wipes and frees the bytes; the object is empty afterwards.
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Overwrites every byte `s` has room for (its capacity, not only its size)
// and empties it, keeping the room.
void wipeString(std::string* s);

}  // namespace tavrin
