#pragma once

// A real processor with its timer and conversion thread stopped, and its editor with every timer
// stopped, so a test sets the state directly and nothing changes underneath it; refresh() is the
// editor's timer tick, after which the editor shows that state.
#include "editor/PluginEditor.h"
#include "plugin/ConversionEngine.h"
#include "plugin/PluginProcessor.h"

#include "tests/editor/EditorTestSupport.h"

#include <memory>

namespace talmira::test
{
class StoppedEditorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        processor = std::make_unique<talmira::TalmiraAudioProcessor>();
        processor->stopTimer();
        processor->engine.stopThread(4000);
        editor = std::make_unique<talmira::TalmiraAudioProcessorEditor>(*processor);
        editor->stopTimer();
        editor->getWaveform().stopTimer();
    }

    void refresh() { editor->timerCallback(); }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
    }

    std::unique_ptr<talmira::TalmiraAudioProcessor> processor;
    std::unique_ptr<talmira::TalmiraAudioProcessorEditor> editor;
};
} // namespace talmira::test
