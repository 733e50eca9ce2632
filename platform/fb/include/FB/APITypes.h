#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace FB {

class variant;
class JSAPI;
class JSAPIAuto;
class JSObject;
class BrowserHost;
class PluginCore;
class FactoryBase;

typedef std::vector<variant> VariantList;
// Ordered by key in byte order.
typedef std::map<std::string, variant> VariantMap;

typedef boost::shared_ptr<JSObject> JSObjectPtr;
typedef boost::shared_ptr<JSAPI> JSAPIPtr;
typedef boost::weak_ptr<JSAPI> JSAPIWeakPtr;
typedef boost::shared_ptr<BrowserHost> BrowserHostPtr;
typedef boost::shared_ptr<PluginCore> PluginCorePtr;
typedef boost::shared_ptr<FactoryBase> FactoryBasePtr;

// A checked cast between shared references of the framework's class trees.
template <class T, class U>
boost::shared_ptr<T> ptr_cast(const boost::shared_ptr<U>& p) {
    return boost::dynamic_pointer_cast<T>(p);
}

// The page's undefined and null.
struct FBVoid {};
struct FBNull {};

// A method takes its arguments over: it may move values out of the list.
typedef boost::function<variant(VariantList&)> CallMethodFunctor;
typedef boost::function<variant()> GetPropFunctor;
typedef boost::function<void(const variant&)> SetPropFunctor;

struct PropertyFunctors {
    GetPropFunctor get;
    SetPropFunctor set;
    PropertyFunctors() = default;
    PropertyFunctors(const GetPropFunctor& g, const SetPropFunctor& s) : get(g), set(s) {}
};

} // namespace FB
