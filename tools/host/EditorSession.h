#pragma once

// A whole session through the plug-in's editor, as a user works: open the editor, turn the pitch
// knob up, click capture,
// play the take, click capture again, wait for the conversion, play the track back and keep the
// mix, and save a screenshot of the editor showing the converted region.
#include <JuceHeader.h>

#include "tools/host/VirtualDisplay.h"

namespace kestahost
{

struct SessionFiles
{
    juce::File take;       // the track's audio, played into the plug-in
    juce::File mix;        // what the plug-in plays back over the take, 32-bit float
    juce::File screenshot; // the editor after the conversion, PNG
};

// 0 when the take was converted and the mix and screenshot written; 1 on an error; 3 when the
// conversion did not finish within timeoutSeconds (the mix and screenshot are written all the same).
int runEditorSession(juce::AudioPluginInstance& instance, VirtualDisplay& display, const SessionFiles& files,
                     int timeoutSeconds);

} // namespace kestahost
