// The registry of open live streams: which streams a deletion holds and ends, also those that
// were between their entry and their access check while it ran.

#include "server/app/open_streams.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vondrik {
namespace {

TEST(OpenStreams, ARunDeletionEndsTheStreamsOfItsRunOnly) {
    OpenStreams registry;
    auto opened = registry.enter("x");
    opened->opened("p");
    int wakes = 0;
    opened->on_change([&] { ++wakes; });
    auto checking = registry.enter("x");  // entered, access check still running
    auto other = registry.enter("x2");     // begins like the run's id
    other->opened("p");

    std::optional<OpenStreams::Deleting> deleting(registry.deleting_run("x"));
    auto entered_meanwhile = registry.enter("x");
    for (const auto* stream : {&opened, &checking, &entered_meanwhile}) {
        EXPECT_TRUE((*stream)->held());
        EXPECT_FALSE((*stream)->ended());
    }
    EXPECT_FALSE(other->held());
    checking->opened("p");
    EXPECT_TRUE(checking->held());

    deleting.reset();
    EXPECT_EQ(wakes, 1);
    for (const auto* stream : {&opened, &checking, &entered_meanwhile}) {
        EXPECT_TRUE((*stream)->ended());
        EXPECT_FALSE((*stream)->held());
    }
    entered_meanwhile->opened("q");  // the check found the next owner's run: it stays ended
    EXPECT_TRUE(entered_meanwhile->ended());
    EXPECT_FALSE(other->ended());

    // Entered after the deletion: its check finds whatever has the id now.
    auto later = registry.enter("x");
    later->opened("p");
    EXPECT_FALSE(later->held());
    EXPECT_FALSE(later->ended());
}

TEST(OpenStreams, ADeletionThatRemovedNothingLetsItsStreamsGoOn) {
    OpenStreams registry;
    auto run_stream = registry.enter("x");
    run_stream->opened("p");
    auto project_stream = registry.enter("y");
    project_stream->opened("p");
    auto checking = registry.enter("z");
    int wakes = 0;
    run_stream->on_change([&] { ++wakes; });
    {
        auto by_run = registry.deleting_run("x");
        auto by_project = registry.deleting_project("p");
        EXPECT_TRUE(run_stream->held() && project_stream->held() && checking->held());
        by_run.keep();
        by_project.keep();
    }
    EXPECT_GE(wakes, 1);
    checking->opened("p");
    for (const auto* stream : {&run_stream, &project_stream, &checking}) {
        EXPECT_FALSE((*stream)->held());
        EXPECT_FALSE((*stream)->ended());
    }
}

// A project deletion cannot know which run a stream follows until the stream's check passed, so
// a stream still checking is held and decided once its project is known.
TEST(OpenStreams, AProjectDeletionDecidesAboutStreamsWhenTheirProjectIsKnown) {
    enum class When { Before, During, After };
    struct Case {
        const char* name;
        When entered;
        When opened;
        const char* project;
        bool held_during;  // once the steps during the deletion are done
        bool ended;
    };
    const Case cases[] = {
        {"opened in the project before", When::Before, When::Before, "p", true, true},
        {"opened in another project before", When::Before, When::Before, "q", false, false},
        {"checked during, in the project", When::Before, When::During, "p", true, true},
        {"checked during, in another project", When::Before, When::During, "q", false, false},
        {"checked after, in the project", When::Before, When::After, "p", true, true},
        {"checked after, in another project", When::Before, When::After, "q", true, false},
        {"entered during, checked after, in the project", When::During, When::After, "p", true, true},
        {"entered during, checked after, in another project", When::During, When::After, "q", true, false},
        {"entered and checked after", When::After, When::After, "p", false, false},
    };
    OpenStreams registry;
    std::vector<std::shared_ptr<OpenStream>> streams(std::size(cases));
    const auto step = [&](When when) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].entered == when) streams[i] = registry.enter("run-" + std::to_string(i));
            if (cases[i].opened == when) streams[i]->opened(cases[i].project);
        }
    };

    step(When::Before);
    std::optional<OpenStreams::Deleting> deleting(registry.deleting_project("p"));
    step(When::During);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (streams[i]) {
            EXPECT_EQ(streams[i]->held(), cases[i].held_during);
        }
    }
    deleting.reset();
    step(When::After);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(streams[i]->ended(), cases[i].ended);
        EXPECT_FALSE(streams[i]->held());
    }
}

TEST(OpenStreams, StreamsLeaveWithTheirLastOwner) {
    OpenStreams registry;
    auto first = registry.enter("x");
    auto second = registry.enter("x");
    EXPECT_EQ(registry.size(), 2u);
    first.reset();
    EXPECT_EQ(registry.size(), 1u);
    {
        auto deleting = registry.deleting_run("x");
        second.reset();
    }
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace vondrik
