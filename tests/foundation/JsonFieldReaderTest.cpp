#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include "JsonFieldReader.h"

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

} // namespace
