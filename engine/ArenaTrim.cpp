/*
 * Releases memory that the inference sessions hold between jobs. Pipeline::shrinkArenas builds one
 * set of run options that asks ONNX Runtime to shrink its CPU arena when a run ends, then starts a
 * small dummy run on each loaded session that meets its conditions. The results are discarded;
 * only the effect on the arena matters. The runs go through tryStep, so a failure in one does not
 * stop the next.
 */
#include "engine/OrtModel.h"
#include "engine/Pipeline.h"
#include "engine/Pitch.h"

#include <array>

namespace talmira
{
namespace
{
void runContent(const OrtModel& model, const Ort::RunOptions& trim, const Ort::MemoryInfo& memory)
{
    const std::vector<float> audio(4000, 0.0f);
    const std::vector<int64_t> ones(4000, 1);
    // The audio takes the rank the model declares: [1, 1, 4000], [1, 4000] or [4000]. Without
    // shape information the rank counts as 1. Each shape holds 4000 elements, matching the buffer.
    const std::size_t rank = model.inputShapes.empty() ? 1 : model.inputShapes[0].size();
    const std::vector<int64_t> shape = rank == 3   ? std::vector<int64_t>{1, 1, 4000}
                                       : rank == 2 ? std::vector<int64_t>{1, 4000}
                                                   : std::vector<int64_t>{4000};
    NamedInputs inputs;
    if (!model.inputNames.empty())
        addFloatInput(model, inputs, memory, model.inputNames[0], audio, shape);
    addInt64Input(model, inputs, memory, "attention_mask", ones, {1, 4000});
    std::vector<int64_t> outShape;
    model.run(inputs, outShape, &trim);
}

void runMelPitch(const OrtModel& model, const Ort::RunOptions& trim, const Ort::MemoryInfo& memory)
{
    // The element count must equal the product of the shape {1, 128, 32} passed below.
    const std::vector<float> mel(128 * 32, 0.0f);
    NamedInputs inputs;
    if (!model.inputNames.empty())
        addFloatInput(model, inputs, memory, model.inputNames[0], mel, {1, 128, 32});
    std::vector<int64_t> outShape;
    model.run(inputs, outShape, &trim);
}

void runDynamicSynth(const OrtModel& model, const Ort::RunOptions& trim, const Ort::MemoryInfo& memory)
{
    // The sequences all cover the same 16 frames, and lengths must say 16 to agree with them.
    const std::vector<float> phone(16 * 768, 0.0f), pitchf(16, 0.0f), rnd(192 * 16, 0.0f);
    const std::vector<int64_t> lengths{16}, pitch(16, 1), ds{0};
    NamedInputs inputs;
    addFloatInput(model, inputs, memory, "phone", phone, {1, 16, 768});
    addInt64Input(model, inputs, memory, "phone_lengths", lengths, {1});
    addInt64Input(model, inputs, memory, "pitch", pitch, {1, 16});
    addFloatInput(model, inputs, memory, "pitchf", pitchf, {1, 16});
    addInt64Input(model, inputs, memory, "ds", ds, {1});
    addFloatInput(model, inputs, memory, "rnd", rnd, {1, 192, 16});
    // The run goes ahead only when six inputs were added and the model declares exactly six, so a
    // model with another signature is skipped without raising an error.
    if (inputs.size() != 6 || model.inputNames.size() != 6)
        return;
    std::vector<int64_t> outShape;
    model.run(inputs, outShape, &trim);
}

template <typename Step>
void tryStep(Step step)
{
    // Each run stands alone: a model that does not take these inputs is simply not trimmed.
    try
    {
        step();
    }
    catch (...)
    {
        // Trimming is an optimisation between jobs: a failed run costs only the memory it would free.
    }
}
} // namespace

void Pipeline::shrinkArenas()
{
    Ort::RunOptions trim;
    trim.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    if (models.content)
        tryStep([&] { runContent(*models.content, trim, memory); });
    if (models.pitch && models.rmvpeMel)
        tryStep([&] { runMelPitch(*models.pitch, trim, memory); });
    // The dummy input is 16 frames long, so a synthesizer with a nonzero synthFrames is left out.
    if (models.synthesizer && models.dynamicSynth && models.synthFrames == 0)
        tryStep([&] { runDynamicSynth(*models.synthesizer, trim, memory); });
    if (indexBank.knnSession && indexBank.rowCount >= 8)
        tryStep(
            [&]
            {
                // The query is a single zero row as wide as the bank. CreateTensor wraps these
                // buffers without copying them, so query and the bank's rows and norms must stay
                // alive and unmoved until Run returns.
                std::vector<float> query(static_cast<std::size_t>(indexBank.dim), 0.0f);
                const std::array<int64_t, 2> qShape{1, indexBank.dim},
                    bShape{indexBank.rowCount, indexBank.dim};
                const std::array<int64_t, 1> nShape{indexBank.rowCount};
                std::array<Ort::Value, 3> inputs{
                    Ort::Value::CreateTensor<float>(memory, query.data(), query.size(), qShape.data(), 2),
                    Ort::Value::CreateTensor<float>(memory, indexBank.rows.data(), indexBank.rows.size(),
                                                    bShape.data(), 2),
                    Ort::Value::CreateTensor<float>(memory, indexBank.norms.data(), indexBank.norms.size(),
                                                    nShape.data(), 1)};
                static const char* const kInputs[] = {"q", "bank", "bank_norms"};
                static const char* const kOutputs[] = {"dist", "idx"};
                indexBank.knnSession.Run(trim, kInputs, inputs.data(), 3, kOutputs, 2);
            });
}
} // namespace talmira
