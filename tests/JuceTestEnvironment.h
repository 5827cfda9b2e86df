#pragma once

// The framework set up once per test process without a display, with HOME pointing at a folder of
// the process's own, so no test reads or writes the real home.
#include <JuceHeader.h>

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace talmira::test
{
class HeadlessJuceEnvironment : public ::testing::Environment
{
  public:
    explicit HeadlessJuceEnvironment(std::string homePrefix) : homePrefix(std::move(homePrefix)) {}

    void SetUp() override
    {
        home = std::make_unique<testsupport::TempDir>(homePrefix);
        ::setenv("HOME", home->path.c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        // No X server: the framework opens ":0.0" when DISPLAY is empty, which may be another
        // test's virtual display that goes away mid-run; a name that never parses keeps it headless.
        ::setenv("DISPLAY", ":none", 1);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        initialiser.reset();
        home.reset();
    }

    static juce::File scratchHome() { return juce::File(juce::String(home->path.string())); }

  private:
    static inline std::unique_ptr<testsupport::TempDir> home;
    std::string homePrefix;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
} // namespace talmira::test
