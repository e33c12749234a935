#pragma once

#include <memory>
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
        if (!m_ctx)
            m_ctx.reset(ZSTD_createCCtx());
        if (!m_ctx)
            return false;
        ZSTD_CCtx_reset(m_ctx.get(), ZSTD_reset_session_only);
        return !ZSTD_isError(ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_compressionLevel, level));
    }
    ZSTD_CCtx* get() const noexcept { return m_ctx.get(); }

private:
    std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> m_ctx;
};

class ZstdDecompressor {
public:
    // Starts decoding a new frame; false when the context fails.
    bool begin() {
        if (!m_ctx)
            m_ctx.reset(ZSTD_createDCtx());
        if (!m_ctx)
            return false;
        ZSTD_DCtx_reset(m_ctx.get(), ZSTD_reset_session_only);
        return true;
    }
    ZSTD_DCtx* get() const noexcept { return m_ctx.get(); }

private:
    std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> m_ctx;
};
