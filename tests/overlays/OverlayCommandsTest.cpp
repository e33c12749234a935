// The overlay commands, run by name through the command manager as HTTP,
// presets and MQTT run them.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Commands.h"
#include "PixelOverlayEffects.h"
#include "PixelOverlayModel.h"
#include "overlays/OverlayTestSupport.h"

using overlaytest::channelModel;
using overlaytest::pixel;
using overlaytest::TextOverlayFixture;

namespace {

// The registration test walks this list twice, before and after a model exists, so a name added
// here must appear with the first model and, unless it is "Overlay Model Text", be listed too.
const char* const OVERLAY_COMMANDS[] = { "Overlay Model State", "Overlay Model Fill", "Overlay Model Text",
                                         "Overlay Model Clear", "Overlay Model Effect" };

// Looks only at the published descriptions, by exact name. A command can be missing here and still
// run, which is how the hidden text command is told apart from an unregistered one.
bool listed(const std::string& command) {
    for (const auto& c : CommandManager::INSTANCE.getDescriptions()) {
        if (c["name"].asString() == command) {
            return true;
        }
    }
    return false;
}

struct Outcome {
    bool error;
    std::string text;
};

// Copies the error flag and the text out, so a test can compare them after the command's result
// object is gone. An unknown command also comes back as an error with text.
Outcome run(const std::string& command, const std::vector<std::string>& args) {
    auto result = CommandManager::INSTANCE.run(command, args);
    return { result->isError(), result->get() };
}

class OverlayCommandsTest : public TextOverlayFixture {
protected:
    // The base set-up must come first, since it prepares the manager the models are added to. Six
    // channels make two RGB pixels, so a covers channels 1 to 6 and b 7 to 12 without overlap. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        TextOverlayFixture::SetUp();
        a = manager.addModel(channelModel(nameA, 1, 6));
        b = manager.addModel(channelModel(nameB, 7, 6));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }

    const std::string nameA = uniqueName("A");
    const std::string nameB = uniqueName("B");
    // Must stay declared after nameA and nameB: members are initialised in declaration order, and
    // this one reads both.
    const std::string both = nameA + "," + nameB;
    PixelOverlayModel* a = nullptr;
    PixelOverlayModel* b = nullptr;
};

} // namespace

TEST_F(OverlayCommandsTest, RegisteredWithTheFirstModelTextHidden) {
    // Removes the models and commands that SetUp brought in, so the loop below sees the state
    // before any model is added.
    manager.Cleanup();
    CommandManager::INSTANCE.Cleanup();
    manager.loadModelMap();
    for (const char* c : OVERLAY_COMMANDS) {
        EXPECT_TRUE(run(c, { "x" }).error);
        EXPECT_EQ(run(c, { "x" }).text, std::string("No Command: ") + c);
    }
    ASSERT_NE(manager.addModel(channelModel(nameA, 1, 6)), nullptr);
    for (const char* c : OVERLAY_COMMANDS) {
        // With no arguments a command may well fail; any answer other than "No Command" proves
        // that the name was found.
        EXPECT_NE(run(c, {}).text, std::string("No Command: ") + c);
        EXPECT_EQ(listed(c), std::string(c) != "Overlay Model Text") << c;
    }
}

TEST_F(OverlayCommandsTest, RefusalsChangeNothing) {
    // A mark to look for afterwards: bytes 1, 2, 3 read back as 0x010203, so a stray fill or clear
    // would show.
    a->fill(1, 2, 3);
    const struct {
        const char* command;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        { "Overlay Model State", { nameA }, "Command needs 2 arguments, found 1" },
        { "Overlay Model State", { nameA, "Enabled", "x" }, "Command needs 2 arguments, found 3" },
        { "Overlay Model Fill", { nameA }, "Command needs 2 or 3 arguments, found 1" },
        { "Overlay Model Fill", { nameA, "Enabled", "red", "x" }, "Command needs 2 or 3 arguments, found 4" },
        { "Overlay Model Text",
          { nameA, "red", "f", "10", "false", "Center", "10" },
          "Command needs 9 arguments, found 7" },
        { "Overlay Model Clear", { nameA, nameB }, "Command needs 1 argument, found 2" },
        { "Overlay Model Effect", { nameA, "Enabled" }, "Command needs at least 3 arguments, found 2" },
        { "Overlay Model State", { nameA + ",Nope", "Enabled" }, "No model found: Nope" },
        { "Overlay Model State", { "", "Enabled" }, "No model found: " },
        { "Overlay Model Fill", { nameA + ",Nope", "Enabled", "red" }, "No model found: Nope" },
        { "Overlay Model Clear", { " " + nameA }, "No model found:  " + nameA },
        { "Overlay Model Effect", { nameA, "Enabled", "No Such Effect" }, "Could not start effect: No Such Effect" },
        { "Overlay Model Effect", { nameA, "Enabled", "Color Fade", "red" }, "Could not start effect: Color Fade" },
        { "Overlay Model Fill", { nameA, "Enabled", "Red" }, "Invalid color: Red" },
    };
    // The cases run one after another on the same model with no reset, so one check at the end
    // covers them all.
    for (const auto& c : cases) {
        const Outcome o = run(c.command, c.args);
        EXPECT_TRUE(o.error) << c.command << " " << c.text;
        EXPECT_EQ(o.text, c.text);
    }
    // Several refused calls name a valid model and "Enabled" beside a bad model, effect or colour.
    // Still being Disabled shows that nothing was applied before the refusal.
    EXPECT_EQ(a->getState(), PixelOverlayState::Disabled);
    EXPECT_EQ(pixel(a, 0, 0), 0x010203u);
}

TEST_F(OverlayCommandsTest, StateFillAndClearActOnEveryListedModel) {
    EXPECT_EQ(run("Overlay Model State", { both, "Enabled" }).text, "Model State Set");
    EXPECT_EQ(a->getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(b->getState(), PixelOverlayState::Enabled);
    run("Overlay Model State", { nameB, "Transparent RGB" });
    EXPECT_EQ(b->getState(), PixelOverlayState::TransparentRGB);
    // An unknown state word counts as Disabled. The model was TransparentRGB just before, so the
    // change is visible.
    run("Overlay Model State", { nameB, "bogus" });
    EXPECT_EQ(b->getState(), PixelOverlayState::Disabled);

    // Two arguments leave the state alone, as "Don't Set" does.
    EXPECT_EQ(run("Overlay Model Fill", { both, "#0000FF" }).text, "Models Filled");
    EXPECT_EQ(pixel(a, 0, 0), 0x0000FFu);
    // b is Disabled at this point, yet its pixels change: a fill writes the data whatever the
    // state.
    EXPECT_EQ(pixel(b, 0, 0), 0x0000FFu);
    EXPECT_EQ(b->getState(), PixelOverlayState::Disabled);
    run("Overlay Model Fill", { nameB, "Don't Set", "grey" });
    EXPECT_EQ(pixel(b, 0, 0), 0x808080u);
    EXPECT_EQ(b->getState(), PixelOverlayState::Disabled);
    run("Overlay Model Fill", { nameB, "Enabled", "red" });
    EXPECT_EQ(pixel(b, 0, 0), 0xFF0000u);
    EXPECT_EQ(b->getState(), PixelOverlayState::Enabled);

    // Both names travel as one comma-separated argument; two separate arguments are refused.
    EXPECT_EQ(run("Overlay Model Clear", { both }).text, "Models Cleared");
    EXPECT_EQ(pixel(a, 0, 0), 0u);
    EXPECT_EQ(pixel(b, 0, 0), 0u);
}

TEST_F(OverlayCommandsTest, EffectStartsOnEachModelAndTextPicksItsAutoEnable) {
    // With both fade times at 0 the full colour is drawn at the start, so the pixels can be
    // checked without moving the clock.
    EXPECT_EQ(run("Overlay Model Effect", { both, "Enabled", "Color Fade", "#00FF00", "0", "0" }).text,
              "Model Effect Started");
    EXPECT_EQ(pixel(a, 0, 0), 0x00FF00u);
    EXPECT_EQ(pixel(b, 0, 0), 0x00FF00u);
    EXPECT_EQ(b->getState(), PixelOverlayState::Enabled);
    // Back to Disabled, so that an Enabled state below can only come from the text command.
    run("Overlay Model State", { both, "Disabled" });

    // Eight arguments: auto-enable is "true", so the model is enabled.
    const std::vector<std::string> text = { nameA, "red", "DejaVuSans", "8", "false", "Center", "10" };
    std::vector<std::string> eight = text;
    eight.push_back("Hi");
    EXPECT_EQ(run("Overlay Model Text", eight).text, "Model Effect Started");
    EXPECT_EQ(a->getState(), PixelOverlayState::Enabled);
    run("Overlay Model State", { nameA, "Disabled" });
    // Nine: the eighth says.
    std::vector<std::string> nine = text;
    // The auto-enable word goes before the text, which stays the last argument in both forms.
    nine.push_back("false");
    nine.push_back("Hi");
    EXPECT_EQ(run("Overlay Model Text", nine).text, "Model Effect Started");
    EXPECT_EQ(a->getState(), PixelOverlayState::Disabled);
}
