#include "Sequence.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "ChannelOutputSetup.h"
#include "ChannelTester.h"
#include "Commands.h"
#include "ExceptionBoundary.h"
#include "MediaPlayers.h"
#include "MonotonicTime.h"
#include "PixelOverlay.h"
#include "PlaybackListener.h"
#include "SyncSink.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "log.h"

// The frame on its way out: the bridge merge, the layers laid over it,
// sending and blanking.

bool Sequence::OthersDraw() {
    return IsEffectRunning() || (sequence && sequence->IsSequenceRunning()) || ThePlaybackListener().hasPlugins();
}

bool Sequence::sendsAsItIs(const FramePtr& frame) {
    if (!frame || !frame->data || frame->ranges.size() != 1 || frame->ranges[0].first != 0 ||
        frame->ranges[0].second > frame->size) {
        return false;
    }
    const uint64_t length = frame->ranges[0].second;
    for (bool precise : { false, true }) {
        for (const auto& r : GetOutputRanges(precise)) {
            if ((uint64_t)r.first + r.second > length) {
                return false;
            }
        }
    }
    if (ThePlaybackListener().modifiesChannelData() || IsEffectRunning() || hasBridgeData() ||
        PixelOverlayManager::INSTANCE.hasActiveOverlays() || ChannelTester::INSTANCE.Testing()) {
        return false;
    }
    MediaPlayers* players = LoadedMediaPlayers();
    if (players && players->IsOverlayingVideo()) {
        return false;
    }
    return OutputsTakeFramesAsTheyAre();
}

void Sequence::ProcessSequenceData(int ms) {
    std::lock_guard<std::recursive_mutex> dl(m_dataLock);
    if (m_dataProcessed) {
        // Processed again: from the frame as read.
        std::lock_guard<std::mutex> lk(m_frameLock);
        putFrameAside(m_lastFrameData);
    }
    m_preparedFrame.reset();
    m_preparedStale = false;
    if (sendsAsItIs(m_frameAside)) {
        // Nothing on the way out changes the frame: the outputs read it
        // from its own buffer, which stays as read (frames are shown
        // again), and the copy into the channel data is left out. What
        // writes there later takes the frame in first (takeFrameIn).
        m_preparedFrame = m_frameAside;
        PrepareChannelData(reinterpret_cast<char*>(m_preparedFrame->data.get()));
        m_dataProcessed = true;
        return;
    }
    takeFrameIn();

    {
        std::lock_guard<std::mutex> bl(m_bridgeRangesLock);
        if (m_bridgeData && !m_bridgeRanges.empty()) {
            const uint64_t now = MonotonicMS();
            while (!m_bridgeExpiries.empty() && m_bridgeExpiries.begin()->first < now) {
                eraseBridgeRange(m_bridgeRanges.find(m_bridgeExpiries.begin()->second));
            }
            for (const auto& [start, entry] : m_bridgeRanges) {
                uint64_t end = std::min<uint64_t>(start + entry.ranges.begin()->first, ZUV_MAX_CHANNELS);
                if (start < end) {
                    memcpy(m_seqData + start, m_bridgeData.get() + start, end - start);
                }
            }
        }
    }

    ThePlaybackListener().modifySequenceData(ms, (uint8_t*)m_seqData);
    if (IsEffectRunning()) {
        OverlayEffects(m_seqData);
    }
    // Only an SDL output lays video on, and it exists only once the
    // players are loaded.
    MediaPlayers* players = LoadedMediaPlayers();
    if (players && players->IsOverlayingVideo()) {
        players->ProcessVideoOverlay(ms);
    }
    if (PixelOverlayManager::INSTANCE.hasActiveOverlays()) {
        PixelOverlayManager::INSTANCE.doOverlays((uint8_t*)m_seqData, OthersDraw());
    }
    if (ChannelTester::INSTANCE.Testing()) {
        ChannelTester::INSTANCE.OverlayTestData((unsigned char*)m_seqData);
    }
    ThePlaybackListener().modifyChannelData(ms, (uint8_t*)m_seqData);
    PrepareChannelData(m_seqData);
    m_dataProcessed = true;
}

void Sequence::SetBridgeData(const uint8_t* data, int startChannel, int len, uint64_t expireMS) {
    if (IsSequenceRunning()) {
        if (m_warnBridgeDataWhileRunning) {
            WarningHolder::AddWarningTimeout("Received bridging data while sequence is running.", 60);
        }
        if (m_dropBridgeDataWhileRunning) {
            return;
        }
    }
    // Network input is untrusted: keep it inside the buffer.
    if (!data || startChannel < 0 || len <= 0 || (uint32_t)startChannel >= ZUV_MAX_CHANNELS) {
        return;
    }
    if ((uint64_t)startChannel + (uint64_t)len > ZUV_MAX_CHANNELS) {
        len = (int)(ZUV_MAX_CHANNELS - startChannel);
    }
    {
        std::lock_guard<std::mutex> bl(m_bridgeRangesLock);
        if (!m_bridgeData) {
            m_bridgeData = std::make_unique<char[]>(ZUV_CHANNEL_BUFFER_SIZE);
        }
        memcpy(m_bridgeData.get() + startChannel, data, len);
        addBridgeRange((uint64_t)startChannel, (uint64_t)startChannel + (uint64_t)len, expireMS);
    }
    m_dataProcessed = false;
}

void Sequence::eraseBridgeRange(std::map<uint64_t, BridgeRangeData>::iterator it) {
    m_bridgeExpiries.erase({ it->second.ranges.begin()->second, it->first });
    m_bridgeRanges.erase(it);
}

void Sequence::addBridgeRange(uint64_t start, uint64_t end, uint64_t expiry) {
    auto put = [this](uint64_t s, uint64_t e, uint64_t x) {
        BridgeRangeData& entry = m_bridgeRanges[s];
        entry.startChannel = (int)s;
        entry.ranges.clear();
        entry.ranges[(uint32_t)(e - s)] = x;
        m_bridgeExpiries.insert({ x, s });
    };
    auto endOf = [](const auto& it) { return it->first + it->second.ranges.begin()->first; };
    auto expiryOf = [](const auto& it) { return it->second.ranges.begin()->second; };

    // The new data owns [start, end): older ranges keep only what lies
    // outside it, with their own expiry.
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> keep; // start, (end, expiry)
    auto it = m_bridgeRanges.lower_bound(start);
    if (it != m_bridgeRanges.begin()) {
        auto prev = std::prev(it);
        if (endOf(prev) > start) {
            uint64_t prevEnd = endOf(prev), prevExpiry = expiryOf(prev), prevStart = prev->first;
            eraseBridgeRange(prev);
            keep.push_back({ prevStart, { start, prevExpiry } });
            if (prevEnd > end) {
                keep.push_back({ end, { prevEnd, prevExpiry } });
            }
        }
    }
    while (it != m_bridgeRanges.end() && it->first < end) {
        if (endOf(it) > end) {
            keep.push_back({ end, { endOf(it), expiryOf(it) } });
        }
        auto next = std::next(it);
        eraseBridgeRange(it);
        it = next;
    }
    for (const auto& [s, rest] : keep) {
        put(s, rest.first, rest.second);
    }

    // Adjacent neighbours expiring together become one range.
    it = m_bridgeRanges.lower_bound(start);
    if (it != m_bridgeRanges.begin()) {
        auto prev = std::prev(it);
        if (endOf(prev) == start && expiryOf(prev) == expiry) {
            start = prev->first;
            eraseBridgeRange(prev);
        }
    }
    if (it != m_bridgeRanges.end() && it->first == end && expiryOf(it) == expiry) {
        end = endOf(it);
        eraseBridgeRange(it);
    }
    put(start, end, expiry);

    while (m_bridgeRanges.size() > MAX_BRIDGE_RANGES) {
        auto oldest = m_bridgeExpiries.begin();
        if (oldest->second == start) {
            ++oldest; // never the range just received
        }
        eraseBridgeRange(m_bridgeRanges.find(oldest->second));
    }
}

bool Sequence::hasBridgeData() {
    std::lock_guard<std::mutex> bl(m_bridgeRangesLock);
    return !m_bridgeRanges.empty();
}

bool Sequence::RepeatsSentFrame() {
    std::lock_guard<std::mutex> lk(m_frameLock);
    return m_lastFrameData && (int64_t)m_lastFrameData->frame == m_lastTriggeredFrame;
}

void Sequence::SendSequenceData() {
    int64_t frameNumber = -1;
    {
        // The frame is taken for sent under the data lock, with the data
        // that goes out: a read that puts a new frame in place meanwhile
        // waits for this send.
        std::lock_guard<std::recursive_mutex> dl(m_dataLock);
        {
            std::lock_guard<std::mutex> lk(m_frameLock);
            if (m_lastFrameData) {
                frameNumber = m_lastFrameData->frame;
            }
            if (frameNumber == m_lastTriggeredFrame) {
                frameNumber = -1;
            } else if (frameNumber >= 0) {
                m_lastTriggeredFrame = frameNumber;
            }
        }
        if (m_preparedFrame && (m_preparedStale || !m_dataProcessed)) {
            // A frame read, or channels written, since the outputs were
            // prepared from a frame's own buffer: they are prepared again
            // from the channel data that goes out, as if the frame had been
            // copied there when it was read.
            takeFrameIn();
            PrepareChannelData(m_seqData);
            m_preparedFrame.reset();
            m_preparedStale = false;
        } else if (!m_preparedFrame) {
            // A frame read since processing goes out as read.
            takeFrameIn();
        }
        if (m_dataProcessed) {
            m_firstFrameUnsent = false; // it goes out now, processed
        }
        SendChannelData(m_preparedFrame ? reinterpret_cast<const char*>(m_preparedFrame->data.get()) : m_seqData);
    }
    // The frame goes out at its tick first; then what is bound to it
    // fires: an effect's file is opened and presets are queued after the
    // send instead of between the tick and the send. Neither shows in this
    // frame either way (it was processed a tick ago), only from the next.
    if (frameNumber >= 0) {
        std::vector<std::string> presets, starts, stops;
        {
            std::lock_guard<std::mutex> tl(m_frameTableLock);
            auto find = [frameNumber](const FrameTable& t, std::vector<std::string>& out) {
                if (!t.empty()) {
                    auto it = t.find((uint32_t)frameNumber);
                    if (it != t.end()) {
                        out = it->second;
                    }
                }
            };
            find(m_presetsToTrigger, presets);
            find(m_effectsToStart, starts);
            find(m_effectsToStop, stops);
        }
        if (!presets.empty()) {
            std::map<std::string, std::string> keywords;
            keywords["SEQUENCE_NAME"] = GetSequenceName();
            for (const auto& p : presets) {
                CommandManager::INSTANCE.TriggerPreset(p, keywords);
            }
        }
        for (const auto& e : starts) {
            StartEffect(e, 0, 1, false);
        }
        for (const auto& e : stops) {
            StopEffect(e);
        }
    }
}

void Sequence::BlankSequenceData(bool clearBridge) {
    LogExcess(VB_SEQUENCE, "BlankSequenceData()\n");
    const auto& ranges = GetOutputRanges(true);
    std::lock_guard<std::recursive_mutex> dl(m_dataLock);
    takeFrameIn();
    for (const auto& r : ranges) {
        uint64_t start = std::min<uint64_t>(r.first, ZUV_MAX_CHANNELS);
        uint64_t end = std::min<uint64_t>(start + r.second, ZUV_MAX_CHANNELS);
        memset(m_seqData + start, 0, end - start);
    }
    if (clearBridge) {
        std::lock_guard<std::mutex> bl(m_bridgeRangesLock);
        if (m_bridgeData) {
            for (const auto& r : ranges) {
                uint64_t start = std::min<uint64_t>(r.first, ZUV_MAX_CHANNELS);
                uint64_t end = std::min<uint64_t>(start + r.second, ZUV_MAX_CHANNELS);
                memset(m_bridgeData.get() + start, 0, end - start);
            }
            m_bridgeRanges.clear();
            m_bridgeExpiries.clear();
        }
    }
    m_dataProcessed = false;
    std::lock_guard<std::mutex> lk(m_frameLock);
    SetLastFrameData(nullptr);
    m_lastTriggeredFrame = -1;
}

void Sequence::SetChannelData(uint32_t start, const uint8_t* data, uint32_t length, uint32_t clearLength) {
    if (start >= ZUV_MAX_CHANNELS) {
        return;
    }
    const uint32_t room = ZUV_MAX_CHANNELS - start;
    std::lock_guard<std::recursive_mutex> lk(m_dataLock);
    takeFrameIn();
    memset(m_seqData + start, 0, std::min(clearLength, room));
    memcpy(m_seqData + start, data, std::min(length, room));
}

void Sequence::OutputStopped() {
    // A stopped effect's clear still pending would keep asking for output
    // and, drawn once the thread runs again, zero what then plays there.
    if (!StoppedEffectsPending()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lk(m_dataLock);
    takeFrameIn();
    ClearStoppedEffects(m_seqData);
}

void Sequence::SendBlankingData() {
    LogDebug(VB_SEQUENCE, "SendBlankingData()\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (sendsSync()) {
        TheSyncSink().SendBlankingDataPacket();
    }
    {
        // The blank goes out here and now, not on the output thread's next
        // tick: a sequence opened meanwhile would copy its first frame over
        // the blank before that tick, and the blank would never be seen.
        // The data lock keeps the output thread's own frame out of the way.
        std::lock_guard<std::recursive_mutex> dl(m_dataLock);
        BlankSequenceData(true);
        ProcessSequenceData(0);
        if (OnChannelOutputThread()) {
            // The thread's own failure handling restarts it.
            SendSequenceData();
        } else {
            // Blanks come from the main loop, commands and requests: an
            // output that throws must not take the daemon down with it.
            CatchAndLog(VB_CHANNELOUT, "Sending the blank failed", [this] { SendSequenceData(); });
        }
    }
    if (ChannelOutputThreadIsRunning() && ChannelOutputThreadIsEnabled()) {
        // One more pass keeps the thread alive for what comes next.
        ForceChannelOutputNow();
    }
}
