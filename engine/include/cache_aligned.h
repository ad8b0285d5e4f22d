#pragma once
// An allocator whose blocks start on a cache line, for tables read with packed
// loads: a load never straddles two lines when the rows are multiples of it.

#include <cstddef>
#include <new>

namespace orvane {

template <class T>
struct CacheAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t ALIGNMENT{64};

    CacheAlignedAllocator() = default;
    template <class U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGNMENT)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, ALIGNMENT); }

    template <class U>
    bool operator==(const CacheAlignedAllocator<U>&) const {
        return true;
    }
};

}  // namespace orvane
