#include "FB/JSAPIAuto.h"

#include <set>

namespace FB {

JSAPI::JSAPI() = default;
JSAPI::~JSAPI() = default;
void JSAPI::invalidate() { m_valid = false; }

JSAPIAuto::JSAPIAuto(const std::string& description) : m_description(description) {
    registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
    registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
    registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
    registerProperty("value",
                     PropertyFunctors([this] { return variant(ToString()); }, &detail::properties::dummySetter));
    registerProperty("valid",
                     PropertyFunctors([this] { return variant(get_valid()); }, &detail::properties::dummySetter));
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::checkValid() const {
    if (!isValid()) throw object_invalidated();
}

void JSAPIAuto::registerMethod(const std::string& name, const CallMethodFunctor& func) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    m_methodFunctorMap[name] = func;
}

void JSAPIAuto::registerProperty(const std::string& name, const PropertyFunctors& propFuncs) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    m_propertyFunctorsMap[name] = propFuncs;
}

void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readonly) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    m_attributes[name] = Attribute{value, readonly};
}

void JSAPIAuto::unregisterMethod(const std::string& name) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    m_methodFunctorMap.erase(name);
}

void JSAPIAuto::unregisterProperty(const std::string& name) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    m_propertyFunctorsMap.erase(name);
}

void JSAPIAuto::unregisterAttribute(const std::string& name) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    m_attributes.erase(name);
}

variant JSAPIAuto::getAttribute(const std::string& name) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? variant() : it->second.value;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    auto it = m_attributes.find(name);
    if (it != m_attributes.end() && it->second.readonly) throw script_error("Cannot set read-only property " + name);
    m_attributes[name] = Attribute{value, false};
}

bool JSAPIAuto::HasMethod(const std::string& methodName) const {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    return m_methodFunctorMap.count(methodName) != 0;
}

bool JSAPIAuto::HasProperty(const std::string& propertyName) const {
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    return m_propertyFunctorsMap.count(propertyName) != 0 || m_attributes.count(propertyName) != 0;
}

variant JSAPIAuto::GetProperty(const std::string& propertyName) {
    checkValid();
    GetPropFunctor getter;
    {
        boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
        auto p = m_propertyFunctorsMap.find(propertyName);
        if (p != m_propertyFunctorsMap.end()) {
            getter = p->second.get;
        } else {
            auto a = m_attributes.find(propertyName);
            if (a != m_attributes.end()) return a->second.value;
            throw invalid_member(propertyName);
        }
    }
    return getter();
}

void JSAPIAuto::SetProperty(const std::string& propertyName, const variant& value) {
    checkValid();
    SetPropFunctor setter;
    {
        boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
        auto p = m_propertyFunctorsMap.find(propertyName);
        if (p != m_propertyFunctorsMap.end()) {
            setter = p->second.set;
        } else if (m_methodFunctorMap.count(propertyName)) {
            throw script_error("This property cannot be changed");
        } else {
            auto a = m_attributes.find(propertyName);
            if (!m_allowDynamicAttributes) {
                if (a == m_attributes.end()) throw invalid_member(propertyName);
                if (a->second.readonly) throw script_error("Cannot set read-only property " + propertyName);
            }
            // A plain assignment replaces even a read-only attribute with a writable one.
            m_attributes[propertyName] = Attribute{value, false};
            return;
        }
    }
    if (setter) setter(value);
}

void JSAPIAuto::RemoveProperty(const std::string& propertyName) {
    checkValid();
    boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
    if (!m_allowRemoveProperties) return;
    auto a = m_attributes.find(propertyName);
    if (a != m_attributes.end() && !a->second.readonly) m_attributes.erase(a);
}

variant JSAPIAuto::Invoke(const std::string& methodName, const VariantList& args) {
    VariantList own(args);
    return Invoke(methodName, std::move(own));
}

variant JSAPIAuto::Invoke(const std::string& methodName, VariantList&& args) {
    checkValid();
    CallMethodFunctor method;
    {
        boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
        auto it = m_methodFunctorMap.find(methodName);
        if (it == m_methodFunctorMap.end()) throw invalid_member(methodName);
        method = it->second;
    }
    // Outside the lock: a method may run for a long time or call back into this object.
    return method(args);
}

void JSAPIAuto::getMemberNames(std::vector<std::string>& nameVector) const {
    std::set<std::string> names;
    {
        boost::recursive_mutex::scoped_lock lock(m_zoneMutex);
        for (const auto& m : m_methodFunctorMap) names.insert(m.first);
        for (const auto& p : m_propertyFunctorsMap) names.insert(p.first);
        for (const auto& a : m_attributes) names.insert(a.first);
    }
    nameVector.assign(names.begin(), names.end());
}

std::size_t JSAPIAuto::getMemberCount() const {
    std::vector<std::string> names;
    getMemberNames(names);
    return names.size();
}

} // namespace FB
