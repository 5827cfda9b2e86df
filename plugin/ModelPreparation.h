#pragma once

// Model preparation: the chosen voice model file turned into the one set of files a conversion
// needs. Free functions over what they are handed; they run on the conversion thread only.
#include "plugin/EngineProcess.h"
#include "plugin/ModelDownload.h"
#include "plugin/Regions.h"

#include <JuceHeader.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace talmira
{
// The files one conversion runs on. Synthesizer and content encoder are always set; the pitch model,
// the index bank and the variant list may be empty.
struct ModelSet
{
    juce::File synthesizer, contentEncoder, pitchModel, indexBank;
    juce::String variants;
};

// What preparation works with, handed in by the conversion thread once per job (or warm-up).
struct PreparationContext
{
    // Publishes one status line.
    std::function<void(const juce::String&)> status;
    // The thread must stop: nothing that cannot be interrupted begins.
    std::function<bool()> shouldStop;
    // The engine program, when this job goes through it; one-time products are then made there
    // first and in process only when it fails. Without it they are made in process.
    EngineProcess* engine = nullptr;
    // Where base models are downloaded from.
    DownloadSource downloadSource;
    // The CPU is requested: the dynamic-length variant is wanted.
    bool cpu = false;
};

// The model set for the model file, preparing a checkpoint's files as needed; false, after a status
// line that says why, when no usable set exists (or the thread stops during a one-time conversion).
bool resolveModels(const PreparationContext& context, const juce::File& model,
                   const std::shared_ptr<Region>& region, ModelSet& set);

// A checkpoint's converted model, made once (with its index bank); empty when it was not produced.
juce::File ensureConverted(const PreparationContext& context, const juce::File& checkpoint,
                           const std::shared_ptr<Region>& region);

// The variant list for a converted checkpoint, baking at most the one variant the region calls for.
juce::String bakeStaticShapes(const PreparationContext& context, const juce::File& checkpoint,
                              const juce::File& converted, const std::shared_ptr<Region>& region);

// One variant baked from the checkpoint into the skeleton; true when the output exists afterwards.
// The tag only names the variant in the log.
bool bakeWithSkeleton(const PreparationContext& context, const juce::File& checkpoint,
                      const juce::File& skeleton, const juce::File& output, const juce::String& tag);

// The Python converter's run for what is still missing; the converted model, or empty.
juce::File runPythonConverter(const PreparationContext& context, const juce::File& checkpoint,
                              const juce::File& converted, bool needModel,
                              const std::shared_ptr<Region>& region);

// The length of the fixed-length synthesizer variant a take calls for: 300, 600, or 0 for none.
// Without a take (length or rate not above 0) 300 is wanted.
int wantedVariantFrames(int64_t length, double sampleRate);
} // namespace talmira
