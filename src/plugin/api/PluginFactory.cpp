// The factory the framework finds the plug-in by.
#include <string>

#include <boost/make_shared.hpp>

#include "FB/FactoryBase.h"
#include "api/Kestrion.h"

namespace {

class PluginFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override {
    return boost::make_shared<Kestrion>();
  }
  void globalPluginInitialize() override { Kestrion::StaticInitialize(); }
  void globalPluginDeinitialize() override { Kestrion::StaticDeinitialize(); }
};

}  // namespace

FB::FactoryBasePtr getFactoryInstance() {
  static const FB::FactoryBasePtr factory = boost::make_shared<PluginFactory>();
  return factory;
}
