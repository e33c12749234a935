#pragma once

#include <memory>
// For ZSTD_d_stableOutBuffer; the parameter is passed by number at run time,
// so nothing binds to the library's private symbols.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

// Owning handles of the zstd streaming contexts.
struct ZstdCCtxFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

class ZstdCompressor {
public:
    // Starts a new frame at the given level; false when the context fails.
    bool begin(int level) {
        if (!m_ctx) {
            m_ctx.reset(ZSTD_createCCtx());
        }
        if (!m_ctx) {
            return false;
        }
        ZSTD_CCtx_reset(m_ctx.get(), ZSTD_reset_session_only);
        return !ZSTD_isError(ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_compressionLevel, level));
    }
    ZSTD_CCtx* get() const noexcept { return m_ctx.get(); }

private:
    std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> m_ctx;
};

class ZstdDecompressor {
public:
    // Starts decoding a new frame; false when the context fails. With a
    // stable output the caller keeps the same output buffer (start and size)
    // for the whole frame and zstd decodes straight into it instead of
    // through its own window buffer.
    bool begin(bool stableOutput = false) {
        if (!m_ctx) {
            m_ctx.reset(ZSTD_createDCtx());
        }
        if (!m_ctx) {
            return false;
        }
        ZSTD_DCtx_reset(m_ctx.get(), ZSTD_reset_session_only);
        return !ZSTD_isError(ZSTD_DCtx_setParameter(m_ctx.get(), ZSTD_d_stableOutBuffer, stableOutput ? 1 : 0));
    }
    ZSTD_DCtx* get() const noexcept { return m_ctx.get(); }

private:
    std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> m_ctx;
};
