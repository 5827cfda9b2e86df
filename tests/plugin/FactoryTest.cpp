// Loads the built KESTA.so the way a VST3 host scans it and checks, field by field, what its factory
// reports. Only the SDK's interface headers are used: no framework code runs on this side.
#include "pluginterfaces/base/ipluginbase.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Steinberg;

namespace
{

// KESTA_VST3_BUNDLE comes from the build as a string literal; the rest is the fixed place of the
// Linux binary inside a VST3 bundle.
const std::string kPluginFile = std::string(KESTA_VST3_BUNDLE) + "/Contents/x86_64-linux/KESTA.so";

// Packs four characters into one word, first character highest: "Kst1" gives 0x4B737431. The
// parameter takes exactly five chars, four and the terminating zero, so a literal of another
// length does not compile.
std::uint32_t fourCharCode(const char (&code)[5])
{
    // Going through uint8_t first keeps a negative char from sign-extending over the bytes above
    // it.
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Outside Windows the SDK keeps class ids in plain reading order, so each word is big-endian.
std::array<std::uint32_t, 4> idWords(const TUID id)
{
    std::array<std::uint32_t, 4> words{};
    // Each step shifts the word up by eight bits and adds the next byte at the bottom, so bytes AB
    // CD EF 01 end as 0xABCDEF01.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            words[std::size_t(w)] = (words[std::size_t(w)] << 8) | std::uint8_t(id[w * 4 + b]);
    return words;
}

// A fixed-size text field: the text, its terminating zero, and only zeros after it.
template <std::size_t N>
::testing::AssertionResult isZeroPadded(const char (&field)[N], const std::string& text)
{
    // The length test must come first: it keeps the comparison of size() + 1 bytes inside the
    // field. Comparing the terminator too makes a field holding "KESTA2" fail against "KESTA".
    // strnlen bounds the message when the field has no terminator.
    if (text.size() >= N || std::memcmp(field, text.c_str(), text.size() + 1) != 0)
        return ::testing::AssertionFailure() << "field holds \"" << std::string(field, strnlen(field, N))
                                             << "\", expected \"" << text << "\"";
    for (std::size_t i = text.size(); i < N; ++i)
        if (field[i] != 0)
            return ::testing::AssertionFailure() << "byte " << i << " after \"" << text << "\" is not zero";
    return ::testing::AssertionSuccess();
}

// Turns zero-terminated UTF-16 text into plain ASCII for comparison. Each unit from 0x80 up
// becomes '?', so such text cannot match an expected string that has no '?' in it.
std::string narrow(const char16* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out.push_back(*text < 0x80 ? char(*text) : '?');
    return out;
}

// Loads the module once for the whole suite; the tests share the static handle and factory, so
// each must release just the references it took itself.
class PluginFactoryTest : public ::testing::Test
{
  protected:
    // A failed ASSERT returns from here at once and leaves factory null, which SetUp and
    // TearDownTestSuite both check for.
    static void SetUpTestSuite()
    {
        // Loading starts the plug-in's message thread, which opens ":0.0" when DISPLAY is empty:
        // possibly another test's virtual display, gone mid-run. A name that never parses means none.
        ::setenv("DISPLAY", ":none", 1);
        // RTLD_NOW resolves function symbols at load, so a missing one fails here and not at a
        // later call. RTLD_LOCAL keeps the plug-in's symbols out of the lookups of libraries
        // loaded later.
        handle = dlopen(kPluginFile.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto moduleEntry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
        ASSERT_NE(moduleEntry, nullptr);
        // The module entry runs before the factory is asked for, and receives the dlopen handle.
        ASSERT_TRUE(moduleEntry(handle));
        getFactory = reinterpret_cast<IPluginFactory*(PLUGIN_API*)()>(dlsym(handle, "GetPluginFactory"));
        ASSERT_NE(getFactory, nullptr);
        factory = getFactory();
        ASSERT_NE(factory, nullptr);
    }

    // Undoes the setup in reverse and copes with one that stopped halfway. The factory's code
    // lives in the library, so its release must precede ModuleExit and dlclose.
    static void TearDownTestSuite()
    {
        if (factory != nullptr)
            factory->release();
        factory = nullptr;
        if (handle != nullptr)
        {
            if (auto moduleExit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit")))
                moduleExit();
            dlclose(handle);
        }
        handle = nullptr;
    }

    void SetUp() override
    {
        if (factory == nullptr)
            GTEST_SKIP() << "the plug-in did not load";
    }

    // The caller owns the reference that comes with the returned pointer and must release it; null
    // means the interface was refused. Interface must be the type iid names, because the cast from
    // void* checks nothing.
    template <typename Interface>
    static Interface* query(const TUID iid)
    {
        void* object = nullptr;
        if (factory->queryInterface(iid, &object) != kResultOk)
            return nullptr;
        return static_cast<Interface*>(object);
    }

    static inline void* handle = nullptr;
    static inline IPluginFactory*(PLUGIN_API* getFactory)() = nullptr;
    static inline IPluginFactory* factory = nullptr;
};

// Holds just what differs between the classes; the values they share are written out in the test.
struct ExpectedClass
{
    const char* category;
    std::uint32_t secondWord;
    const char* subCategories;
};

// The order is part of the check: entry i is compared with the factory's class i.
const ExpectedClass kClasses[] = {
    {"Audio Module Class", 0x9182FAEB, "Fx"},
    {"Component Controller Class", 0x1234ABCD, "Fx"},
    {"Plugin Compatibility Class", 0xC0DEF00D, ""},
};

TEST_F(PluginFactoryTest, ExportsTheLinuxEntryPointsAndNothingOfTheFramework)
{
    for (const char* name : {"GetPluginFactory", "ModuleEntry", "ModuleExit"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // The framework's own entry for new instances stays private, so no host's copy can bind to it.
    EXPECT_EQ(dlsym(handle, "_Z18createPluginFilterv"), nullptr);
}

TEST_F(PluginFactoryTest, FactoryInfoNamesTheVendorAndAnswersUnicodeQueries)
{
    PFactoryInfo info{};
    // Filling with 0x55 makes bytes the factory leaves unwritten show up as nonzero padding; a
    // zeroed struct would hide them.
    std::memset(static_cast<void*>(&info), 0x55, sizeof info);
    ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_TRUE(isZeroPadded(info.vendor, "Quellmark"));
    EXPECT_TRUE(isZeroPadded(info.url, ""));
    EXPECT_TRUE(isZeroPadded(info.email, ""));
    // Checking both the number and the SDK's name pins the value itself, even if the constant
    // changed.
    EXPECT_EQ(info.flags, 16);
    EXPECT_EQ(info.flags, PFactoryInfo::kUnicode);
}

TEST_F(PluginFactoryTest, ClassesComeInOrderWithTheirIdsAndFields)
{
    auto* factory2 = query<IPluginFactory2>(IPluginFactory2_iid);
    ASSERT_NE(factory2, nullptr);
    ASSERT_EQ(factory2->countClasses(), 3);

    for (int index = 0; index < 3; ++index)
    {
        SCOPED_TRACE("class " + std::to_string(index));
        const auto& expected = kClasses[index];
        PClassInfo2 info{};
        std::memset(static_cast<void*>(&info), 0x55, sizeof info);
        ASSERT_EQ(factory2->getClassInfo2(index, &info), kResultOk);

        // For class 0 the four words are ABCDEF01, 9182FAEB, 516C6D6B and 4B737431; the second
        // alone tells the three classes apart.
        const std::array<std::uint32_t, 4> words{0xABCDEF01, expected.secondWord, fourCharCode("Qlmk"),
                                                 fourCharCode("Kst1")};
        EXPECT_EQ(idWords(info.cid), words);
        EXPECT_EQ(info.cardinality, 2147483647);
        EXPECT_EQ(info.cardinality, PClassInfo::kManyInstances);
        EXPECT_TRUE(isZeroPadded(info.category, expected.category));
        EXPECT_TRUE(isZeroPadded(info.name, "KESTA"));
        EXPECT_EQ(info.classFlags, 0u);
        EXPECT_TRUE(isZeroPadded(info.subCategories, expected.subCategories));
        EXPECT_TRUE(isZeroPadded(info.vendor, "Quellmark"));
        EXPECT_TRUE(isZeroPadded(info.version, "0.16.1"));
        EXPECT_TRUE(isZeroPadded(info.sdkVersion, "VST 3.7.12"));

        // The plain query reports the same id, category and name.
        PClassInfo plain{};
        ASSERT_EQ(factory2->getClassInfo(index, &plain), kResultOk);
        EXPECT_EQ(idWords(plain.cid), words);
        EXPECT_TRUE(isZeroPadded(plain.category, expected.category));
        EXPECT_TRUE(isZeroPadded(plain.name, "KESTA"));
    }
    factory2->release();
}

TEST_F(PluginFactoryTest, EveryCallSharesTheOneFactory)
{
    // Each call hands out a reference of its own, given back at the end of this block.
    IPluginFactory* again = getFactory();
    EXPECT_EQ(again, factory);
    auto* factory3 = query<IPluginFactory3>(IPluginFactory3_iid);
    EXPECT_EQ(static_cast<IPluginFactory*>(factory3), factory);
    factory3->release();
    again->release();

    // With every other reference gone, the suite's own reference still works.
    PFactoryInfo info{};
    EXPECT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_EQ(factory->countClasses(), 3);
}

TEST_F(PluginFactoryTest, ClassIndexOutsideTheTableIsRefused)
{
    auto* factory3 = query<IPluginFactory3>(IPluginFactory3_iid);
    ASSERT_NE(factory3, nullptr);
    // With three classes the valid indices are 0 to 2, so this tries one below, the first one past
    // the end and one far out.
    for (const int index : {-1, 3, 1000})
    {
        PClassInfo plain{};
        PClassInfo2 info2{};
        PClassInfoW wide{};
        EXPECT_EQ(factory3->getClassInfo(index, &plain), kInvalidArgument) << index;
        EXPECT_EQ(factory3->getClassInfo2(index, &info2), kInvalidArgument) << index;
        EXPECT_EQ(factory3->getClassInfoUnicode(index, &wide), kInvalidArgument) << index;
    }
    factory3->release();
}

TEST_F(PluginFactoryTest, UnicodeClassInfoMatchesTheNarrowOne)
{
    auto* factory3 = query<IPluginFactory3>(IPluginFactory3_iid);
    ASSERT_NE(factory3, nullptr);
    for (int index = 0; index < 3; ++index)
    {
        SCOPED_TRACE("class " + std::to_string(index));
        PClassInfo2 narrowInfo{};
        PClassInfoW wide{};
        ASSERT_EQ(factory3->getClassInfo2(index, &narrowInfo), kResultOk);
        ASSERT_EQ(factory3->getClassInfoUnicode(index, &wide), kResultOk);
        EXPECT_EQ(std::memcmp(wide.cid, narrowInfo.cid, sizeof(TUID)), 0);
        EXPECT_EQ(wide.cardinality, narrowInfo.cardinality);
        // In PClassInfoW the category and subcategories stay 8-bit text and compare directly;
        // name, vendor and the versions are UTF-16 and go through narrow().
        EXPECT_EQ(std::string(wide.category), narrowInfo.category);
        EXPECT_EQ(narrow(wide.name), "KESTA");
        EXPECT_EQ(wide.classFlags, 0u);
        EXPECT_EQ(std::string(wide.subCategories), narrowInfo.subCategories);
        EXPECT_EQ(narrow(wide.vendor), "Quellmark");
        EXPECT_EQ(narrow(wide.version), "0.16.1");
        EXPECT_EQ(narrow(wide.sdkVersion), "VST 3.7.12");
    }
    factory3->release();
}

} // namespace
