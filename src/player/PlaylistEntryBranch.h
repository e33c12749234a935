#pragma once

#include <string>

#include "PlaylistEntryBase.h"

// Decides where the playlist goes next: evaluates one test (a time-of-day
// window, the loop number of its playlist or the last MQTT payload on a
// topic) in its first step, finishes, and reports the branch it chose.
class PlaylistEntryBranch : public PlaylistEntryBase {
public:
    enum NextBranchType {
        NEXT_NONE = 0,
        NEXT_INDEX = 1,
        NEXT_OFFSET = 2,
        NEXT_PLAYLIST = 3,
    };

    // Where one side of the branch leads.
    struct Branch {
        int type = NEXT_NONE;
        std::string section;
        int item = 0;
        std::string playlist;
    };

    PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryBranch() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    void Dump() override;
    Json::Value GetConfig() override;
    int GetNextBranchType() override;
    std::string GetNextSection() override;
    int GetNextItem() override;
    std::string GetNextData() override;

    const Branch& GetBranch(bool trueSide) const noexcept { return trueSide ? m_true : m_false; }
    // The playlist refuses a jump that would land on this entry again (it
    // would evaluate itself on every step and play nothing): that side goes
    // on to the next entry instead.
    void RefuseJump(bool trueSide) noexcept { (trueSide ? m_true : m_false).type = NEXT_NONE; }

private:
    struct TimeOfDay {
        int hour = 0;
        int minute = 0;
        int second = 0;
        int daySecond = -1; // -1 when the hour is negative: the window repeats hourly
        int hourSecond = -1;
    };

    static void ReadBranch(const Json::Value& config, const char* prefix, Branch& branch);
    bool EvaluateTime();
    bool EvaluateLoop();
    bool EvaluateMQTT();
    std::string TimeText(const std::string& configured, const TimeOfDay& t) const;
    void DumpBranch(bool isTrue, const Branch& branch) const;

    std::string m_branchTest;
    std::string m_startTimeStr;
    std::string m_endTimeStr;
    TimeOfDay m_start;
    TimeOfDay m_end;
    int m_iterationStart = 1;
    int m_iterationCount = 1;
    std::string m_mqttTopic;
    std::string m_mqttMessage;
    Branch m_true;
    Branch m_false;
    Branch m_next;
};
