/*
 * Keeps secret text in a heap buffer that is zeroed before it is freed, and fills it from JSON.
 * Growth, clearing and destruction go through release, which needs the allocated capacity, so
 * data_ and capacity_ must change together; a null data_ goes with zero size and capacity. The
 * JSON text reader passes decoded pieces through a sink to append.
 */
#include "core/model/secret.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include <sodium.h>

namespace hal {
namespace {

// Capacity leaves out the terminator, hence the extra byte. A plain memset before delete[] could
// be optimised away; sodium_memzero is not.
void release(char* data, std::size_t capacity) noexcept {
  if (data == nullptr) return;
  sodium_memzero(data, capacity + 1);
  delete[] data;
}

// Tells whether text starts inside the buffer, terminator included. std::less_equal orders even
// pointers into unrelated arrays, which the built-in <= does not guarantee.
bool overlaps(const char* data, std::size_t capacity, std::string_view text) {
  if (data == nullptr || text.empty()) return false;
  std::less_equal<const char*> le;
  return le(data, text.data()) && le(text.data(), data + capacity);
}

}  // namespace

SecretString::SecretString(std::string_view text) { append(text); }

SecretString::SecretString(const SecretString& other) { append(other.view()); }

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) assign(other.view());
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretString::~SecretString() { release(data_, capacity_); }

void SecretString::reserve_total(std::size_t total) {
  if (total <= capacity_) return;
  // At least doubling keeps repeated appends cheap: from capacity 15, a total of 16 gives 30, so
  // 31 bytes are allocated.
  std::size_t cap = std::max(total, 2 * capacity_);
  cap = std::max<std::size_t>(cap, 15);
  char* bigger = new char[cap + 1];
  if (size_ != 0) std::memcpy(bigger, data_, size_);
  std::memset(bigger + size_, 0, cap + 1 - size_);
  release(data_, capacity_);
  data_ = bigger;
  capacity_ = cap;
}

void SecretString::assign(std::string_view text) {
  // A view into this buffer could be freed or overwritten while it is read, so it is copied out
  // first.
  if (overlaps(data_, capacity_, text)) {
    SecretString copy(text);
    *this = std::move(copy);
    return;
  }
  if (text.size() > capacity_) {
    // A fresh buffer: the old text is wiped as it is released.
    clear();
    reserve_total(text.size());
  }
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  // Wipes the rest of a longer old text and terminates the new one: 3 bytes over 10 clear
  // everything from offset 3.
  if (data_ != nullptr) sodium_memzero(data_ + text.size(), capacity_ + 1 - text.size());
  size_ = text.size();
}

void SecretString::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (overlaps(data_, capacity_, bytes)) {
    // Growing would free the bytes being appended; the copy has its own buffer, so the nested call
    // does not recurse again.
    SecretString copy(bytes);
    append(copy.view());
    return;
  }
  reserve_total(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  data_[size_] = '\0';
}

void SecretString::clear() noexcept {
  release(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  if (a.size_ != b.size_) return false;
  // Two empty texts may have null buffers, so they never reach sodium_memcmp.
  if (a.size_ == 0) return true;
  return sodium_memcmp(a.data_, b.data_, a.size_) == 0;
}

void wipe(std::string& text) noexcept {
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

void wipe(std::span<std::byte> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace hal

namespace hal::json {
namespace {

class SecretSink final : public StrSink {
 public:
  explicit SecretSink(SecretString& out) : out_(out) {}
  void append(std::string_view bytes) override { out_.append(bytes); }

 private:
  SecretString& out_;
};

}  // namespace

Status Codec<SecretString>::read(TextReader& r, SecretString& out) {
  out.clear();
  int c = r.peek_ws();
  if (c != '"') return std::unexpected(wrong_start(r, c, "a string"));
  r.eat();
  SecretSink sink(out);
  if (auto s = r.parse_str_into(sink); !s) {
    // Pieces decoded before the error are already in out; wipe them.
    out.clear();
    return s;
  }
  return {};
}

Status Codec<SecretString>::read(const Value& v, SecretString& out) {
  // A wrong type leaves out unchanged, whereas the text overload has cleared it by then.
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), "a string"));
  out.assign(v.get_ref<const std::string&>());
  return {};
}

}  // namespace hal::json
