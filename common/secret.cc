#include "common/secret.h"

#include <sodium.h>

namespace tavrin {

SecretBytes::SecretBytes(size_t size) {
  // The allocator's page size is learnt by sodium_init, which is safe to call
  // again.
  if (size == 0 || sodium_init() < 0) return;
  // sodium_malloc puts the bytes at the end of pages of their own, with a
  // page that faults on access on either side, marks them MADV_DONTDUMP and
  // locks them. Under a tight RLIMIT_MEMLOCK the lock fails quietly: the
  // node goes on with the key guarded and out of core dumps, but swappable.
  data_ = static_cast<uint8_t*>(sodium_malloc(size));
  if (data_ != nullptr) size_ = size;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::reset() {
  if (data_ != nullptr) sodium_free(data_);  // wipes first
  data_ = nullptr;
  size_ = 0;
}

void wipeString(std::string* s) {
  s->resize(s->capacity());  // no reallocation: the room is all there
  sodium_memzero(s->data(), s->size());
  s->clear();
}

}  // namespace tavrin
