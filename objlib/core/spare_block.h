// One freed heap block kept per thread, per kind of record, for the next
// record of that kind: a walk of a library makes and frees a handle record
// and a member header record for each member, one member after another,
// which would otherwise cost a trip to the allocator each way.
//
// Under AddressSanitizer every block goes back to the allocator, so that a
// use of a closed handle or member header is still caught. The holder has
// no destructor, so it stays usable while the thread's other objects are
// destroyed (a block given back then is refused and freed by its owner);
// the guard, made with the first kept block, frees that block when the
// thread ends and closes the holder.
#pragma once

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define OXL_NO_SPARE_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXL_NO_SPARE_BLOCKS 1
#endif
#endif

// Kind is a tag type: each kind keeps a block of its own.
template <typename Kind>
class spare_block {
 public:
  // The kept block, which the caller now owns, or NULL.
  static void *take() {
    void *block = holder_.block;
    holder_.block = nullptr;
    return block;
  }

  // Keeps block for the next take when the thread holds none; false when
  // it is not kept, and the caller frees it.
  static bool keep(void *block) {
#ifdef OXL_NO_SPARE_BLOCKS
    static_cast<void>(block);
    return false;
#else
    if (holder_.block != nullptr || holder_.closed) return false;
    static_cast<void>(&guard_);
    holder_.block = block;
    return true;
#endif
  }

 private:
  struct holder {
    void *block;
    bool closed;
  };
  struct guard {
    ~guard() {
      std::free(holder_.block);
      holder_.block = nullptr;
      holder_.closed = true;
    }
  };
  static inline thread_local holder holder_ = {nullptr, false};
  static inline thread_local guard guard_;
};
