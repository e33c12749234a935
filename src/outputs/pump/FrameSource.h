#pragma once

// Something besides the playing sequence that puts channel data in the
// frames: effect sequences, overlay models, video drawn into a model, the
// channel tester. The output pump (the channel-output thread) keeps ticking
// while any registered source wants output, without knowing what it is.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    // Asked by the channel-output thread on every pass: true while the source
    // has something to show. Must be quick and must not block.
    virtual bool wantsOutput() const = 0;
};

// Registers a source for as long as this object lives. Sources are usually
// registered by a static object of their own unit: the list is made on first
// use, so the order of static initialisation does not matter.
class FrameSourceRegistration {
public:
    explicit FrameSourceRegistration(const FrameSource& source);
    ~FrameSourceRegistration();
    FrameSourceRegistration(const FrameSourceRegistration&) = delete;
    FrameSourceRegistration& operator=(const FrameSourceRegistration&) = delete;

private:
    const FrameSource& m_source;
};

// True when any registered source wants output. Any thread.
bool AnyFrameSourceWantsOutput();
