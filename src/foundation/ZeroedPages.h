#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include <sys/mman.h>

// Zero-filled memory straight from the kernel, which supplies each page the
// first time it is touched: a buffer sized for the largest show costs only
// the pages a show uses, and nothing at rest. Unmapped with its owner.
class ZeroedPages {
public:
    // Throws std::bad_alloc when the address space is exhausted, as new does.
    explicit ZeroedPages(size_t size) :
        m_size(size),
        m_data(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        if (m_data == MAP_FAILED) {
            m_data = nullptr;
            throw std::bad_alloc();
        }
    }
    ~ZeroedPages() {
        if (m_data) {
            ::munmap(m_data, m_size);
        }
    }
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;

    // Page-aligned.
    char* data() const noexcept { return static_cast<char*>(m_data); }
    size_t size() const noexcept { return m_size; }

private:
    size_t m_size;
    void* m_data;
};
