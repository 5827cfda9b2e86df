// The VST3 entry point GetPluginFactory. The framework's wrapper makes a new factory on every call;
// the plug-in hands out one factory per process instead, created on the first call and shared by
// every later caller until the last reference is released.
#include "pluginterfaces/base/ipluginbase.h"

#include <atomic>
#include <mutex>

using namespace Steinberg;

// The framework's own entry point, renamed when its wrapper is compiled.
extern "C" IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace
{

class SharedFactory final : public IPluginFactory3
{
  public:
    explicit SharedFactory(IPluginFactory3* frameworkFactory) : inner(frameworkFactory) {}

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        for (const auto* known : {FUnknown_iid, IPluginFactory_iid, IPluginFactory2_iid, IPluginFactory3_iid})
        {
            if (FUnknownPrivate::iidEqual(iid, known))
            {
                addRef();
                *obj = static_cast<IPluginFactory3*>(this);
                return kResultOk;
            }
        }
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return ++refCount; }
    uint32 PLUGIN_API release() override;

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return inner->getFactoryInfo(info); }
    int32 PLUGIN_API countClasses() override { return inner->countClasses(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override
    {
        return validIndex(index) ? inner->getClassInfo(index, info) : kInvalidArgument;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        return inner->createInstance(cid, iid, obj);
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        return validIndex(index) ? inner->getClassInfo2(index, info) : kInvalidArgument;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        return validIndex(index) ? inner->getClassInfoUnicode(index, info) : kInvalidArgument;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override { return inner->setHostContext(context); }

  private:
    ~SharedFactory() { inner->release(); }

    // The framework indexes its class table unchecked; a host asking past its end gets an error.
    bool validIndex(int32 index) { return index >= 0 && index < inner->countClasses(); }

    std::atomic<uint32> refCount{1};
    IPluginFactory3* inner;
};

std::mutex factoryMutex;
SharedFactory* sharedFactory = nullptr;

uint32 PLUGIN_API SharedFactory::release()
{
    // Under the lock, so that GetPluginFactory never hands out a factory whose count reached zero.
    std::lock_guard<std::mutex> lock(factoryMutex);
    const auto remaining = --refCount;
    if (remaining == 0)
    {
        if (sharedFactory == this)
            sharedFactory = nullptr;
        delete this; // COM lifetime: the object owns itself once handed to a host.
    }
    return remaining;
}

IPluginFactory3* makeSharedFactory()
{
    IPluginFactory* framework = juceGetPluginFactory();
    if (framework == nullptr)
        return nullptr;
    void* factory3 = nullptr;
    const auto found = framework->queryInterface(IPluginFactory3_iid, &factory3);
    framework->release();
    if (found != kResultOk || factory3 == nullptr)
        return nullptr;
    return new SharedFactory(static_cast<IPluginFactory3*>(factory3));
}

} // namespace

extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    if (sharedFactory != nullptr)
    {
        sharedFactory->addRef();
        return sharedFactory;
    }
    auto* created = makeSharedFactory();
    sharedFactory = static_cast<SharedFactory*>(created);
    return created;
}
