// Close-on-every-path ownership of one handle: a descriptor here, an archive or an inflater
// where a subsystem names its own traits.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace quarnel {

// Owns one handle and closes it on every path. The close keeps errno, so a message logged after
// it still names the real cause.
template <typename Traits>
class UniqueHandle {
  public:
    using Handle = typename Traits::Handle;

    explicit UniqueHandle(Handle handle = Traits::kNone) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Traits::kNone; }
    void reset() noexcept {
        if (handle_ == Traits::kNone) return;
        const int saved = errno;
        (void)Traits::close(handle_);
        errno = saved;
        handle_ = Traits::kNone;
    }

  private:
    Handle release() noexcept {
        const Handle handle = handle_;
        handle_ = Traits::kNone;
        return handle;
    }

    Handle handle_;
};

struct DescriptorTraits {
    using Handle = int;
    static constexpr int kNone = -1;
    static int close(int fd) noexcept { return ::close(fd); }
};

using UniqueFd = UniqueHandle<DescriptorTraits>;

}  // namespace quarnel
