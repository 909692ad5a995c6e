#pragma once
// A value behind a mutex whose lock can break.
//
// Invariant: a holder that unwinds (an exception leaves its scope) while it holds the lock
// may have left the value half-changed, so the guard marks the lock broken on the way out.
// Every later lock then stops the program with the lock's fixed message rather than hand
// out state that nobody can trust. Nothing here throws.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stderr.hpp"

namespace base {

// Writes the message as one line and aborts. Used when a broken lock is found.
[[noreturn]] inline void abort_with(std::string_view message) {
    eprintln(message);
    std::abort();
}

template <class T>
class Guarded {
  public:
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            // More exceptions in flight than when the lock was taken means this holder
            // is being unwound in the middle of its work.
            if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->broken_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Guarded;
        explicit Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
            if (owner_->broken_) abort_with(owner_->message_);
        }
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    // The message must outlive the object; it is meant to be a string literal.
    explicit Guarded(const char* broken_message) : message_(broken_message) {}
    Guarded(const char* broken_message, T value)
        : message_(broken_message), value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] Guard lock() { return Guard(*this); }
    [[nodiscard]] Guard lock() const { return Guard(const_cast<Guarded&>(*this)); }

  private:
    const char* message_;
    std::mutex mutex_;
    bool broken_ = false;
    T value_{};
};

}  // namespace base
