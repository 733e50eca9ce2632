#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>

#include "FB/APITypes.h"
#include "FB/FBExport.h"
#include "FB/variant.h"

namespace FB {

// A scriptable object: what the page sees of the plug-in. Members are resolved by name.
class FB_EXPORT JSAPI : public boost::enable_shared_from_this<JSAPI> {
public:
    JSAPI();
    virtual ~JSAPI();

    // After this any access fails with "This object is no longer valid".
    virtual void invalidate();
    bool isValid() const { return m_valid; }

    virtual bool HasMethod(const std::string& methodName) const = 0;
    virtual bool HasProperty(const std::string& propertyName) const = 0;
    virtual variant GetProperty(const std::string& propertyName) = 0;
    virtual void SetProperty(const std::string& propertyName, const variant& value) = 0;
    virtual void RemoveProperty(const std::string& propertyName) = 0;
    virtual variant Invoke(const std::string& methodName, const VariantList& args) = 0;
    // The same call from a caller that gives the arguments up, so that a page's data can
    // move into the method instead of being copied.
    virtual variant Invoke(const std::string& methodName, VariantList&& args) {
        return Invoke(methodName, static_cast<const VariantList&>(args));
    }
    // Asked before a caller copies a call's texts: args are the call's arguments with every
    // text left empty, textBytes at least what the texts take. True, with what the call
    // returns, when the object refuses the call for its texts' size alone; the refusal then
    // reaches the page the object's own way, and the texts are never copied.
    virtual bool RefuseTexts(const std::string& methodName, const VariantList& args, std::size_t textBytes,
                             variant& result) {
        (void)methodName, (void)args, (void)textBytes, (void)result;
        return false;
    }
    // Every member name, in ascending byte order.
    virtual void getMemberNames(std::vector<std::string>& nameVector) const = 0;
    virtual std::size_t getMemberCount() const = 0;

protected:
    std::atomic<bool> m_valid{true};
};

} // namespace FB
