/*
 * Adds a channel remap to the shared list of output processors, or takes a matching one out, in
 * one step when the entry starts. Init turns the config into checked, 0-based values; StartPlaying
 * acts on the list and finishes in the same call, so there is nothing left for Process or Stop to
 * do. Both actions recognise a remap by its five values, so a "remove" entry has to repeat those
 * of the "add" entry.
 */
#include "PlaylistEntryRemap.h"

#include <memory>

#include "ChannelOutputSetup.h"
#include "PlaylistEntryConfig.h"
#include "RemapOutputProcessor.h"
#include "log.h"

PlaylistEntryRemap::PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryRemap::PlaylistEntryRemap()\n");
    m_type = "remap";
}

PlaylistEntryRemap::~PlaylistEntryRemap() {
}

bool PlaylistEntryRemap::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryRemap::Init()\n");
    auto action = EntryConfig::text(config, "action");
    if (!action) {
        LogErr(VB_PLAYLIST, "Missing action entry\n");
        return false;
    }
    // The text is not checked here; with anything but "add" or "remove", StartPlaying finishes
    // without touching the list.
    m_action = *action;
    struct {
        const char* key;
        const char* missing;
        int* field;
    } required[] = {
        { "source", "Missing source entry\n", &m_srcChannel },
        { "destination", "Missing destination entry\n", &m_dstChannel },
        { "count", "Missing count entry\n", &m_channelCount },
        { "loops", "Missing loops entry\n", &m_loops },
    };
    // One pass checks the four required numbers and stores each through its field pointer; the
    // first one that is absent or negative fails the entry.
    for (auto& r : required) {
        auto v = EntryConfig::integer(config, r.key);
        if (!v) {
            LogErr(VB_PLAYLIST, "%s", r.missing);
            return false;
        }
        // With negatives refused here, the shift to 0-based below cannot go under zero: 5 in the
        // file becomes 4, while 0 and 1 both become 0.
        if (*v < 0) {
            LogErr(VB_PLAYLIST, "Invalid remap entry: %s %d is negative\n", r.key, *v);
            return false;
        }
        *r.field = *v;
    }
    m_reverse = EntryConfig::integer(config, "reverse").value_or(0);
    // 1-based in the file; 0 is taken as the first channel too.
    if (m_srcChannel) {
        m_srcChannel--;
    }
    if (m_dstChannel) {
        m_dstChannel--;
    }

    // The processor copies without checks of its own, so channels beyond
    // the buffer must never reach it.
    RemapOutputProcessor probe(m_srcChannel, m_dstChannel, m_channelCount, m_loops, m_reverse);
    // The probe lives on the stack and never joins the list; an empty text means the check found
    // no problem.
    std::string problem = OutputProcessors::checkProcessor(&probe);
    if (!problem.empty()) {
        LogErr(VB_PLAYLIST, "Invalid remap entry: %s\n", problem.c_str());
        return false;
    }
    return PlaylistEntryBase::Init(config);
}

bool PlaylistEntryRemap::IsOurs(OutputProcessor* p) const {
    // Has to come first: the cast below is unchecked and valid only for a remap.
    if (p->getType() != OutputProcessor::REMAP) {
        return false;
    }
    auto* r = static_cast<RemapOutputProcessor*>(p);
    return r->getSourceChannel() == m_srcChannel && r->getDestChannel() == m_dstChannel &&
           r->getCount() == m_channelCount && r->getLoops() == m_loops && r->getReverse() == m_reverse;
}

int PlaylistEntryRemap::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryRemap::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    PlaylistEntryBase::StartPlaying();
    if (m_action == "add") {
        // In a repeating section the entry comes round again: one copy of
        // the remap is all it ever needs.
        if (outputProcessors.find([this](OutputProcessor* p) { return IsOurs(p); })) {
            LogDebug(VB_PLAYLIST, "Remap %d => %d already active\n", m_srcChannel + 1, m_dstChannel + 1);
        } else {
            outputProcessors.addProcessor(
                new RemapOutputProcessor(m_srcChannel, m_dstChannel, m_channelCount, m_loops, m_reverse));
        }
    } else if (m_action == "remove") {
        // Frames are processed under the list's lock, so once it is out of
        // the list no frame can still be using it; it is freed here.
        outputProcessors.take([this](OutputProcessor* p) { return IsOurs(p); });
    }
    FinishPlay();
    return 1;
}

void PlaylistEntryRemap::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Source Channel     : %d\n", m_srcChannel);
    LogDebug(VB_PLAYLIST, "Destination Channel: %d\n", m_dstChannel);
    LogDebug(VB_PLAYLIST, "Channel Count      : %d\n", m_channelCount);
    LogDebug(VB_PLAYLIST, "Loop Count         : %d\n", m_loops);
}

Json::Value PlaylistEntryRemap::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // Back to the 1-based numbers of the file, so a 0 given there is reported as 1.
    result["source"] = m_srcChannel + 1;
    result["destination"] = m_dstChannel + 1;
    result["count"] = m_channelCount;
    result["loops"] = m_loops;
    return result;
}
