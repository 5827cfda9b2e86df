// Draws the editor's pictures into a folder (normally resources/):
//   talmira-artgen <folder>
#include "tools/artgen/Art.h"

#include <cstdio>
#include <exception>

// Draws the four pictures one after another and writes each as a PNG into the folder given as the
// only argument; a wrong argument count returns 2.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: talmira-artgen <output folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    try
    {
        // The first exception skips the remaining pictures and returns 1; files already written
        // stay.
        talmira::skin::writePng(talmira::skin::drawBasePanel(), folder + "/base.png");
        talmira::skin::writePng(talmira::skin::drawKnobDot(), folder + "/knob.png");
        talmira::skin::writePng(talmira::skin::drawAtlas(), folder + "/d808_atlas.png");
        talmira::skin::writePng(talmira::skin::drawLogo(), folder + "/logo.png");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "talmira-artgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
