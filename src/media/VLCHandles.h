/*
 * Ties a raw libvlc pointer to its release function, given as a template argument, so destruction,
 * reset and move assignment free it without the caller naming the function.
 */
#pragma once

#include <vlc/vlc.h>

#include <utility>

// One move-only owner per libvlc handle, so every path releases it.
template <typename T, void (*Release)(T*)>
class VLCHandle {
public:
    VLCHandle() noexcept = default;
    explicit VLCHandle(T* handle) noexcept : m_handle(handle) {}
    ~VLCHandle() { reset(); }
    // The source is left null, so its destructor releases nothing and the handle keeps a single
    // owner.
    VLCHandle(VLCHandle&& o) noexcept : m_handle(std::exchange(o.m_handle, nullptr)) {}
    VLCHandle& operator=(VLCHandle&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.m_handle, nullptr));
        }
        return *this;
    }
    VLCHandle(const VLCHandle&) = delete;
    VLCHandle& operator=(const VLCHandle&) = delete;

    T* get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }
    // Takes over the given handle after releasing the old one. Passing the handle already held
    // would release it and then keep a dangling pointer.
    void reset(T* handle = nullptr) noexcept {
        if (m_handle) {
            Release(m_handle);
        }
        m_handle = handle;
    }

private:
    T* m_handle = nullptr;
};

using VLCInstance = VLCHandle<libvlc_instance_t, libvlc_release>;
using VLCMedia = VLCHandle<libvlc_media_t, libvlc_media_release>;
using VLCMediaPlayer = VLCHandle<libvlc_media_player_t, libvlc_media_player_release>;
using VLCEqualizer = VLCHandle<libvlc_equalizer_t, libvlc_audio_equalizer_release>;
