#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "FB/APITypes.h"
#include "FB/PluginModule.h"
#include "bridge.h"

namespace kbrowser {

class HostImpl;
class ScriptableImpl;

// The plug-in libraries the browser loaded and the instances the page embedded.
class PluginsImpl : public Plugins {
public:
    PluginsImpl();
    ~PluginsImpl() override;

    // Loads a plug-in library; throws std::runtime_error.
    void load(const std::string& path);

    void attach(MainLoop* loop) override { m_loop = loop; }
    int embed(const std::string& mimetype, const std::vector<std::pair<std::string, Value>>& params, int& npError,
              std::string& error) override;
    Ref<Scriptable> rootObject(int instance, std::string& error) override;
    void remove(int instance) override;
    void releasePlugin(int instance) override;
    void shutdownModules() override;
    void shutdownAll() override;

    void track(ScriptableImpl* s);
    void untrack(ScriptableImpl* s);

    // Marks a call of the page into plug-in code (main thread), during which the modules
    // are not shut down.
    class InPluginCode {
    public:
        explicit InPluginCode(PluginsImpl* owner);
        ~InPluginCode();
        InPluginCode(const InPluginCode&) = delete;
        InPluginCode& operator=(const InPluginCode&) = delete;

    private:
        PluginsImpl* m_owner;
    };

    // Marks the plug-in reading a page object (main thread); a worker may wait for the read.
    class ReadingPage {
    public:
        explicit ReadingPage(PluginsImpl* owner);
        ~ReadingPage();
        ReadingPage(const ReadingPage&) = delete;
        ReadingPage& operator=(const ReadingPage&) = delete;

    private:
        PluginsImpl* m_owner;
    };

private:
    struct Instance {
        FB::PluginCorePtr plugin;
        boost::shared_ptr<HostImpl> host;
        FB::JSAPIPtr keptRoot;
        bool releasing = false;
    };

    MainLoop* m_loop = nullptr;
    std::vector<boost::shared_ptr<FB::PluginModule>> m_modules;
    std::map<int, Instance> m_instances;
    std::mutex m_mutex;
    std::set<ScriptableImpl*> m_scriptables;
    int m_nextInstance = 1;
    int m_pluginDepth = 0;
    int m_pageReads = 0;
    bool m_shutdownPending = false;
};

} // namespace kbrowser
