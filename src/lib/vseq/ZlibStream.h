#pragma once

#include <zlib.h>

// Owning handles of zlib's deflate and inflate streams: the stream is
// released by the destructor whatever path left the block.
class ZlibDeflater {
public:
    explicit ZlibDeflater(int level) noexcept { m_ok = deflateInit(&m_stream, level) == Z_OK; }
    ~ZlibDeflater() {
        if (m_ok) {
            deflateEnd(&m_stream);
        }
    }
    ZlibDeflater(const ZlibDeflater&) = delete;
    ZlibDeflater& operator=(const ZlibDeflater&) = delete;

    bool ok() const noexcept { return m_ok; }
    z_stream& stream() noexcept { return m_stream; }

private:
    z_stream m_stream{};
    bool m_ok = false;
};

class ZlibInflater {
public:
    ZlibInflater() noexcept { m_ok = inflateInit(&m_stream) == Z_OK; }
    ~ZlibInflater() {
        if (m_ok) {
            inflateEnd(&m_stream);
        }
    }
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    bool ok() const noexcept { return m_ok; }
    z_stream& stream() noexcept { return m_stream; }

private:
    z_stream m_stream{};
    bool m_ok = false;
};
