#include <gtest/gtest.h>

#include <string>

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

} // namespace
