#include "base/folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {


// The system's mkdir, recording each folder it is asked for.
struct Recorder {
    std::vector<std::string> calls;
    MkdirCall call() {
        return [this](const std::string& p, unsigned mode) {
            calls.push_back(p);
            return ::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
        };
    }
};

class MakeFolders : public ::testing::Test {
protected:
    TempDir tmp;
    mode_t savedMask_ = ::umask(022);
    void TearDown() override { ::umask(savedMask_); }
    std::string at(const std::string& rel) const { return rel.empty() ? tmp.str() : tmp.file(rel); }
};

TEST_F(MakeFolders, MakesOnlyTheMissingTailWithTheMode) {
    const struct {
        std::string path;
        std::vector<std::string> made;  // in order, from the top
    } cases[] = {
        {"", {}},
        {"have", {}},
        {"have/", {}},
        {"have/x", {"have/x"}},
        {"have/x/y/z/", {"have/x", "have/x/y", "have/x/y/z"}},
        {"have//x", {"have//x"}},
        {"new/a", {"new", "new/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir base;
        fs::create_directory(base.path / "have");
        fs::permissions(base.path / "have", fs::perms(0751));
        Recorder rec;
        Error e = makeFolders(base.str() + "/" + c.path, 0700, rec.call());
        ASSERT_FALSE(e) << e.text();
        std::vector<std::string> want;
        for (const auto& m : c.made) want.push_back(base.str() + "/" + m);
        EXPECT_THAT(rec.calls, ElementsAreArray(want));
        for (const auto& m : want) EXPECT_EQ(modeOf(m), 0700u) << m;
        EXPECT_EQ(modeOf(base.path / "have"), 0751u) << "an existing folder keeps its mode";
    }
}

TEST_F(MakeFolders, ARelativePathStopsAtTheWorkingFolder) {
    std::vector<std::string> calls;
    auto answerYes = [&](const std::string& p, unsigned) {
        calls.push_back(p);
        return 0;
    };
    ASSERT_FALSE(makeFolders("korvane-no-such-folder/a/", 0700, answerYes));
    EXPECT_THAT(calls, ElementsAreArray({"korvane-no-such-folder", "korvane-no-such-folder/a"}));
}

TEST_F(MakeFolders, AFileInTheWayIsNamed) {
    writeText(at("file"), "x");
    for (const std::string path : {"file", "file/sub/deeper"}) {
        Recorder rec;
        Error e = makeFolders(at(path), 0700, rec.call());
        EXPECT_EQ(e.text(), "mkdir " + at("file") + ": " + std::strerror(ENOTDIR)) << path;
        EXPECT_THAT(rec.calls, IsEmpty());
    }
}

// Read-only, network and automounted parents (macOS's sealed volume holds /Users) may answer EROFS, EACCES or
// EISDIR for a folder that exists, before EEXIST; Linux answers EEXIST, so mkdir there is played by a volume that
// refuses everything under `ro`, existing folders included.
TEST_F(MakeFolders, AFolderUnderAReadOnlyParentIsFoundNotMade) {
    fs::create_directories(at("ro/Users/me/settings"));
    for (int answer : {EROFS, EACCES, EISDIR}) {
        SCOPED_TRACE(std::strerror(answer));
        std::vector<std::string> asked;
        auto readOnly = [&](const std::string& p, unsigned mode) {
            asked.push_back(p);
            if (p.rfind(at("ro"), 0) == 0) return answer;
            return ::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
        };
        EXPECT_FALSE(makeFolders(at("ro/Users/me/settings"), 0700, readOnly));
        EXPECT_FALSE(makeFolders(at("ro/Users/me"), 0700, readOnly));
        EXPECT_THAT(asked, IsEmpty());

        // A folder that really is missing under it is still an error, naming the first folder that couldn't be made.
        Error e = makeFolders(at("ro/Users/me/new/sub"), 0700, readOnly);
        EXPECT_EQ(e.text(), "mkdir " + at("ro/Users/me/new") + ": " + std::strerror(answer));
        EXPECT_THAT(asked, ElementsAreArray({at("ro/Users/me/new")}));
        EXPECT_FALSE(fs::exists(at("ro/Users/me/new")));
    }
}

TEST_F(MakeFolders, AFolderThatExistsOnceMkdirAnsweredIsSuccess) {
    // Another process (or an automounter) makes the folder first; this mkdir answers something other than EEXIST.
    auto raced = [](const std::string& p, unsigned mode) {
        ::mkdir(p.c_str(), static_cast<mode_t>(mode));
        return EACCES;
    };
    EXPECT_FALSE(makeFolders(at("a/b"), 0700, raced));
    EXPECT_TRUE(fs::is_directory(at("a/b")));

    // The same answer with no folder behind it is the error it says.
    auto refused = [](const std::string&, unsigned) { return EACCES; };
    EXPECT_EQ(makeFolders(at("c/d"), 0700, refused).text(), "mkdir " + at("c") + ": " + std::strerror(EACCES));
}

TEST_F(MakeFolders, TheSystemCallMakesPrivateFoldersAndLeavesExistingOnesAlone) {
    fs::create_directory(at("shared"));
    fs::permissions(at("shared"), fs::perms(0755));
    ASSERT_FALSE(makeFolders(at("shared/a/b"), 0700));
    EXPECT_EQ(modeOf(at("shared")), 0755u);
    EXPECT_EQ(modeOf(at("shared/a")), 0700u);
    EXPECT_EQ(modeOf(at("shared/a/b")), 0700u);
    EXPECT_FALSE(makeFolders(at("shared/a/b"), 0700));
}

}  // namespace
