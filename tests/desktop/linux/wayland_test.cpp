// Wayland typing: the key plan, the keymap as a compositor compiles it, and compositors that can't type, never
// answer or aren't there. Typing into real windows is tested under a headless sway (tests/browser/wayland.test.mjs).
#ifdef __linux__
#include "desktop/linux/wayland_keyboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <memory>

#include "fakes/fake_tool.hpp"
#include "desktop/output.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "support/captured_log.hpp"
#include "support/fake_compositor.hpp"
#include "support/temp_dir.hpp"
#include "desktop/linux/output_linux.hpp"

namespace {

using namespace wayland;
using Chars = std::vector<char32_t>;
using ::testing::HasSubstr;

// ---- The key plan

std::uint32_t slot(std::size_t i) { return slotKeys[i]; }

struct PlanCase {
    const char* name;
    std::string text;
    bool paste;
    AfterKey after;
    std::optional<Chars> loaded;
    std::vector<Batch> want;
    Chars loadedAfter;
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, Table) {
    const auto& c = GetParam();
    auto loaded = c.loaded;
    EXPECT_EQ(plan(c.text, c.paste, c.after, loaded), c.want);
    EXPECT_EQ(loaded, c.loadedAfter);
}

// 48 distinct characters fill every slot; one more starts a second keymap.
const std::string full = "0123456789abcdefghijklmnopqrstuwxyzABCDEFGHIJKLM";
const std::string fullPlusOne = full + "N0";

std::vector<Press> firstKeys(std::size_t n) {
    std::vector<Press> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({slot(i)});
    return out;
}
Chars charsOf(const std::string& s) { return Chars(s.begin(), s.end()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(
        PlanCase{"newKeyboardUploadsBeforeTheFirstKey", "-1-", false, AfterKey::enter, std::nullopt,
                 {{Chars{U'-', U'1'}, {{slot(0)}, {slot(1)}, {slot(0)}, {keyReturn}}}}, Chars{U'-', U'1'}},
        PlanCase{"loadedCharactersNeedNoUpload", "1-", false, AfterKey::tab, Chars{U'-', U'1'},
                 {{std::nullopt, {{slot(1)}, {slot(0)}, {keyTab}}}}, Chars{U'-', U'1'}},
        PlanCase{"newCharactersGoBehindTheLoadedOnes", "Ωx", false, AfterKey::none, Chars{U'x'},
                 {{Chars{U'x', U'Ω'}, {{slot(1)}, {slot(0)}}}}, Chars{U'x', U'Ω'}},
        PlanCase{"lineFeedTabAndVHaveTheirOwnKeys", "v\n\tv", false, AfterKey::none, Chars{},
                 {{std::nullopt, {{keyV}, {keyReturn}, {keyTab}, {keyV}}}}, Chars{}},
        PlanCase{"pasteIsControlVThenTheAfterKey", "", true, AfterKey::enter, Chars{U'a'},
                 {{std::nullopt, {{keyV, true}, {keyReturn}}}}, Chars{U'a'}},
        PlanCase{"newKeyboardPastingStillGetsAKeymap", "", true, AfterKey::none, std::nullopt,
                 {{Chars{}, {{keyV, true}}}}, Chars{}},
        PlanCase{"fullKeymapInOneBatch", full, false, AfterKey::none, std::nullopt, {{charsOf(full), firstKeys(48)}},
                 charsOf(full)},
        PlanCase{"oneMoreStartsASecondKeymap", fullPlusOne, false, AfterKey::enter, std::nullopt,
                 {{charsOf(full), firstKeys(48)}, {Chars{U'N', U'0'}, {{slot(0)}, {slot(1)}, {keyReturn}}}},
                 Chars{U'N', U'0'}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The keymap, compiled as the compositor and the application compile it

class Keymap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(ctx, nullptr); }
    void TearDown() override { xkb_context_unref(ctx); }
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
};

TEST_F(Keymap, EveryCharacterOnItsSlotAndTheEditingKeysLeftAlone) {
    // Latin, GS1 punctuation, Greek, CJK, a no-break space, an emoji and a character without a keysym name.
    const std::u32string text = U"(01)/-AB:;\"'\\ΩωΔ中文条\u00a0😀\U0001F9FF€ß";
    Chars chars(text.begin(), text.end());
    std::string map = keymapText(chars);
    xkb_keymap* km = xkb_keymap_new_from_string(ctx, map.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(km, nullptr) << map;
    xkb_state* st = xkb_state_new(km);
    for (std::size_t i = 0; i < chars.size(); ++i)
        EXPECT_EQ(xkb_state_key_get_utf32(st, slotKeys[i] + 8), static_cast<std::uint32_t>(chars[i])) << i;

    auto sym = [&](std::uint32_t key) { return xkb_state_key_get_one_sym(st, key + 8); };
    EXPECT_EQ(sym(keyReturn), XKB_KEY_Return);
    EXPECT_EQ(sym(keyTab), XKB_KEY_Tab);
    EXPECT_EQ(sym(keyLeftCtrl), XKB_KEY_Control_L);
    EXPECT_EQ(sym(keyV), XKB_KEY_v);
    EXPECT_EQ(sym(1), XKB_KEY_NoSymbol) << "Escape's key";
    EXPECT_EQ(sym(14), XKB_KEY_NoSymbol) << "BackSpace's key";
    for (auto k : slotKeys) EXPECT_THAT(k, ::testing::Not(::testing::AnyOf(1u, 14u, 15u, 28u, 29u, 47u)));

    // Control+V: the compositor sends Control as the depressed modifier, and v stays v under it.
    xkb_mod_index_t control = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_CTRL);
    ASSERT_EQ(1u << control, 4u);
    xkb_state_update_mask(st, 4, 0, 0, 0, 0, 0);
    EXPECT_EQ(sym(keyV), XKB_KEY_v);
    EXPECT_EQ(xkb_state_mod_name_is_active(st, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE), 1);
    xkb_state_unref(st);
    xkb_keymap_unref(km);
}

// GTK 3 on Wayland looks up a shortcut's keys below the keymap's highest key only, and xkbcommon ends the keymap at
// its highest defined key: whatever the code, every key Korvane presses stays below it.
TEST_F(Keymap, EveryPressedKeyIsBelowTheHighest) {
    for (const std::u32string text : {U"", U"warm-up", U"-v-", U"0123456789abcdefghijklmnopqrstuwxyzABCDEFGHIJKLM"}) {
        Chars chars(text.begin(), text.end());
        std::string map = keymapText(chars);
        xkb_keymap* km = xkb_keymap_new_from_string(ctx, map.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ASSERT_NE(km, nullptr) << map;
        std::vector<std::uint32_t> pressed{keyReturn, keyTab, keyLeftCtrl, keyV};
        pressed.insert(pressed.end(), std::begin(slotKeys), std::begin(slotKeys) + chars.size());
        for (auto k : pressed) EXPECT_LT(k + 8, xkb_keymap_max_keycode(km)) << chars.size() << " characters, key " << k;
        xkb_keymap_unref(km);
    }
}

// ---- Compositors that can't type, never answer, or aren't there

class Compositors : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", dir.str());
        env.set("WAYLAND_DISPLAY", "wayland-test");
        env.set("DISPLAY", std::nullopt);
        waitLimit = std::chrono::milliseconds{200};
    }
    void TearDown() override {
        waitLimit = savedLimit;
        compositor.reset();
        if (listener >= 0) ::close(listener);
    }

    // A compositor with a seat and nothing to type with, as GNOME's.
    void startSeatOnly() {
        compositor = std::make_unique<FakeCompositor>(FakeCompositor::Globals{});
        ASSERT_TRUE(compositor->ok());
    }

    void startSilent() {
        listener = startSilentCompositor();
        ASSERT_GE(listener, 0);
    }

    TempDir dir;
    ScopedEnv env;
    std::chrono::milliseconds savedLimit = waitLimit;
    std::unique_ptr<FakeCompositor> compositor;
    int listener = -1;
};

TEST_F(Compositors, WithoutVirtualKeyboardsTypingIsRefusedAndTheNotesSaySo) {
    startSeatOnly();
    Offers o = probe();
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(o.virtualKeyboard);
    EXPECT_EQ(wayland::sendKeys("4006381333931", false, AfterKey::enter).text(), errNoVirtualKeyboard.text());
    EXPECT_EQ(xdg::sendKeys("", true, AfterKey::none).text(), errNoVirtualKeyboard.text());
    auto notes = xdg::setupNotes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0], "This is a Wayland session.");
    EXPECT_THAT(notes[1], HasSubstr("doesn't let programs type"));
    EXPECT_THAT(notes[1], HasSubstr("X11 session"));
    EXPECT_THAT(notes, ::testing::Not(::testing::Contains(HasSubstr("ready"))));

    // The control page asks for its notes often: the compositor's answer is remembered, not asked again.
    compositor->stop();
    EXPECT_EQ(probe().error, "");
}

TEST_F(Compositors, ASilentCompositorCostsOneScanNotTheProgram) {
    startSilent();
    CapturedLog log;
    auto start = std::chrono::steady_clock::now();
    Error e = wayland::sendKeys("4006381333931", false, AfterKey::enter);
    auto took = std::chrono::steady_clock::now() - start;
    // Plain for the clerk, recognisable for the code, and the detail in the log.
    EXPECT_EQ(e.text(), "Couldn't type: the computer's screen isn't answering");
    EXPECT_TRUE(e.is(plain::reasonScreenNotAnswering));
    EXPECT_THAT(log.text(), HasSubstr("wayland: the Wayland compositor didn't answer within 200 ms"));
    EXPECT_LT(took, std::chrono::seconds{5});
    EXPECT_EQ(probe().error, "the computer's screen isn't answering");
    EXPECT_THAT(xdg::setupNotes(), ::testing::Contains(HasSubstr("couldn't ask the desktop whether it may type")));
}

TEST_F(Compositors, NoCompositorIsAnErrorAndNothingToPressIsNot) {
    CapturedLog log;
    EXPECT_EQ(wayland::sendKeys("1", false, AfterKey::none).text(),
              "Couldn't type: the computer's screen isn't answering");
    EXPECT_THAT(log.text(), HasSubstr("wayland: can't reach the Wayland compositor"));
    EXPECT_FALSE(wayland::sendKeys("", false, AfterKey::none)) << "nothing to press needs no compositor";
    EXPECT_EQ(probe().error, "the computer's screen isn't answering");
}

}  // namespace
#endif
