// The key steps every Linux typing path shares: the order of characters, Return and Tab, Control+V and the
// after-key. Each path's own keys (keysyms, keymaps) are tested with it (portal_test, wayland_test, x11_keyboard_test).
#ifdef __linux__
#include "desktop/linux/key_plan.hpp"

#include <gtest/gtest.h>

namespace {

using keys::KeyStep;

KeyStep ch(char32_t c) { return {KeyStep::character, c}; }
const KeyStep enter{KeyStep::enter}, tab{KeyStep::tab}, paste{KeyStep::paste};

struct StepsCase {
    const char* name;
    std::string text;
    bool paste;
    AfterKey after;
    std::vector<KeyStep> want;
};

class KeySteps : public ::testing::TestWithParam<StepsCase> {};

TEST_P(KeySteps, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(keys::keySteps(c.text, c.paste, c.after), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeySteps,
    ::testing::Values(
        StepsCase{"nothing", "", false, AfterKey::none, {}},
        StepsCase{"afterKeyAlone", "", false, AfterKey::tab, {tab}},
        // Line feeds and tabs inside the code are keys, in place; characters beyond ASCII stay whole.
        StepsCase{"codeThenEnter", "a\tä\n漢", false, AfterKey::enter,
                  {ch('a'), tab, ch(U'ä'), enter, ch(U'漢'), enter}},
        StepsCase{"pasteBeforeAfterKey", "", true, AfterKey::enter, {paste, enter}},
        StepsCase{"textThenPaste", "v", true, AfterKey::none, {ch('v'), paste}},
        StepsCase{"strayByte", "1\xff", false, AfterKey::none, {ch('1'), ch(0xFFFD)}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
