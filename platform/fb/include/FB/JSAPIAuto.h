#pragma once

#include <map>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "FB/JSAPI.h"
#include "FB/MethodWrapper.h"

namespace FB {

// A scriptable object that dispatches to registered methods, properties and attributes.
// It answers the standard members "toString", "getAttribute", "setAttribute", "value"
// and "valid".
class FB_EXPORT JSAPIAuto : public JSAPI {
public:
    explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
    ~JSAPIAuto() override;

    void registerMethod(const std::string& name, const CallMethodFunctor& func);
    void registerProperty(const std::string& name, const PropertyFunctors& propFuncs);
    // A named value; a read-only one is refused by setAttribute but a plain assignment
    // may replace it while dynamic attributes are allowed.
    virtual void registerAttribute(const std::string& name, const variant& value, bool readonly = false);
    virtual void unregisterMethod(const std::string& name);
    virtual void unregisterProperty(const std::string& name);
    virtual void unregisterAttribute(const std::string& name);

    virtual std::string ToString() { return m_description; }
    virtual bool get_valid() { return true; }
    virtual variant getAttribute(const std::string& name);
    virtual void setAttribute(const std::string& name, const variant& value);

    void setAllowDynamicAttributes(bool allow) { m_allowDynamicAttributes = allow; }
    void setAllowMethodObjects(bool allow) { m_allowMethodObjects = allow; }
    void setAllowRemoveProperties(bool allow) { m_allowRemoveProperties = allow; }
    bool methodObjectsAllowed() const { return m_allowMethodObjects; }

    bool HasMethod(const std::string& methodName) const override;
    bool HasProperty(const std::string& propertyName) const override;
    variant GetProperty(const std::string& propertyName) override;
    void SetProperty(const std::string& propertyName, const variant& value) override;
    void RemoveProperty(const std::string& propertyName) override;
    variant Invoke(const std::string& methodName, const VariantList& args) override;
    variant Invoke(const std::string& methodName, VariantList&& args) override;
    void getMemberNames(std::vector<std::string>& nameVector) const override;
    std::size_t getMemberCount() const override;

protected:
    struct Attribute {
        variant value;
        bool readonly;
    };
    typedef std::map<std::string, CallMethodFunctor> MethodFunctorMap;
    typedef std::map<std::string, PropertyFunctors> PropertyFunctorsMap;
    typedef std::map<std::string, Attribute> AttributeMap;

    void checkValid() const;

    mutable boost::recursive_mutex m_zoneMutex;
    MethodFunctorMap m_methodFunctorMap;
    PropertyFunctorsMap m_propertyFunctorsMap;
    AttributeMap m_attributes;
    std::string m_description;
    bool m_allowDynamicAttributes = true;
    bool m_allowMethodObjects = true;
    bool m_allowRemoveProperties = false;
};

} // namespace FB
