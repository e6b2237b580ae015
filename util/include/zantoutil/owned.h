#ifndef ZPE_UTIL_OWNED_H
#define ZPE_UTIL_OWNED_H

// The one owner of a handle that a C call hands out: a std::unique_ptr whose deleter is the
// handle's free function. Declare the owner once for each handle type,
//
//     using SzHashOwner = zpe::Owned<ZTLIBSZHASH, ZTLIBCSzHashFree>;
//
// and pass outPtr(owner) to a call that fills or replaces the handle through a pointer.

#include <memory>

namespace zpe {

// Calls `Free` on a handle that is not null.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* handle) const noexcept {
        Free(handle);
    }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// Lends the handle of an owner to a call that takes `T**`: one that fills an empty owner
// (a list of the storage library), or one that may free the handle it is given and put
// another in its place (the core library grows its hashes and lists so). When the call is
// over, the owner holds whatever the pointer then points to, without freeing the old
// handle, which the call either kept or freed itself. Use it within the call's full
// expression only.
template <typename Owner>
class OutPtr {
  public:
    using Pointer = typename Owner::pointer;

    explicit OutPtr(Owner& owner) noexcept : _owner(owner), _handle(owner.get()) {}
    ~OutPtr() noexcept {
        if (_handle != _owner.get()) {
            (void)_owner.release();
            _owner.reset(_handle);
        }
    }
    OutPtr(const OutPtr&) = delete;
    OutPtr& operator=(const OutPtr&) = delete;

    operator Pointer*() noexcept { return &_handle; }

  private:
    Owner& _owner;
    Pointer _handle;
};

template <typename Owner>
OutPtr<Owner> outPtr(Owner& owner) noexcept {
    return OutPtr<Owner>(owner);
}

}  // namespace zpe

#endif  // ZPE_UTIL_OWNED_H
