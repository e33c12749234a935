/*
 * Picks where the playlist continues by evaluating one test and publishing the side it selects.
 * Init reads a true and a false branch plus the settings of the test, and turns times into seconds
 * so that they compare as plain numbers. StartPlaying just marks the entry as playing; the next
 * Process call runs the test, copies the chosen side to m_next and finishes. The GetNext methods
 * read m_next, so their answers are meaningful once Process has run.
 */
#include "PlaylistEntryBranch.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "Events.h"
#include "LenientInt.h"
#include "Playlist.h"
#include "PlaylistClock.h"
#include "PlaylistEntryConfig.h"
#include "log.h"

namespace {

// Time fields beyond this are nonsense; the limit keeps the seconds of the
// day inside an int.
constexpr long TIME_FIELD_LIMIT = 99999;

// At the limit the largest sum is 99999 * 3600 + 99999 * 60 + 99999 = 366096339, well under the
// 32-bit int maximum of 2147483647.
int clampTimeField(long v) {
    return (int)std::clamp(v, -TIME_FIELD_LIMIT, TIME_FIELD_LIMIT);
}

struct NamedType {
    const char* name;
    int type;
};

const NamedType NEXT_TYPES[] = {
    { "Index", PlaylistEntryBranch::NEXT_INDEX },
    { "Offset", PlaylistEntryBranch::NEXT_OFFSET },
    { "Playlist", PlaylistEntryBranch::NEXT_PLAYLIST },
    { "None", PlaylistEntryBranch::NEXT_NONE },
};

bool knownTest(const std::string& test) {
    return test == "Time" || test == "Loop" || test == "MQTT";
}

} // namespace

PlaylistEntryBranch::PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBranch::PlaylistEntryBranch()\n");
    m_type = "branch";
}

PlaylistEntryBranch::~PlaylistEntryBranch() {
}

// Fills one side from the keys that start with prefix, such as trueNextItem. Keys that are absent
// leave the branch's defaults, so a side without a type stays NEXT_NONE. The type has to be read
// before the item, whose meaning depends on it.
void PlaylistEntryBranch::ReadBranch(const Json::Value& config, const char* prefix, Branch& branch) {
    const std::string p = prefix;
    if (auto type = EntryConfig::text(config, (p + "NextBranchType").c_str())) {
        // Names match by exact case, so "offset" is unknown and becomes Index rather than Offset.
        branch.type = NEXT_INDEX;
        bool known = false;
        for (const auto& t : NEXT_TYPES) {
            if (*type == t.name) {
                branch.type = t.type;
                known = true;
            }
        }
        if (!known) {
            LogWarn(VB_PLAYLIST, "Unknown %sNextBranchType '%s' in branch entry, taken as Index\n", prefix,
                    type->c_str());
        }
    }
    if (auto section = EntryConfig::text(config, (p + "NextSection").c_str())) {
        branch.section = *section;
    }
    if (auto item = EntryConfig::integer(config, (p + "NextItem").c_str())) {
        // 1-based in the file, 0-based here; -1 (the next item) comes from 0.
        branch.item = branch.type == NEXT_INDEX && *item != INT_MIN ? *item - 1 : *item;
    }
    if (auto name = EntryConfig::text(config, (p + "BranchPlaylist").c_str())) {
        branch.playlist = *name;
    }
}

bool PlaylistEntryBranch::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBranch::Init()\n");
    ReadBranch(config, "true", m_true);
    ReadBranch(config, "false", m_false);

    // branchType wins when both keys are present.
    if (auto test = EntryConfig::text(config, "branchType")) {
        m_branchTest = *test;
    } else if (auto test = EntryConfig::text(config, "branchTest")) {
        m_branchTest = *test;
    }
    if (!knownTest(m_branchTest)) {
        LogWarn(VB_PLAYLIST, "Unknown branch test '%s', the branch entry always takes its false branch\n",
                m_branchTest.c_str());
    }

    // Texts with fewer than three fields ("18:00", "18") read the missing
    // ones as 0.
    auto readTime = [&config](const char* key, std::string& text, TimeOfDay& t) {
        if (auto v = EntryConfig::text(config, key)) {
            text = *v;
        }
        // Without a text the fields keep their default of 0, and compInfo may still set them.
        if (text.empty()) {
            return;
        }
        // Each pass takes the text up to the next colon. For "18:30" the hour reads 18 and pos
        // becomes 3, the minute reads 30 and pos becomes 6, past the size of 5, so the second
        // stays 0.
        int* fields[] = { &t.hour, &t.minute, &t.second };
        size_t pos = 0;
        for (int* field : fields) {
            *field = 0;
            if (pos > text.size()) {
                continue;
            }
            size_t colon = text.find(':', pos);
            std::string part = text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            *field = clampTimeField(LenientInt(part));
            pos = colon == std::string::npos ? text.size() + 1 : colon + 1;
        }
    };
    readTime("startTime", m_startTimeStr, m_start);
    readTime("endTime", m_endTimeStr, m_end);

    if (auto v = EntryConfig::integer(config, "iterationStart")) {
        m_iterationStart = *v;
    }
    if (auto v = EntryConfig::integer(config, "iterationCount")) {
        m_iterationCount = *v;
    }
    // EvaluateLoop takes a remainder by this count, so zero must not get through.
    if (m_iterationCount <= 0) {
        LogErr(VB_PLAYLIST, "Invalid iterationCount %d in branch entry, it must be 1 or more\n", m_iterationCount);
        return false;
    }

    if (auto v = EntryConfig::text(config, "mqttTopic")) {
        m_mqttTopic = *v;
    }
    if (auto v = EntryConfig::text(config, "mqttMessage")) {
        m_mqttMessage = *v;
    }

    // compInfo is applied after the texts so that its numbers override them field by field, and
    // before the seconds are computed from the result.
    if (m_branchTest == "Time") {
        if (const Json::Value* comp = EntryConfig::member(config, "compInfo")) {
            struct {
                const char* key;
                int* field;
            } overrides[] = {
                { "startHour", &m_start.hour }, { "startMinute", &m_start.minute }, { "startSecond", &m_start.second },
                { "endHour", &m_end.hour },     { "endMinute", &m_end.minute },     { "endSecond", &m_end.second },
            };
            for (auto& o : overrides) {
                if (auto v = EntryConfig::integer(*comp, o.key)) {
                    *o.field = clampTimeField(*v);
                }
            }
        }
    }
    for (TimeOfDay* t : { &m_start, &m_end }) {
        // 18:30:00 gives daySecond 66600 and hourSecond 1800. Hour -1 with minute 15 gives
        // daySecond -1 and hourSecond 900, which EvaluateTime takes as an hourly window when it is
        // the start.
        t->daySecond = t->hour < 0 ? -1 : t->hour * 3600 + t->minute * 60 + t->second;
        t->hourSecond = t->minute * 60 + t->second;
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryBranch::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBranch::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    PlaylistEntryBase::StartPlaying();
    return 1;
}

bool PlaylistEntryBranch::EvaluateTime() {
    time_t now = PlaylistClock::NowSeconds();
    struct tm local = {};
    localtime_r(&now, &local);
    // A window whose end comes before its start runs across midnight (or,
    // for the hourly form, across the full hour), as schedule windows do.
    auto inWindow = [](int start, int end, int now) {
        // The start is inside the window and the end is not, so equal times give an empty window.
        // For 22:00 to 02:00 (79200 to 7200), 23:00 is 82800 and passes the first test, 01:00 is
        // 3600 and passes the second, and 12:00 at 43200 passes neither.
        return end < start ? (now >= start || now < end) : (start <= now && now < end);
    };
    bool result;
    // An hourly start compares minutes and seconds alone, and the end's hour is ignored.
    if (m_start.daySecond < 0) {
        int inHour = local.tm_min * 60 + local.tm_sec;
        result = inWindow(m_start.hourSecond, m_end.hourSecond, inHour);
    } else {
        int inDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
        // A daily start with a negative end hour has no end: the test holds from the start until
        // midnight.
        if (m_end.daySecond < 0) {
            result = inDay >= m_start.daySecond;
        } else {
            result = inWindow(m_start.daySecond, m_end.daySecond, inDay);
        }
    }
    const Branch& chosen = result ? m_true : m_false;
    LogDebug(VB_PLAYLIST, "Now: %02d:%02d:%02d, Start: %02d:%02d:%02d, End: %02d:%02d:%02d, NS: %s, NI: %d\n",
             local.tm_hour, local.tm_min, local.tm_sec, m_start.hour, m_start.minute, m_start.second, m_end.hour,
             m_end.minute, m_end.second, chosen.section.c_str(), chosen.item);
    return result;
}

bool PlaylistEntryBranch::EvaluateLoop() {
    // Adds 1 so that a loop value of 0 counts as iteration 1, which is also the result without a
    // playlist.
    int current = (m_playlist ? m_playlist->GetLoop() : 0) + 1;
    LogDebug(VB_PLAYLIST, "Current Loop is %d, we want every %d iteration(s) starting at %d\n", current,
             m_iterationCount, m_iterationStart);
    if (current < m_iterationStart) {
        return false;
    }
    // With start 2 and count 3 the test holds for 2, 5 and 8: at 5 the difference of 3 divides
    // evenly, at 4 the remainder is 2. The subtraction is done in long long because a very
    // negative start would overflow an int.
    return ((long long)current - m_iterationStart) % m_iterationCount == 0;
}

bool PlaylistEntryBranch::EvaluateMQTT() {
    return Events::LastMessageIs(m_mqttTopic, m_mqttMessage);
}

int PlaylistEntryBranch::Process() {
    bool result = false;
    if (m_branchTest == "Time") {
        result = EvaluateTime();
    } else if (m_branchTest == "Loop") {
        result = EvaluateLoop();
    } else if (m_branchTest == "MQTT") {
        result = EvaluateMQTT();
    }

    // This is a copy, so a later RefuseJump changes the sides but not the choice already made. It
    // is filled before FinishPlay because the playlist reads it once the entry is finished.
    m_next = result ? m_true : m_false;
    if (m_next.type == NEXT_PLAYLIST && !m_next.playlist.empty() && playlist) {
        playlist->InsertPlaylistAsNext(m_next.playlist, 0, -1);
    }
    FinishPlay();
    return 1;
}

int PlaylistEntryBranch::GetNextBranchType() {
    return m_next.type;
}

std::string PlaylistEntryBranch::GetNextSection() {
    return m_next.section;
}

int PlaylistEntryBranch::GetNextItem() {
    return m_next.item;
}

std::string PlaylistEntryBranch::GetNextData() {
    return m_next.playlist;
}

// Prefers the text as configured. Without one it formats the fields, so hour 7 and minute 5 from
// compInfo give 07:05:00; longer results are cut to eight characters.
std::string PlaylistEntryBranch::TimeText(const std::string& configured, const TimeOfDay& t) const {
    if (!configured.empty()) {
        return configured;
    }
    char buf[40];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return std::string(buf).substr(0, 8);
}

Json::Value PlaylistEntryBranch::GetConfig() {
    // The keys below are laid over the base document and replace configured ones of the same name.
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["branchTest"] = m_branchTest;
    result["startTime"] = TimeText(m_startTimeStr, m_start);
    result["endTime"] = TimeText(m_endTimeStr, m_end);
    return result;
}

void PlaylistEntryBranch::DumpBranch(bool isTrue, const Branch& branch) const {
    switch (branch.type) {
    case NEXT_INDEX:
        LogDebug(VB_PLAYLIST, isTrue ? "True Next Section : %s\n" : "False Next Section: %s\n", branch.section.c_str());
        LogDebug(VB_PLAYLIST, isTrue ? "True Next Item    : %d\n" : "False Next Item   : %d\n", branch.item);
        break;
    case NEXT_OFFSET:
        LogDebug(VB_PLAYLIST, isTrue ? "True Item Offset  : %d\n" : "False Item Offset : %d\n", branch.item);
        break;
    case NEXT_PLAYLIST:
        LogDebug(VB_PLAYLIST, isTrue ? "True Branch PList : %s\n" : "False Branch PList: %s\n",
                 branch.playlist.c_str());
        break;
    // NEXT_NONE carries no target, so nothing is logged for it.
    default:
        break;
    }
}

void PlaylistEntryBranch::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Branch Test       : %s\n", m_branchTest.c_str());
    // Logs the settings of the active test alone; an unknown test logs just its name and the two
    // branches.
    if (m_branchTest == "Time") {
        LogDebug(VB_PLAYLIST, "Start Time        : %s\n", m_startTimeStr.c_str());
        LogDebug(VB_PLAYLIST, "End Time          : %s\n", m_endTimeStr.c_str());
        LogDebug(VB_PLAYLIST, "Start Hour        : %d\n", m_start.hour);
        LogDebug(VB_PLAYLIST, "Start Minute      : %d\n", m_start.minute);
        LogDebug(VB_PLAYLIST, "Start Second      : %d\n", m_start.second);
        LogDebug(VB_PLAYLIST, "Start Day Second  : %d\n", m_start.daySecond);
        LogDebug(VB_PLAYLIST, "Start Hour Second : %d\n", m_start.hourSecond);
        LogDebug(VB_PLAYLIST, "End Hour          : %d\n", m_end.hour);
        LogDebug(VB_PLAYLIST, "End Minute        : %d\n", m_end.minute);
        LogDebug(VB_PLAYLIST, "End Second        : %d\n", m_end.second);
        LogDebug(VB_PLAYLIST, "End Day Second    : %d\n", m_end.daySecond);
        LogDebug(VB_PLAYLIST, "End Hour Second   : %d\n", m_end.hourSecond);
    } else if (m_branchTest == "Loop") {
        LogDebug(VB_PLAYLIST, "Iteration Start   : %d\n", m_iterationStart);
        LogDebug(VB_PLAYLIST, "Iteration Count   : %d\n", m_iterationCount);
    } else if (m_branchTest == "MQTT") {
        LogDebug(VB_PLAYLIST, "MQTT Topic        : %s\n", m_mqttTopic.c_str());
        LogDebug(VB_PLAYLIST, "MQTT Message      : %s\n", m_mqttMessage.c_str());
    }
    DumpBranch(true, m_true);
    DumpBranch(false, m_false);
}
