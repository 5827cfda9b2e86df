#pragma once

// The conversion engine's private steps and state, for tests that drive one step without the thread
// or look at what a step left behind.
#include "plugin/ConversionEngine.h"

namespace talmira
{
struct ConversionEngineTestAccess
{
    static PreparationContext preparation(ConversionEngine& e)
    {
        return e.preparationContext(e.chooseRoute());
    }
    static void processRegion(ConversionEngine& e, const std::shared_ptr<Region>& r)
    {
        e.processRegion(e.regionStore->beginJob(r, e.settingsGeneration));
    }
    static bool resolve(ConversionEngine& e, const juce::File& model, const std::shared_ptr<Region>& r,
                        juce::File& synth, juce::File& content, juce::File& pitch, juce::File& bank,
                        juce::String& variants)
    {
        ModelSet set;
        const bool found = resolveModels(preparation(e), model, r, set);
        synth = set.synthesizer;
        content = set.contentEncoder;
        pitch = set.pitchModel;
        bank = set.indexBank;
        variants = set.variants;
        return found;
    }
    static juce::File ensureConverted(ConversionEngine& e, const juce::File& checkpoint,
                                      const std::shared_ptr<Region>& r)
    {
        return talmira::ensureConverted(preparation(e), checkpoint, r);
    }
    static juce::String bakeStaticShapes(ConversionEngine& e, const juce::File& checkpoint,
                                         const juce::File& converted, const std::shared_ptr<Region>& r)
    {
        return talmira::bakeStaticShapes(preparation(e), checkpoint, converted, r);
    }
    static void warmUp(ConversionEngine& e, const juce::File& model) { e.warmUpModel(model); }
    // Model preparation, then the in-process pipeline for what it found.
    static Pipeline* acquire(ConversionEngine& e, const juce::File& model)
    {
        ModelSet set;
        if (!resolveModels(preparation(e), model, {}, set))
            return nullptr;
        return e.inProcess.acquireNativePipeline(set);
    }
    static bool hasPipeline(const ConversionEngine& e) { return e.inProcess.hasPipeline(); }
    static bool& forceCpu(ConversionEngine& e) { return e.devices.forceCpu; }
    static bool engineReportedCpu(const ConversionEngine& e) { return e.devices.engineReportedCpu; }
    static EngineProcess& engineProcess(ConversionEngine& e) { return e.engineProcess; }
    // A settings change as the processor counts it, without marking any region stale.
    static void bumpGeneration(ConversionEngine& e) { ++e.settingsGeneration; }
    static SettingsGeneration& generation(ConversionEngine& e) { return e.settingsGeneration; }
    static void notifyRegionChanged(ConversionEngine& e) { e.notifyRegionChanged(); }
};
} // namespace talmira
