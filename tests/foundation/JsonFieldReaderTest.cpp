#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include "JsonFieldReader.h"
#include "common.h"

namespace {

// Members are looked up by their whole name, and a value that is no object
// gives no member instead of the library's exception.
TEST(JsonMemberLookup, FindsWholeNamesAndNeverThrows) {
    Json::Value object(Json::objectValue);
    object["panels"] = 3;
    object["subMatrices"] = Json::Value(Json::arrayValue);

    const Json::Value* panels = JsonMember(object, "panels");
    ASSERT_NE(panels, nullptr);
    EXPECT_EQ(panels->asInt(), 3);
    ASSERT_NE(JsonMember(object, "subMatrices"), nullptr);
    EXPECT_TRUE(JsonMember(object, "subMatrices")->isArray());
    EXPECT_EQ(JsonMember(object, "panel"), nullptr) << "a prefix is no member";
    EXPECT_EQ(JsonMember(object, "panelsX"), nullptr);
    EXPECT_EQ(JsonMember(object, ""), nullptr);

    Json::Value array(Json::arrayValue);
    array.append(object);
    for (const Json::Value& notObject :
         { Json::Value(), array, Json::Value("panels"), Json::Value(7), Json::Value(true) }) {
        SCOPED_TRACE(notObject.toStyledString());
        EXPECT_EQ(JsonMember(notObject, "panels"), nullptr);
    }
}

// The member written for a key an object lacks: another letter case, a
// letter off (two in long keys), none in short keys but the case; never a
// key that is known or there.
TEST(JsonMisspeltMember, FindsTheMemberWrittenForAMissingKey) {
    constexpr std::string_view known[] = { "universes", "type", "id", "interface", "threaded" };
    struct Case {
        const char* object;
        const char* key;
        const char* written;
    } cases[] = {
        { R"({"universe": []})", "universes", "universe" },
        { R"({"Universes": []})", "universes", "Universes" },
        { R"({"univrse": []})", "universes", "univrse" },
        { R"({"unverse": []})", "universes", "unverse" },
        { R"({"units": []})", "universes", "" },
        { R"({"universes": [], "universe": []})", "universes", "" },
        { R"({"tpye": 1})", "type", "tpye" },
        { R"({"typo": 1, "Type": 2})", "type", "Type" },
        { R"({"ID": 1})", "id", "ID" },
        { R"({"ip": "10.0.0.1"})", "id", "" },
        { R"({"threaded": 1})", "interface", "" },
        { R"([{"universe": []}])", "universes", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        const Json::Value object = LoadJsonFromString(c.object);
        ASSERT_FALSE(object.isNull());
        EXPECT_EQ(MisspeltMember(object, c.key, known), c.written);
    }
}

// A file's content under a key named a little off the one its reader looks
// for is named with the key meant; a key that is there, one far from every
// key, and a file that has the key beside a near miss of it stay quiet.
TEST(MisnamedKeysOfAFile, NameTheKeyFoundAndTheKeyMeant) {
    struct Case {
        const char* json;
        std::vector<std::string_view> keys;
        // "found>meant", in the order of keys.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { R"({"command": []})", { "commands" }, { "command>commands" } },
        { R"({"ChannelOutputs": []})", { "channelOutputs" }, { "ChannelOutputs>channelOutputs" } },
        { R"({"channelOutput": [], "version": 2})", { "channelOutputs" }, { "channelOutput>channelOutputs" } },
        { R"({"autoCreate": true, "model": []})", { "autoCreate", "models" }, { "model>models" } },
        { R"({"name": "x", "leadIn": [], "main playlist": []})",
          { "leadIn", "mainPlaylist", "leadOut" },
          { "main playlist>mainPlaylist" } },
        { R"({"leadin": [], "mainplaylist": [], "leadout": []})",
          { "leadIn", "mainPlaylist", "leadOut" },
          { "leadin>leadIn", "mainplaylist>mainPlaylist", "leadout>leadOut" } },
        { R"({"commands": []})", { "commands" }, {} },
        { R"({"commands": [], "command": []})", { "commands" }, {} },
        { R"({"cmds": [], "presets": []})", { "commands" }, {} },
        { R"({"name": "x", "desc": "y", "repeat": 1, "leadIn": []})", { "leadIn", "mainPlaylist", "leadOut" }, {} },
        { R"([{"command": []}])", { "commands" }, {} },
        { R"("commands")", { "commands" }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Json::Value object;
        ASSERT_TRUE(LoadJsonFromString(c.json, object));
        std::vector<std::string> found;
        for (const auto& k : MisnamedKeys(object, c.keys)) {
            found.push_back(k.found + ">" + k.meant);
        }
        EXPECT_EQ(found, c.expected);
    }
}

} // namespace
