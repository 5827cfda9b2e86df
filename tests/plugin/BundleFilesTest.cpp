// The bundle's own programs ship without their debug sections; each names, through a GNU debug link,
// a file beside the build that keeps them, so a crash in the field can still be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace
{
std::string output(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        text += buffer;
    return text;
}

std::string sections(const std::filesystem::path& file)
{
    return output("readelf -S --wide '" + file.string() + "' 2>/dev/null");
}

TEST(BundleFiles, ProgramsAreStrippedAndLinkTheirDebugFilesBesideTheBuild)
{
    const std::filesystem::path bundle(KESTA_VST3_BUNDLE);
    const std::filesystem::path build = bundle.parent_path();
    for (const char* name : {"KESTA.so", "talmira-engined"})
    {
        SCOPED_TRACE(name);
        const std::filesystem::path shipped = bundle / "Contents" / "x86_64-linux" / name;
        ASSERT_TRUE(std::filesystem::exists(shipped));
        const std::string shippedSections = sections(shipped);
        ASSERT_NE(shippedSections.find(".dynsym"), std::string::npos) << "readelf could not read it";
        EXPECT_EQ(shippedSections.find(".debug_"), std::string::npos);
        EXPECT_EQ(shippedSections.find(".symtab"), std::string::npos);
        EXPECT_NE(shippedSections.find(".gnu_debuglink"), std::string::npos);
        const std::string link =
            output("readelf --string-dump=.gnu_debuglink '" + shipped.string() + "' 2>/dev/null");
        const std::string debugName = std::string(name) + ".debug";
        EXPECT_NE(link.find(debugName), std::string::npos) << link;
        const std::filesystem::path debug = build / debugName;
        ASSERT_TRUE(std::filesystem::exists(debug));
        EXPECT_NE(sections(debug).find(".debug_info"), std::string::npos);
        // Nothing but the shipped files goes into the bundle.
        EXPECT_FALSE(std::filesystem::exists(shipped.parent_path() / debugName));
    }
}
} // namespace
